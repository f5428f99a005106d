// packager archive: writes a folder as a compressed archive the wrapper can
// extract, signed when a private key is given.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "integrity/signing.h"
#include "packager/archive/archive_writer.h"
#include "packager/commands/command.h"
#include "packager/support/command_args.h"

namespace qv::packager {

namespace {

// Checks the options and the source folder, makes the parent folders of the output and then has
// WriteFolderArchive write the archive as FolderArchiveOptions describes it. All checks, the
// reading of the key included, come before the writing, so an early failure leaves an existing
// output file as it was. Once writing has begun, a failure removes the output file.
constexpr const char* kUsage =
    "packager archive [--private KEY] [--format xz|lzma] [--threads N] [--preset 0-9]\n"
    "         [--pack200 GLOB [--pack200-tool PROGRAM]] [--quiet] --out FILE DIR\n"
    "\n"
    "Writes the contents of DIR as one compressed archive that the wrapper extracts: folders\n"
    "first and then their contents, in byte order of the names, so the same folder always\n"
    "gives the same bytes apart from the signature.\n"
    "  --private KEY     signs the archive with the key from 'packager keygen'\n"
    "  --format          xz (default) or lzma\n"
    "  --threads N       compression threads, .xz in independent blocks (default: every\n"
    "                    core)\n"
    "  --preset 0-9      LZMA preset (default 6)\n"
    "  --pack200 GLOB    files matching GLOB (fnmatch; '*' also crosses '/') are stored\n"
    "                    packed with pack200 and unpacked on extraction by the installed\n"
    "                    runtime's unpack200\n"
    "Name nested archives, and a runtime archive, with the ending .p2.l2. Parent folders\n"
    "of FILE are created.\n"
    "\n"
    "Example:\n"
    "  packager archive --private app.key --out out/app.p2.l2 build/app";

int Fail(const std::string& message) {
  return ReportFailure("archive", message);
}

int RunArchive(int argc, char** argv) {
  int status = 0;
  // The 1 allows for one positional argument, the folder. Its absence is not caught by the parser
  // but by the check for an empty list below.
  std::optional<CommandLine> line = CommandLine::Parse("archive", kUsage, argc, argv,
                                                       {{"--private"},
                                                        {"--format"},
                                                        {"--pack200"},
                                                        {"--pack200-tool"},
                                                        {"--threads"},
                                                        {"--out"},
                                                        {"--preset"},
                                                        {"--quiet", false}},
                                                       1, &status);
  if (!line) return status;
  // A nonzero result is already the exit status; zero means that --out was given.
  if (int bad = line->RequireAll("archive", kUsage, {{"--out", "FILE, the archive to write"}})) {
    return bad;
  }
  if (line->Positional().empty()) {
    return ReportBadUsage("archive", "missing DIR, the folder to archive", kUsage);
  }
  FolderArchiveOptions options;
  // The second argument stands in when --format is absent, so the comparison below sees "xz" in
  // that case.
  std::string format = line->Value("--format", "xz");
  if (format == "xz") {
    options.format = Compression::kXz;
  } else if (format == "lzma") {
    options.format = Compression::kLzma;
  } else {
    return Fail("unknown format '" + format + "' (xz or lzma)");
  }
  options.pack200Glob = line->Value("--pack200");
  options.pack200Tool = line->Value("--pack200-tool");
  std::string error;
  if (!ReadCompressionOptions(*line, INT_MAX, options.threads, options.preset, error)) {
    return Fail(error);
  }
  std::string out = line->Value("--out"), dir = line->Positional()[0];
  std::error_code ec;
  // With an error code passed in, a path that does not exist or cannot be examined gives false
  // instead of an exception.
  if (!std::filesystem::is_directory(dir, ec)) return Fail("no folder at " + dir);
  std::filesystem::path parent = std::filesystem::path(out).parent_path();
  // A plain name such as "app.p2.l2" has an empty parent path, which is no folder to create. The
  // step is then skipped, and ec still holds the cleared state that the successful folder check
  // left, so the test below passes.
  if (!parent.empty()) std::filesystem::create_directories(parent, ec);
  if (ec) return Fail("cannot create " + parent.string() + ": " + ec.message());
  RsaKeyPtr key;
  if (!LoadSigningKey(line->Value("--private"), key, error)) return Fail(error);
  // Null when --private was not given, which makes an unsigned archive. The pointer is borrowed,
  // so key must live until the writing is done.
  options.signingKey = key.get();
  Progress progress("archive", line->Has("--quiet"));
  progress.Step("compressing " + dir);
  // The callback holds progress by reference, so progress must not go out of scope before
  // WriteFolderArchive returns.
  options.progress = [&progress](uint64_t done, uint64_t total) { progress.Advance(done, total); };
  if (!WriteFolderArchive(dir, out, options, &error)) {
    // The progress step is closed first on this path too, so that the error message does not run
    // into its display.
    progress.EndStep();
    remove(out.c_str());  // never leave half an archive behind
    return Fail(error);
  }
  progress.EndStep();
  // key is still null when no key was asked for, so the message says "(signed)" only for an
  // archive written with one.
  printf("packager archive: wrote %s%s\n", out.c_str(), key ? " (signed)" : "");
  return 0;
}

}  // namespace

QV_PACKAGER_COMMAND(archive, "archive", kUsage,
                    "write a folder as a compressed, optionally signed archive", RunArchive);

}  // namespace qv::packager
