#include "wrapper/test_switches.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/streamer.h"
#include "common/helpers.h"
#include "common/log.h"
#include "common/process.h"
#include "integrity/signature.h"
#include "stream/ring_buffer.h"
#include "ui/splash.h"

namespace qv::wrapper {

namespace {

// Set at build time (QV_TEST_PUBLIC_KEY_HEX): the RSA-4096 public key, as
// hexadecimal DER, that verifies the extract test's archive.
constexpr const char* kTestPublicKeyHex = QV_TEST_PUBLIC_KEY_HEX;

constexpr int kChunk = 1048576;
// The extract test passes on at most this many compressed bytes.
constexpr int64_t kExtractTestBytes = 63586021;

void Say(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
}

constexpr const char* kExtractTestFolder = "/tmp/test";

// Why the extract test's folder may not be extracted into (made, 0755,
// when missing), or empty when it may: it must be a folder of this user's,
// not a link.
std::string ExtractTestFolderProblem() {
  if (mkdir(kExtractTestFolder, 0755) == 0) return "";
  if (errno != EEXIST) return std::string("it cannot be made (") + strerror(errno) + ")";
  struct stat st {};
  if (lstat(kExtractTestFolder, &st) != 0) return std::string(strerror(errno));
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != geteuid()) return "it belongs to another user";
  return "";
}

}  // namespace

int RunExtractTest() {
  FILE* file = fopen("test.p2.l2", "rb");

  std::vector<uint8_t> der(552, 0);
  int length = HexToBytes(der, kTestPublicKeyHex);
  LogLine("[Extractor] Processed public key of length %d\n", length);
  LogLine("[Extractor] Hex: %s\n", kTestPublicKeyHex);
  SetSignatureKey(ImportPublicKey(der.data(), static_cast<size_t>(length)));

  if (!file) {
    Say("Could not open test.p2.l2");
    return 0;
  }
  // /tmp is everybody's: a /tmp/test that another user made, or a link
  // planted there, would have this run write wherever they chose.
  if (std::string refused = ExtractTestFolderProblem(); !refused.empty()) {
    fclose(file);
    LogLine("[Extractor] Refusing %s: %s\n", kExtractTestFolder, refused.c_str());
    Say(("Refusing " + std::string(kExtractTestFolder) + ": " + refused).c_str());
    EndProcess(1);
  }
  // Read in blocks only, never by field.
  std::shared_ptr<RingBuffer> stream = OpenFileStream(file, 0);
  std::shared_ptr<RingBuffer> compressed = RingBuffer::Create(5, kChunk);
  ExtractHandle handle = StartExtractStream(compressed, kExtractTestFolder);

  std::vector<uint8_t> chunk(kChunk);
  int64_t passed = 0;
  while (passed < kExtractTestBytes) {
    int want = static_cast<int>(std::min<int64_t>(kChunk, kExtractTestBytes - passed));
    int n = stream->Read(chunk.data(), want);
    if (n <= 0) break;
    if (compressed->Write(chunk.data(), n) != n) break;
    passed += n;
  }
  // The decompressor only learns that its input is over when it is closed;
  // a file shorter than the limit would leave it waiting.
  compressed->Close();
  stream->Close();
  // A stopped extraction (a signature that does not verify) ends the run.
  if (WaitForExtractStream(handle) == kExtractStopped) EndProcess(1);
  return 0;
}

int RunDownloadAndExtractTest(const std::string& url) {
  printf("[DEBUG] Downloading %s\n", url.c_str());
  fflush(stdout);
  Status why;
  bool worked = DownloadAndExtract(url, "/tmp", {}, &why);
  if (why.endsTheRun()) EndProcess(1);
  Say(worked ? "[DEBUG] Download worked!" : "[DEBUG] Download FALED!");
  return 0;
}

int RunDownloadTest(const std::string& url) {
  DownloadToFile(url, "deleteme.tmp");
  return 0;
}

void RunSplashDemonstration() {
  Say("[TestSplash] Initialising splash");
  InitSplash();
  Say("[TestSplash] Configure splash to use mt_logo.png");
  configureSplash("mt_logo.png");
  Say("[TestSplash] Show");
  ShowSplash();
  Say("[TestSplash] SetProgress -1");
  SetProgress(-1);
  Say("[TestSplash] Sleep");
  sleep(1);
  HideSplash();
  HideSplash();
  HideSplash();
  SplashCleanup();
  sleep(2);
  ShowSplash();
  // The clean-up closed the window for good, so the bar would never be seen:
  // the second half gets a splash of its own.
  Say("[TestSplash] Initialising splash again");
  InitSplash();
  configureSplash("mt_logo.png");
  SetProgress(-100);
  ShowSplash();
  for (int progress = 0; progress < 100; progress += 10) {
    printf("[TestSplash] SetProgress %d\n", progress);
    fflush(stdout);
    SetProgress(progress);
    Say("[TestSplash] Sleep");
    sleep(1);
  }
  Say("[TestSplash] SetProgress 100");
  SetProgress(100);
  EndProcess(1);
}

}  // namespace qv::wrapper
