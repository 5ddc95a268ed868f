#pragma once
// The narrow HTTP client every central-service request goes through. Linux: Boost.Beast over
// OpenSSL with the system's trust store; Windows: WinHTTP. No other file includes either.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::netwk {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The longest response body a request takes unless it says otherwise.
inline constexpr std::size_t kMaxBody = std::size_t{64} << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The whole exchange, body included.
  std::chrono::milliseconds timeout{15000};
  // Each connection attempt.
  std::chrono::milliseconds dialTimeout{7500};
  // The longest body taken: a longer one is an error (BodyTooLarge), or with keepPrefix its first
  // maxBody bytes, the rest left unread and HttpResponse::truncated set.
  std::size_t maxBody = kMaxBody;
  bool keepPrefix = false;
  // Takes a 2xx answer's body a piece at a time, in order, in place of HttpResponse::body, so that
  // a large body never lies in memory; an error it returns ends the request with that error.
  // maxBody bounds what it is given. The body of any other status is left unread.
  std::function<common::Status(std::string_view piece)> bodySink;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  // As it came over the wire: a compressed body stays compressed.
  std::string body;
  // The body went on past the request's maxBody (keepPrefix only).
  bool truncated = false;
  // The status line's reason phrase as received ("Request Entity Too Large"). Last, so that
  // positional initialisers of the fields above keep their meaning.
  std::string reason;

  // The first header of that name, ignoring letter case; empty when missing.
  std::string Header(std::string_view name) const;
};

// Failures carry kTimeout (a limit passed), kRefused (nobody listening), kInvalid (a URL the
// client cannot use) or kOther (resolution, TLS, protocol).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual common::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// What a client dials: IPv4 only through the server dialler, or the host's routing unaided.
struct HttpClientOptions {
  std::chrono::milliseconds timeout{15000};
  std::chrono::milliseconds dialTimeout{7500};
  // Through lookupHost with the host cache and the bypass hook; off for requests to peers.
  bool serverDial = true;
  // "tcp4" dials IPv4 addresses only; "tcp" the IPv4 ones first, then the others.
  std::string network = "tcp4";
};

#ifdef _WIN32
// Tests only: https trusts certificates issued by this DER-encoded root in place of the system's
// trust list (empty: the system's again). Wine's trust list cannot be extended from a test; the
// host name and dates are still checked as without it.
void SetTrustedRootForTest(std::string der);
// That root, for the other TLS clients of this layer (empty: none set).
std::string TrustedRootForTest();
#endif

// What both builds answer for a body over the request's maxBody (kInvalid).
common::Error BodyTooLarge(std::size_t maxBody);

// A new client for one request; the platform's implementation.
std::unique_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options);

// The central-service client: whole-request limit T, dial limit T/2 capped at 10 s, IPv4 only,
// no connection reuse. Plain http is refused (kDenied) unless the host is loopback.
std::unique_ptr<HttpClient> CreateIPv4OnlyClientWithTimeout(std::chrono::milliseconds timeout);

// The command line's downloads and uploads: through the server dialler (host cache, bypass hook),
// any address family, dial limit 30 s, whole-request limit as given.
std::unique_ptr<HttpClient> BypassTransport(std::chrono::milliseconds timeout = std::chrono::hours(1));

// Splits an http(s) URL. Port defaults by scheme; target is path and query ("/" when empty).
struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string target;
};
common::Result<UrlParts> SplitUrl(std::string_view url);

// Credentials may only travel to a loopback host in the clear: anything else must be https.
common::Status CheckSecureServerUrl(std::string_view url);

// "Lumarest-Client/<version>" GET of a peer's URL over the host's routing. Errors: "creating
// request: ...", "executing request: ...", "request timed out", "reading response body: ...",
// "non-200 status code: N".
common::Result<std::string> HTTPGetWithTimeout(const std::string& url, std::chrono::milliseconds timeout,
                                               HttpClient* client = nullptr, std::size_t maxBody = kMaxBody);

}  // namespace lumarest::netwk
