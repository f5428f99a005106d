// HTTPS against a peer the system trusts: runs in a private mount namespace
// (SANDBOX), where the test binds a bundle holding its own certificate over
// the system's CA bundle. The machine's bundle is never touched.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "net/downloader.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_dir.h"

namespace qv {
namespace {

using testing::TempDir;
using testsupport::NginxServer;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

struct Fetched {
  int result;
  std::string bytes;
  bool closed;
  std::string log;
};

Fetched Fetch(const std::string& url) {
  auto buffer = RingBuffer::Create(1, 102400);
  std::string got;
  std::thread consumer([&] {
    char block[1000];
    int n;
    while ((n = buffer->Read(block, sizeof block)) > 0) got.append(block, static_cast<size_t>(n));
  });
  ::testing::internal::CaptureStderr();
  int result = DownloadIntoBuffer(url.c_str(), *buffer);
  std::string log = ::testing::internal::GetCapturedStderr();
  bool closed = buffer->IsClosed();
  buffer->Close();
  consumer.join();
  return {result, got, closed, log};
}

TEST(TrustedTls, VerifiesTheCertificateAndTheHostName) {
  ASSERT_NE(getenv("QV_SANDBOX_HOME"), nullptr) << "runs only in the test sandbox";
  TempDir dir;
  std::filesystem::create_directory(dir / "www");
  ASSERT_TRUE(WriteFile(dir / "www/version.txt", "17\n"));
  ASSERT_TRUE(testsupport::MakeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem"));
  ASSERT_TRUE(WriteFile(dir / "bundle.pem", ReadFile(dir / "cert.pem")));
  ASSERT_EQ(mount((dir / "bundle.pem").c_str(), kSystemBundle, nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  NginxServer nginx(dir / "www", dir.path(), dir / "cert.pem", dir / "key.pem");
  ASSERT_TRUE(nginx.Start()) << nginx.error();

  Fetched trusted = Fetch(nginx.Url("version.txt"));
  EXPECT_EQ(trusted.result, 0);
  EXPECT_TRUE(trusted.closed);
  EXPECT_EQ(trusted.bytes, "17\n") << trusted.log;

  // The certificate names 127.0.0.1 only: the same server under another
  // name is refused.
  std::string otherName = "https://localhost:" + std::to_string(nginx.port()) + "/version.txt";
  Fetched misnamed = Fetch(otherName);
  EXPECT_EQ(misnamed.result, 1);
  EXPECT_TRUE(misnamed.closed);
  EXPECT_EQ(misnamed.bytes, "");
  EXPECT_NE(misnamed.log.find("certificate"), std::string::npos) << misnamed.log;
  umount(kSystemBundle);
}

}  // namespace
}  // namespace qv
