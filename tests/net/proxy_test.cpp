// Downloads through a real proxy (tinyproxy on loopback) as the proxy
// variables of the environment ask: http forwarded, https through CONNECT
// with the peer still verified, no_proxy honoured, and the upper-case
// HTTP_PROXY used outside CGI only. Runs in a private mount namespace
// (SANDBOX), where the test binds a bundle holding its own certificate over
// the system's CA bundle; the machine's bundle is never touched.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "net/downloader.h"
#include "tests/net/fetch.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_dir.h"
#include "tests/support/tinyproxy_server.h"

namespace qv {
namespace {

using testing::TempDir;
using testsupport::NginxServer;
using testsupport::TinyproxyServer;
using testsupport::WriteFile;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kProxyVariables[] = {"http_proxy",  "https_proxy", "HTTP_PROXY",
                                           "HTTPS_PROXY", "all_proxy",   "ALL_PROXY",
                                           "no_proxy",    "NO_PROXY",    "REQUEST_METHOD"};

// The environment of one case, undone afterwards.
struct Environment {
  explicit Environment(const std::vector<std::pair<const char*, std::string>>& values) {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : values) setenv(name, value.c_str(), 1);
  }
  ~Environment() {
    for (const char* name : kProxyVariables) unsetenv(name);
  }
};

TEST(Proxy, TheEnvironmentsProxyCarriesHttpAndHttps) {
  ASSERT_NE(getenv("QV_SANDBOX_HOME"), nullptr) << "runs only in the test sandbox";
  TempDir dir;
  std::filesystem::create_directories(dir / "www");
  std::filesystem::create_directories(dir / "plain");
  std::filesystem::create_directories(dir / "tls");
  const std::string body = RandomBytes(300000, 21);
  ASSERT_TRUE(WriteFile(dir / "www/file.bin", body));
  ASSERT_TRUE(testsupport::MakeSelfSignedCertificate(dir / "cert.pem", dir / "key.pem"));
  ASSERT_TRUE(WriteFile(dir / "bundle.pem", testsupport::ReadFile(dir / "cert.pem")));
  ASSERT_EQ(mount((dir / "bundle.pem").c_str(), kSystemBundle, nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  NginxServer plain(dir / "www", dir / "plain");
  NginxServer tls(dir / "www", dir / "tls", dir / "cert.pem", dir / "key.pem");
  TinyproxyServer proxy(dir.path());
  ASSERT_TRUE(plain.Start()) << plain.error();
  ASSERT_TRUE(tls.Start()) << tls.error();
  ASSERT_TRUE(proxy.Start()) << proxy.error();
  const std::string httpUrl = plain.Url("file.bin");
  const std::string httpsUrl = tls.Url("file.bin");
  const std::string tlsHost = "127.0.0.1:" + std::to_string(tls.port());

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string url;
    std::string proxied;  // the request line the proxy forwards, or "" for none
  } cases[] = {
      {"http_proxy", {{"http_proxy", proxy.Url()}}, httpUrl, "GET " + httpUrl},
      {"HTTP_PROXY outside CGI", {{"HTTP_PROXY", proxy.Url()}}, httpUrl, "GET " + httpUrl},
      // A CGI program finds a request's "Proxy:" header in HTTP_PROXY.
      {"HTTP_PROXY in CGI", {{"HTTP_PROXY", proxy.Url()}, {"REQUEST_METHOD", "GET"}}, httpUrl, ""},
      {"http_proxy for an https URL", {{"http_proxy", proxy.Url()}}, httpsUrl, ""},
      {"https_proxy", {{"https_proxy", proxy.Url()}}, httpsUrl, "CONNECT " + tlsHost},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy.Url()}}, httpsUrl, "CONNECT " + tlsHost},
      {"no_proxy", {{"http_proxy", proxy.Url()}, {"no_proxy", "127.0.0.1"}}, httpUrl, ""},
      {"NO_PROXY", {{"HTTPS_PROXY", proxy.Url()}, {"NO_PROXY", "127.0.0.1"}}, httpsUrl, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = proxy.Requests().size();
    Fetched f;
    {
      Environment env(c.env);
      f = Fetch(c.url.c_str());
    }
    EXPECT_EQ(f.result, 0) << f.log.substr(0, 2000);
    EXPECT_TRUE(f.bytes == body) << "got " << f.bytes.size();
    std::string forwarded = proxy.Requests().substr(before);
    if (c.proxied.empty()) {
      EXPECT_EQ(forwarded, "");
    } else {
      EXPECT_EQ(forwarded.rfind(c.proxied + " ", 0), 0u) << forwarded;
    }
  }

  // Through the proxy the peer is verified as ever: under another name the
  // certificate does not fit.
  {
    Environment env({{"https_proxy", proxy.Url()}});
    Fetched misnamed =
        Fetch(("https://localhost:" + std::to_string(tls.port()) + "/file.bin").c_str());
    EXPECT_EQ(misnamed.result, 1);
    EXPECT_EQ(misnamed.bytes, "");
    EXPECT_NE(misnamed.log.find("certificate"), std::string::npos) << misnamed.log;
  }
  umount(kSystemBundle);
}

}  // namespace
}  // namespace qv
