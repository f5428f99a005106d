// packager extract: extracts an archive from a file or an http(s) URL with
// the wrapper's own pipelines and verification, narrating the run log on
// standard output. Status 0 when extracted and verified, 1 otherwise.
//
// It only ever writes into a folder it made or found empty, so that the
// emptying of the folder after a failed check, as the wrapper does it,
// never touches anything it did not write.
#include <curl/curl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "archive/lzma_stage.h"
#include "archive/streamer.h"
#include "archive/unarchiver.h"
#include "common/helpers.h"
#include "common/process.h"
#include "integrity/signature.h"
#include "integrity/signing.h"
#include "packager/bundle/wrap.h"
#include "packager/commands/command.h"
#include "packager/support/command_args.h"
#include "runtime/jre_bundle.h"

namespace qv::packager {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "packager extract [--public FILE] [--unpack200 TOOL] [--threads N] SOURCE DIR\n"
    "\n"
    "Extracts the archive SOURCE (a file, or an http:// or https:// URL) into DIR the way\n"
    "the wrapper does, and verifies it. The wrapper's run log goes to standard output.\n"
    "  --public FILE    the public key file from 'packager keygen'; a signed archive needs\n"
    "                   it, and without it only unsigned archives are accepted\n"
    "  --unpack200 TOOL the tool for pack200 entries (default: DIR/Contents/Home/bin/\n"
    "                   unpack200, a runtime archive's own)\n"
    "  --threads N      decoding threads (default: every core, as the wrapper)\n"
    "DIR must be new or empty: after a failed check it is emptied (and removed when this\n"
    "command made it), so nothing that was there before could be lost. Folders made are\n"
    "not writable by others. Status 0 when the archive was extracted and verified, 1\n"
    "otherwise.\n"
    "\n"
    "Example:\n"
    "  packager extract --public app.pub site/Quvelta-Mac64JRE-17-archive.p2.l2 /tmp/jre";

bool IsUrl(const std::string& source) {
  return source.rfind("http://", 0) == 0 || source.rfind("https://", 0) == 0;
}

// What the exit handler needs when a failed check ends the process inside
// the extraction.
struct Pending {
  bool active = false;
  bool madeFolder = false;
  bool haveKey = false;
  std::string source;
  std::string dir;
} pending;

// Whether the file decompresses to its end (.xz or .lzma).
bool Decompresses(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path.c_str(), "rb"), fclose);
  if (!file) return false;
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&stream, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return false;
  std::vector<uint8_t> in(65536), out(65536);
  lzma_ret ret = LZMA_OK;
  while (ret == LZMA_OK) {
    lzma_action action = LZMA_RUN;
    if (stream.avail_in == 0) {
      stream.next_in = in.data();
      stream.avail_in = fread(in.data(), 1, in.size(), file.get());
      if (stream.avail_in == 0) action = LZMA_FINISH;
    }
    stream.next_out = out.data();
    stream.avail_out = out.size();
    ret = lzma_code(&stream, action);
  }
  lzma_end(&stream);
  return ret == LZMA_STREAM_END;
}

void ReportEndedCheck() {
  if (!pending.active) return;
  fflush(stdout);
  std::string why;
  if (!IsUrl(pending.source) && !Decompresses(pending.source)) {
    why = ": it is corrupt (it does not decompress)";
  } else if (pending.haveKey) {
    why = " with the key of --public (signed with another key, or unsigned)";
  } else {
    why = " (a signed archive needs --public FILE)";
  }
  fprintf(stderr, "\npackager extract: %s did not pass its check%s; nothing of it was kept\n",
          pending.source.c_str(), why.c_str());
  if (pending.madeFolder) {
    std::error_code ignored;
    fs::remove_all(pending.dir, ignored);
  }
}

size_t DiscardBody(char*, size_t, size_t, void*) {
  return 0;  // the status is all that is wanted
}

// The status of the first response of a GET for `url` (redirects followed),
// or the transfer's error text; true when it is a success.
bool ProbeUrl(const std::string& url, std::string& problem) {
  CURL* curl = curl_easy_init();
  if (!curl) {
    problem = "the HTTP client cannot start";
    return false;
  }
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (status >= 400) {
    problem = "the server answered HTTP status " + std::to_string(status);
    return false;
  }
  if (status == 0 && result != CURLE_OK && result != CURLE_WRITE_ERROR) {
    problem = errorText[0] ? errorText : curl_easy_strerror(result);
    return false;
  }
  return true;
}

