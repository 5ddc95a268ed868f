#include <algorithm>
#include <chrono>

#include "intern/config/paths.h"
#include "intern/netwk/http-client.h"
#include "pkg/endpoint/endpoint.h"

namespace lumarest::netwk {

namespace {
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

common::Result<UrlParts> SplitUrl(std::string_view url) {
  UrlParts out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return common::Error("missing scheme in " + std::string(url), common::ErrorKind::kInvalid);
  out.scheme = std::string(url.substr(0, sep));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  out.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (auto hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  if (out.target.empty() || out.target.front() != '/') out.target = "/" + out.target;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f')
      return common::Error("invalid character in host name", common::ErrorKind::kInvalid);
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return common::Error("missing ']' in host", common::ErrorKind::kInvalid);
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Error("invalid port after host", common::ErrorKind::kInvalid);
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return common::Error("invalid port \":" + std::string(port) + "\" after host", common::ErrorKind::kInvalid);
  out.port = !port.empty() ? std::string(port) : out.scheme == "https" ? "443" : "80";
  return out;
}

common::Status CheckSecureServerUrl(std::string_view url) {
  auto parts = SplitUrl(url);
  if (!parts) return parts.error();
  if (parts->scheme == "https") return {};
  if (parts->scheme == "http") {
    auto a = endpoint::ParseAddr(parts->host);
    const bool loopback = parts->host == "localhost" ||
                          (a && (a->v6 ? *a == endpoint::Addr{true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}
                                       : a->bytes[0] == 127));
    if (loopback) return {};
    return common::Error("refusing plain http to " + parts->host + ": credentials need https",
                         common::ErrorKind::kDenied);
  }
  return common::Error("unsupported protocol scheme \"" + parts->scheme + "\"", common::ErrorKind::kInvalid);
}

namespace {
// Requests to the central service carry the password or the token: never in the clear off
// this host.
class SecureOnlyClient : public HttpClient {
 public:
  explicit SecureOnlyClient(std::unique_ptr<HttpClient> inner) : inner_(std::move(inner)) {}
  common::Result<HttpResponse> Do(const HttpRequest& request) override {
    if (auto st = CheckSecureServerUrl(request.url); !st.ok()) return st.error();
    return inner_->Do(request);
  }

 private:
  std::unique_ptr<HttpClient> inner_;
};
}  // namespace

std::unique_ptr<HttpClient> CreateIPv4OnlyClientWithTimeout(std::chrono::milliseconds timeout) {
  HttpClientOptions o;
  o.timeout = timeout;
  o.dialTimeout = std::min(timeout / 2, std::chrono::milliseconds(10000));
  o.serverDial = true;
  return std::make_unique<SecureOnlyClient>(NewHttpClient(o));
}

std::unique_ptr<HttpClient> BypassTransport(std::chrono::milliseconds timeout) {
  return NewHttpClient(HttpClientOptions{
      .timeout = timeout, .dialTimeout = std::chrono::milliseconds(30000), .serverDial = true, .network = "tcp"});
}

common::Error BodyTooLarge(std::size_t maxBody) {
  return common::Error("read body: response body over " + std::to_string(maxBody) + " bytes", common::ErrorKind::kInvalid);
}

common::Result<std::string> HTTPGetWithTimeout(const std::string& url, std::chrono::milliseconds timeout,
                                               HttpClient* client, std::size_t maxBody) {
  std::unique_ptr<HttpClient> own;
  if (!client) {
    own = NewHttpClient(HttpClientOptions{.timeout = timeout, .dialTimeout = timeout, .serverDial = false});
    client = own.get();
  }
  if (auto parts = SplitUrl(url); !parts) return parts.error().Wrap("creating request");
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.timeout = timeout;
  req.dialTimeout = timeout;
  req.maxBody = maxBody;
  req.headers = {{"Connection", "close"}, {"User-Agent", "Lumarest-Client/" + Trim(config::BuildVersion)}};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto resp = client->Do(req);
  if (!resp) {
    if (resp.error().Is(common::ErrorKind::kTimeout) || std::chrono::steady_clock::now() >= deadline)
      return common::Error("request timed out", common::ErrorKind::kTimeout);
    return resp.error().Wrap("executing request");
  }
  if (std::chrono::steady_clock::now() >= deadline) return common::Error("request timed out", common::ErrorKind::kTimeout);
  if (resp->status != 200) return common::Error("non-200 status code: " + std::to_string(resp->status));
  return std::move(resp->body);
}

}  // namespace lumarest::netwk
