#include "net/curl_transfer.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "net/curl_api.h"

namespace qv {

namespace {

constexpr long kMaxRedirects = 20;
// The update server speaks HTTP or HTTPS, and a redirect may not lead
// anywhere else.
constexpr const char* kProtocols = "http,https";

}  // namespace

CurlTransfer::~CurlTransfer() {
  if (added) Curl()->multi_remove_handle(multi, easy);
  if (easy) Curl()->easy_cleanup(easy);
  if (multi) Curl()->multi_cleanup(multi);
  if (headers) Curl()->slist_free_all(headers);
}

std::string CurlTransfer::FailingUrl() const {
  const char* effective = nullptr;
  if (easy) Curl()->easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  return effective ? effective : url;
}

long CurlTransfer::Status() const {
  long status = 0;
  Curl()->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

int64_t CurlTransfer::ContentLength() const {
  curl_off_t length = -1;
  Curl()->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  return length;
}

std::string UrlProblem(const char* url) {
  if (!url || !*url) return "unsupported URL";
  CURLU* parsed = Curl()->url();
  if (!parsed) return "out of memory";
  std::string problem;
  CURLUcode rc = Curl()->url_set(parsed, CURLUPART_URL, url, 0);
  if (rc != CURLUE_OK) {
    problem = Curl()->url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (Curl()->url_get(parsed, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        (strcmp(scheme, "http") != 0 && strcmp(scheme, "https") != 0)) {
      problem = "unsupported URL";
    }
    Curl()->free(scheme);
  }
  Curl()->url_cleanup(parsed);
  return problem;
}

std::string StartTransfer(CurlTransfer& t, const std::string& url, const DownloadTimes& times,
                          uint64_t from, const std::string& validator, curl_write_callback header,
                          curl_write_callback body, void* self) {
  t.url = url;
  t.multi = Curl()->multi_init();
  t.easy = Curl()->easy_init();
  if (!t.multi || !t.easy) return "out of memory";
  CURL* e = t.easy;
  Curl()->easy_setopt(e, CURLOPT_URL, t.url.c_str());
  Curl()->easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
  Curl()->easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl()->easy_setopt(e, CURLOPT_PROTOCOLS_STR, kProtocols);
  // A download that began over https never goes on over plain http: a
  // redirect there is refused (CURLE_UNSUPPORTED_PROTOCOL, not retried).
  bool https = strncasecmp(t.url.c_str(), "https://", 8) == 0;
  Curl()->easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : kProtocols);
  Curl()->easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  Curl()->easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  Curl()->easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(times.connect.count()));
  // An error status is a failed try: its page is never the body.
  Curl()->easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  // A proxy's own CONNECT reply is not an answer of the server.
  Curl()->easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl()->easy_setopt(e, CURLOPT_HEADERFUNCTION, header);
  Curl()->easy_setopt(e, CURLOPT_HEADERDATA, self);
  Curl()->easy_setopt(e, CURLOPT_WRITEFUNCTION, body);
  Curl()->easy_setopt(e, CURLOPT_WRITEDATA, self);
  // TLS peers and host names are verified: the client's defaults, on purpose
  // never switched off.

  // The rest only, and only of the same file.
  if (from > 0 && !validator.empty()) {
    t.rangeFrom = from;
    std::string range = std::to_string(from) + "-";
    Curl()->easy_setopt(e, CURLOPT_RANGE, range.c_str());  // copied by the client
    std::string ifRange = "If-Range: " + validator;
    t.headers = Curl()->slist_append(nullptr, ifRange.c_str());
    if (!t.headers) return "out of memory";
    Curl()->easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
  }

  // libcurl reads http_proxy but not HTTP_PROXY: a CGI program finds a
  // request's "Proxy:" header there. Outside CGI it is the user's setting.
  const char* upperProxy = getenv("HTTP_PROXY");
  if (strncasecmp(t.url.c_str(), "http:", 5) == 0 && upperProxy && !getenv("http_proxy") &&
      !getenv("REQUEST_METHOD")) {
    Curl()->easy_setopt(e, CURLOPT_PROXY, upperProxy);
  }

  if (Curl()->multi_add_handle(t.multi, e) != CURLM_OK) return "the transfer could not be started";
  t.added = true;
  return "";
}

}  // namespace qv
