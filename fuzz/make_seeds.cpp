// Writes the seed corpus of every harness into <folder>/<harness>/, made
// with the project's own writers: the packager's tail, params, archive and
// compression writers, the launch and LSO file encoders, and the Base64
// encoder (PNG files through libpng, URL lines as the sender writes them).
// Usage: make_seeds FOLDER
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <lzma.h>

#include "common/helpers.h"
#include "delta/delta_writer.h"
#include "config/tail.h"
#include "fuzz/downloader_input.h"
#include "integrity/signing.h"
#include "launch/launch_file.h"
#include "launch/start_trial.h"
#include "packager/archive/archive_writer.h"
#include "packager/archive/tail_writer.h"
#include "packager/bundle/wrap.h"
#include "update/key_records.h"
#include "update/release_file.h"

namespace {

namespace fs = std::filesystem;
using qv::packager::ArchiveWriter;
using qv::packager::Compression;

// Set once at the start of main, before the first Seed call, because each seed's path is built
// below it.
fs::path gRoot;

// A name used twice for one harness replaces the earlier file, so names must differ within a
// harness. The folder may already exist, and binary mode keeps newlines and NUL bytes as they are.
void Seed(const char* harness, const std::string& name, const std::string& bytes) {
  fs::create_directories(gRoot / harness);
  std::ofstream(gRoot / harness / name, std::ios::binary) << bytes;
}

// Collects in memory what the writer hands out piece by piece. Nothing is called on the writer
// after `build`, so a signature has to be made inside `build`, after the entries it follows.
std::string Archive(const std::function<void(ArchiveWriter&)>& build) {
  std::string bytes;
  ArchiveWriter writer([&](std::span<const uint8_t> piece) {
    bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  build(writer);
  return bytes;
}

std::string Compressed(const std::string& bytes, Compression format) {
  std::vector<uint8_t> out = qv::packager::Compress(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, format, 0);
  return {out.begin(), out.end()};
}

// Ends each field with a NUL, the last one too: {"1", "22"} gives five bytes. The NUL is added as
// a counted string because the literal "\0" would append nothing.
std::string Fields(std::initializer_list<std::string> fields) {
  std::string out;
  for (const std::string& f : fields) out += f + std::string(1, '\0');
  return out;
}

// Writes through libpng's simplified interface in two calls, the first to learn the size and the
// second to fill a buffer of that size. A failure in either gives an empty string.
std::string PngBytes(int width, int height, png_uint_32 format) {
  png_image png;
  // libpng needs the unused fields zero, its opaque pointer above all, before the version is set.
  memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(width);
  png.height = static_cast<png_uint_32>(height);
  png.format = format;
  // The macro works from the width, height and format set above, so they must come first: 3 by 2
  // in RGBA needs 24 bytes.
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
  // The cast wraps at 256, so the pattern varies between neighbours: index 6 gives 222, index 7
  // gives 259 and so 3.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 37);
  png_alloc_size_t size = 0;
  // With no memory given, libpng only stores the needed size in `size`. A row stride of 0 means
  // rows packed without gaps.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, nullptr)) return "";
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, pixels.data(), 0, nullptr))
    return "";
  // The second call sets `size` to the bytes really written, and anything beyond them is cut off.
  bytes.resize(size);
  return bytes;
}

// A delta's decoded body, from two small versions made here: one file the
// same, one patched, one new, a folder.
std::string DeltaBody(const rsa_key& key) {
  namespace fs = std::filesystem;
  // The process id keeps two runs at the same time out of each other's folder.
  std::string root = fs::temp_directory_path() / ("qv-seed-delta." + std::to_string(getpid()));
  fs::create_directories(root + "/1/lib");
  fs::create_directories(root + "/2/lib");
  std::string jar(20000, 'j');
  // A pattern that repeats every 251 bytes: index 35 gives 245, index 36 gives 252 and so 1.
  for (size_t i = 0; i < jar.size(); ++i) jar[i] = static_cast<char>(i * 7 % 251);
  // Each stream is a temporary that closes at the end of its statement, so all files are complete
  // on disk before MakeDelta reads them.
  std::ofstream(root + "/1/README") << "same";
  std::ofstream(root + "/2/README") << "same";
  std::ofstream(root + "/1/lib/app.jar") << jar;
  // Five bytes replace five, so the length stays 20000 and only offsets 9000 to 9004 can differ
  // between the two versions.
  jar.replace(9000, 5, "CHANG");
  std::ofstream(root + "/2/lib/app.jar") << jar;
  std::ofstream(root + "/2/lib/new.jar") << "new";
  std::string file = root + "/delta";
  std::string body;
  if (qv::delta::MakeDelta(root + "/1", root + "/2", {"application", "Acme", 1, 2}, key, file)
          .ok()) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The first four of the file's last twelve bytes hold the length of the part between the xz
    // stream and those twelve. A file of 1000 bytes with 256 there has an xz stream of 1000 - 12 -
    // 256 = 732 bytes. A file too short for this gets length 0, which does not decode.
    uint32_t sig = 0;
    if (bytes.size() > 12) memcpy(&sig, bytes.data() + bytes.size() - 12, 4);
    size_t xz = bytes.size() > 12 + sig ? bytes.size() - 12 - sig : 0;
    // The one-call decoder needs room for the whole result; a body above 1 MiB would not give
    // LZMA_OK, and the function would return an empty string.
    std::vector<uint8_t> out(1 << 20);
    uint64_t limit = UINT64_MAX;
    size_t inPos = 0, outPos = 0;
    if (lzma_stream_buffer_decode(&limit, 0, nullptr,
                                  reinterpret_cast<const uint8_t*>(bytes.data()), &inPos, xz,
                                  out.data(), &outPos, out.size()) == LZMA_OK) {
      body.assign(reinterpret_cast<char*>(out.data()), outPos);
    }
  }
  // Reached on success and on a failed delta or decode alike, as no branch above returns early.
  fs::remove_all(root);
  return body;
}

}  // namespace