// Takes write permission for group and others from `dir`, which may have
// been made under a permissive file-creation mask or given so. Everything
// below it is made 0755 or 0644 by the extraction itself.
void NotWritableByOthers(const std::string& dir) {
  std::error_code ignored;
  fs::permissions(dir, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove,
                  ignored);
}

int Fail(const std::string& message) {
  return ReportFailure("extract", message);
}

int RunExtract(int argc, char** argv) {
  int status = 0;
  std::optional<CommandLine> line = CommandLine::Parse(
      "extract", kUsage, argc, argv, {{"--public"}, {"--unpack200"}, {"--threads"}}, 2, &status);
  if (!line) return status;
  if (line->Positional().size() < 2) {
    return ReportBadUsage("extract",
                          line->Positional().empty() ? "missing SOURCE and DIR"
                                                     : "missing DIR, the folder to extract into",
                          kUsage);
  }
  const std::string source = line->Positional()[0];
  const std::string dir = line->Positional()[1];
  std::string publicKey = line->Value("--public"), unpack200 = line->Value("--unpack200");
  if (line->Has("--threads")) {
    // Decoding threads; the wrapper uses every core.
    std::optional<long> threads = ParseNumber(line->Value("--threads"), 1, 1024);
    if (!threads) return ReportBadUsage("extract", "--threads needs 1 to 1024", kUsage);
    SetDecoderThreads(static_cast<int>(*threads));
  }

  if (!publicKey.empty()) {
    std::string error;
    std::optional<std::string> hex = ReadPublicKeyFile(publicKey, &error);
    if (!hex) return Fail(error);
    std::vector<uint8_t> der(hex->size() / 2 + 2);
    int count = HexToBytes(der, *hex);
    RsaKeyPtr key = ImportPublicKey(der.data(), static_cast<size_t>(count));
    if (!key) return Fail(publicKey + " holds no public key");
    SetSignatureKey(std::move(key));
  }
  std::error_code ec;
  if (IsUrl(source)) {
    std::string problem;
    if (!ProbeUrl(source, problem)) return Fail("cannot download " + source + ": " + problem);
  } else if (!fs::is_regular_file(source, ec)) {
    return Fail("no archive file at " + source);
  }
  bool made = false;
  if (fs::exists(fs::symlink_status(dir, ec))) {
    if (!fs::is_directory(dir, ec)) return Fail(dir + " exists and is not a folder");
    if (!fs::is_empty(dir, ec)) {
      return Fail(dir +
                  " is not empty: extract into a new or an empty folder (a failed check empties "
                  "it)");
    }
  } else {
    // Made with the usual 0755 (under the umask), parents included.
    fs::create_directories(dir, ec);
    if (ec) return Fail("cannot create " + dir + ": " + ec.message());
    made = true;
  }
  // A runtime archive brings its own tool; that is where the wrapper looks.
  SetUnpack200Path(unpack200.empty() ? PathJoin(AbsolutePath(dir), {"Contents/Home/bin/unpack200"})
                                     : AbsolutePath(unpack200));
  pending = {true, made, !publicKey.empty(), source, dir};
  atexit(ReportEndedCheck);
  Status why;
  bool ok = IsUrl(source) ? DownloadAndExtract(source, dir, {}, &why)
                          : ExtractArchiveFile(source, dir, &why);
  // A check that failed ends the command (ReportEndedCheck says why).
  if (why.endsTheRun()) EndProcess(1);
  pending.active = false;
  if (!ok) {
    fflush(stdout);
    // Ends the decompressor's own message, which has no line end.
    fprintf(stderr, "\n");
    std::error_code ignored;
    if (made) {
      fs::remove_all(dir, ignored);
    } else {
      for (const fs::directory_entry& e : fs::directory_iterator(dir, ignored)) {
        fs::remove_all(e.path(), ignored);
      }
    }
    return Fail(source +
                (IsUrl(source) ? " could not be downloaded whole, or is corrupt"
                               : " is corrupt or not a compressed archive") +
                "; nothing of it was kept");
  }
  // The archive format carries no modes: a runtime's programs would stay
  // 0644 and none of them could run.
  MakeRuntimeProgramsExecutable(dir);
  NotWritableByOthers(dir);
  printf("packager extract: extracted %s into %s\n", source.c_str(), dir.c_str());
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(extract, "extract", kUsage,
                    "extract and verify an archive from a file or an http(s) URL", RunExtract);

}  // namespace qv::packager