// A download's answers as a server puts them on the wire: a whole file, a
// cut and its resumed rest, a redirect, kept bytes resumed, a chunked cut
// and a busy server.
void SeedDownloads() {
  // The ranges, lengths and totals below count on these twenty bytes; a change here means changing
  // them too.
  const std::string file = "0123456789abcdefghij";
  // `head` comes without a final line end, since the connection header and the blank line are
  // added here. Each head starts with one letter ahead of the HTTP text, so the status line begins
  // at the second byte.
  auto answer = [](const std::string& head, const std::string& body) {
    return head + "\r\nConnection: close\r\n\r\n" + body;
  };
  const std::string whole = answer(
      "cHTTP/1.1 200 OK\r\nETag: \"v\"\r\nContent-Length: " + std::to_string(file.size()), file);
  // The kept length of 8 and the total of 20 are the same for all these seeds; only the `kept`
  // flag and the answers differ.
  auto seed = [](const std::string& name, bool kept, std::vector<std::string> answers) {
    qv::fuzz::DownloaderInput input;
    input.kept = kept;
    input.keptBytes = 8;
    input.total = 20;
    input.answers = std::move(answers);
    Seed("downloader", name, qv::fuzz::DownloaderInputBytes(input));
  };
  seed("whole", false, {whole});
  // Dropping the first letter and taking size - 11 characters leaves off the last ten body bytes.
  // The header still promises 20, and the second answer carries bytes 10 to 19 under the same
  // ETag.
  seed("cut-and-rest", false,
       {"r" + whole.substr(1, whole.size() - 11),
        answer("cHTTP/1.1 206 Partial Content\r\nETag: \"v\"\r\nContent-Range: bytes "
               "10-19/20\r\nContent-Length: 10",
               file.substr(10))});
  seed("redirect", false,
       {answer("cHTTP/1.1 301 Moved\r\nLocation: /moved\r\nContent-Length: 4", "page"), whole});
  // Eight kept bytes make the rest start at offset 8, so the range 8-19 has 12 bytes.
  seed("kept", true,
       {answer("cHTTP/1.1 206 Partial Content\r\nETag: \"v\"\r\nContent-Range: bytes "
               "8-19/20\r\nContent-Length: 12",
               file.substr(8))});
  // The chunk has its five bytes but no line end after them and no closing zero chunk, so the body
  // is unfinished.
  seed("chunked-cut", false,
       {answer("cHTTP/1.1 200 OK\r\nETag: \"v\"\r\nTransfer-Encoding: chunked", "5\r\n01234"),
        answer("cHTTP/1.1 200 OK\r\nETag: \"v\"\r\nContent-Length: 0", "")});
  seed("busy", false,
       {answer("cHTTP/1.1 503 Busy\r\nRetry-After: 2\r\nContent-Length: 0", ""), whole});
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_seeds FOLDER\n");
    return 2;
  }
  gRoot = argv[1];

  // Tail: the twelve fields, then (as in a wrapper) an archive entry.
  qv::TailFields tail;
  tail.appName = "Acme Chat";
  tail.appVersion = "7";
  tail.jreVersion = "170";
  tail.guVersion = "1234";
  tail.minSplashMs = "1500";
  tail.signaturePublicKey = "30819f300d06092a864886f70d010101050003818d0030818902818100";
  tail.canOverrideSplash = "1";
  tail.installType = "perm_user";
  tail.silentParameter = "-quiet";
  tail.requiredJavaVersion = "1.8+";
  tail.updateUrl = "http://updates.example/acme/";
  tail.skipSystemJre = "1";
  std::string tailBytes = qv::packager::TailBytes(tail, false);
  Seed("tail", "fields", tailBytes);
  // The entry starts right behind the last field, with nothing in between.
  Seed("tail", "with-entry",
       tailBytes + Archive([](ArchiveWriter& w) { w.AddData(0, "splash.png", "png"); }));
  Seed("tail", "empty-fields", qv::packager::TailBytes(qv::TailFields{}, false));

  // Params: leading text, the marker, the pairs.
  struct ParamsSeed {
    const char* name;
    std::vector<qv::DynamicParam> params;
  } paramsSeeds[] = {
      {"two", {{"update_url", "http://x/"}, {"force_spawn", "true"}}},
      {"splash", {{"splash_buffer", "12"}, {"splash_image", qv::Base64Encode("\x89PNG\r\n")}}},
      {"long", {{"a", std::string(3000, 'v')}, {"b", std::string(70000, 'w')}}},
      {"none", {}},
  };
  for (const ParamsSeed& p : paramsSeeds) {
    std::string bytes, error;
    // A set the writer refuses gives no seed, and the others are still written.
    if (qv::packager::ParamsFileBytes(p.params, bytes, error)) Seed("params", p.name, bytes);
  }

  // Field readers: limit byte, block byte, then fields.
  Seed("fields", "text", std::string("\x20\x07", 2) + Fields({"App", "12abc", "", "toolong"}));
  Seed("fields", "numbers", std::string("\x05\x30", 2) + Fields({"1", "22", "333", "-4"}));

  // Archives: plain, signed, with folders, pack200 and a nested one.
  std::string error;
  // This one key serves the signed archive, the release, the key records and the delta. If making
  // it fails, those last three go without their signed seeds and the rest is still written.
  qv::RsaKeyPtr key = qv::GenerateSigningKey(2048, &error);
  // Used for both the plain and the signed archive, so that the signature is all that sets them
  // apart.
  auto sample = [](ArchiveWriter& w) {
    w.AddFolder("a/b");
    w.AddData(0, "a/x.txt", "hello");
    w.AddData(0, "empty.txt", "");
    w.AddData(7, "top.bin", "xyz");
  };
  std::string plain = Archive(sample);
  // The inner entry is the whole plain archive compressed, which leads the unarchiver into its
  // nested stages.
  std::string nested = Archive([&](ArchiveWriter& w) {
    w.AddData(0, "top.txt", "0");
    w.AddData(0, "inner.p2.l2", Compressed(plain, Compression::kLzma));
    w.AddData(2, "lib/x.jar", "packed");
  });
  std::string signedArchive = Archive([&](ArchiveWriter& w) {
    sample(w);
    if (key) w.Sign(*key, &error);
  });
  // Both builds get the same archives. The build with a key makes its own at start, so the
  // signature here comes from a different key.
  for (const char* harness : {"unarchiver", "unarchiver_key"}) {
    Seed(harness, "plain", plain);
    Seed(harness, "nested", nested);
    Seed(harness, "signed", signedArchive);
    // One name climbs out with "..", the other starts at the root, so both point outside the
    // extraction folder.
    Seed(harness, "hostile", Archive([](ArchiveWriter& w) {
           w.AddData(0, "../up.txt", "no");
           w.AddData(0, "/abs.txt", "no");
         }));
  }

  // The LZMA stage: both formats, and an archive as the wrapper gets it.
  Seed("lzma", "xz", Compressed(plain, Compression::kXz));
  Seed("lzma", "lzma", Compressed(plain, Compression::kLzma));
  Seed("lzma", "xz-nested", Compressed(nested, Compression::kXz));

  // Launch files of each version, and LSO files.
  qv::LaunchFile launch;
  launch.version = 2;
  launch.mainClass = "com.acme.Main";
  launch.appName = "AcmeChat";
  launch.jvmMemOld = 512;
  launch.classpath = {"lib/a.jar", "lib/b.jar"};
  launch.extraArgs = {"-x"};
  if (auto bytes = qv::EncodeLaunchFile(launch, error)) Seed("launch_file", "v2", *bytes);
  // The same record goes on as version 6: what was set for version 2 stays, and the later fields
  // are added only after the version 2 bytes were made.
  launch.version = 6;
  launch.jreCompatibilityClass = "com.acme.Check";
  launch.postInstallClass = "";
  launch.preUninstallClass = "";
  launch.appJvmOptions = {"-Dacme=1", "-Xss2m"};
  launch.mustFork = false;
  if (auto bytes = qv::EncodeLaunchFile(launch, error)) Seed("launch_file", "v6", *bytes);
  std::vector<std::string> options = {"-Xmx512m", "-Dx=y"};
  if (auto bytes = qv::EncodeLastSuccessfulOptions(options, error)) Seed("lso", "two", *bytes);
  qv::StartTrialRecord trial;
  trial.good = 3;
  trial.trialVersion = 5;
  trial.failures = 1;
  trial.aside = {{4, 1800000000, "2 failed starts in a row, the last: it crashed (SIGSEGV)"}};
  Seed("start_trial", "record", qv::StartTrialText(trial));

  // Helpers: Base64, hex, version folder names.
  Seed("helpers", "base64", qv::Base64Encode("any bytes \x01\x02\xff"));
  // Thirty digits, so fifteen bytes once decoded.
  Seed("helpers", "hex", "30819f300d06092a864886f70d0101");
  Seed("helpers", "folder", "Quvelta-Mac64JRE-170-complete");
  // A two-byte and a four-byte character; the second lies above U+FFFF and so needs a surrogate
  // pair in UTF-16.
  Seed("helpers", "utf8", "caf\xc3\xa9 \xf0\x9f\x98\x80");

  // The launcher's arguments, NUL-separated.
  Seed("launcher_args", "typical", Fields({"-Xmx1g", "-cp", "a.jar:b.jar", "com.acme.Main", "x"}));
  // Here "-cp" comes last, with no value behind it.
  Seed("launcher_args", "classpath-last", Fields({"-Dx=y", "Main", "-cp"}));

  // PNG splash images.
  Seed("png", "rgba", PngBytes(3, 2, PNG_FORMAT_RGBA));
  Seed("png", "rgb", PngBytes(5, 4, PNG_FORMAT_RGB));
  Seed("png", "gray", PngBytes(2, 2, PNG_FORMAT_GRAY));

  // URL lines as a sender writes them; the first byte sets the read size.
  Seed("url_lines", "two", std::string(1, '\0') + "acmechat://open?room=1\nacmechat://b\n");
  // A first byte of 3 gives pieces of 772 bytes, so all arrives at once and the last line stays
  // pending. The escape is a literal of its own because the "ac" after it would be read as more
  // hex digits.
  Seed("url_lines", "unended", std::string("\x03", 1) + "acmechat://x\nacmechat://cut");

  // Release files: a body with every record, the same signed, one with
  // mirrors, one with roll-out records, and one with the application alone.
  qv::update::Release release;
  release.appName = "Acme Chat";
  release.serial = 42;
  release.expires = 1800000000;
  qv::update::ReleaseEntry entry;
  entry.version = 7;
  entry.minVersion = 1;
  entry.length = 123456;
  entry.digest.fill(0x5a);
  entry.file = "Quvelta-Acme_Chat-7-archive.p2.l2";
  // The list takes a copy, so `entry` is reused below and keeps its length, digest and minimum
  // version unless they are set again.
  release.entries.push_back(entry);
  Seed("release", "app-only", qv::update::ReleaseBody(release, error));
  entry.role = qv::update::ReleaseRole::kComponent;
  entry.name = "GU";
  entry.file = "Quvelta-GU-3-archive.p2.l2";
  release.entries.push_back(entry);
  entry.role = qv::update::ReleaseRole::kRuntime;
  entry.name = "Mac64JRE";
  entry.version = 17;
  entry.file = "Quvelta-Mac64JRE-17-archive.p2.l2";
  release.entries.push_back(entry);
  // Kept in a variable because the digest and the signed file must be made from the very same
  // text.
  std::string body = qv::update::ReleaseBody(release, error);
  Seed("release", "body", body);
  qv::update::Release mirrored = release;
  mirrored.mirrors = {"https://cdn.example.com/acme/", "http://[::1]:8080/updates/"};
  Seed("release", "mirrors", qv::update::ReleaseBody(mirrored, error));
  // Copied from the mirrored release, so this seed has the mirrors as well as the roll-out
  // records.
  qv::update::Release rolledOut = mirrored;
  rolledOut.entries[0].version = 9;
  rolledOut.rollout.share[0] = 10;
  rolledOut.rollout.share[2] = 0;
  rolledOut.rollout.pulled = {3, 8};
  rolledOut.rollout.critical = 7;
  Seed("release", "rollout", qv::update::ReleaseBody(rolledOut, error));
  std::optional<qv::ArchiveDigest> bodyDigest = qv::update::ReleaseBodyDigest(body);
  SeedDownloads();
  if (key && bodyDigest) {
    // The release harness checks against a key of its own, so this signature is well formed for it
    // but made by another key.
    if (auto signature = qv::SignArchiveDigest(*bodyDigest, *key, &error)) {
      Seed("release", "signed", qv::update::ReleaseText(body, *signature));
    }
  }

  // Key records: a rotation, a delegation and a revocation by one root.
  if (key) {
    qv::RsaKeyPtr next = qv::GenerateSigningKey(1040, &error);
    qv::update::KeyRecords records;
    records.appName = "Acme Chat";
    qv::update::KeyRecord rotate, delegate, revoke;
    rotate.kind = qv::update::KeyRecordKind::kRotate;
    delegate.kind = qv::update::KeyRecordKind::kDelegate;
    delegate.expires = 1800000000;
    revoke.kind = qv::update::KeyRecordKind::kRevoke;
    if (next) {
      delegate.key = qv::update::PublicKeyDer(*next);
      // Needs the delegate's key from the line above, since the revocation names that key by its
      // id.
      revoke.revokedId = qv::update::KeyId(delegate.key);
      // Signing stops at the first failure, and then no seed is written. Only the rotation is
      // given the new key's private half as well.
      bool made = qv::update::SignKeyRecord(records.appName, rotate, *key, next.get(), error) &&
                  qv::update::SignKeyRecord(records.appName, delegate, *key, nullptr, error) &&
                  qv::update::SignKeyRecord(records.appName, revoke, *key, nullptr, error);
      if (made) {
        // The list takes copies, so it is filled only after all three are signed.
        records.records = {rotate, delegate, revoke};
        Seed("key_records", "all", qv::update::KeyRecordsText(records, error));
      }
    }
  }
  if (key) Seed("delta", "body", DeltaBody(*key));
  return 0;
}
