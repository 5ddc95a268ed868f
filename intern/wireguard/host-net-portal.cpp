#include "intern/wireguard/host-net-portal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "intern/logging/logging.h"

namespace lumarest::wireguard {

namespace {

constexpr std::string_view kArea = "routes";
constexpr std::size_t kBodyCount = 512;

std::string LowerScheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return "";
  std::string s(url.substr(0, colon));
  for (auto& c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// scheme://authority of an absolute URL.
std::string Origin(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  auto path = url.find('/', sep + 3);
  return std::string(url.substr(0, path));
}

}  // namespace

std::string signInPage(const netwk::HttpResponse& response, const std::string& checkURL) {
  std::string loc = response.Header("Location");
  if (loc.empty() || std::any_of(loc.begin(), loc.end(), [](char c) { return static_cast<unsigned char>(c) < 0x21; }))
    return checkURL;
  std::string resolved;
  if (loc.rfind("//", 0) == 0) {
    resolved = LowerScheme(checkURL) + ":" + loc;
  } else if (loc.front() == '/') {
    resolved = Origin(checkURL) + loc;
  } else if (!LowerScheme(loc).empty()) {
    resolved = loc;
  } else {
    // A relative path: beside the check URL's last segment.
    std::string base = checkURL.substr(0, checkURL.find_first_of("?#"));
    auto slash = base.rfind('/');
    resolved = (slash != std::string::npos && slash > base.find("://") + 2 ? base.substr(0, slash + 1) : Origin(base) + "/") + loc;
  }
  std::string scheme = LowerScheme(resolved);
  if ((scheme != "http" && scheme != "https") || !netwk::SplitUrl(resolved).ok()) return checkURL;
  return resolved;
}

PortalResult DetectPortal(const PortalCheck& check) {
  auto client = check.newClient ? check.newClient(check)
                                : netwk::NewHttpClient({.timeout = check.timeout,
                                                        .dialTimeout = check.dialTimeout,
                                                        .serverDial = true,
                                                        .network = "tcp4"});
  netwk::HttpRequest req;
  req.url = check.url;
  req.timeout = check.timeout;
  req.dialTimeout = check.dialTimeout;
  // A sign-in page can be any size: its start is all the check needs.
  req.maxBody = kBodyCount;
  req.keepPrefix = true;
  auto resp = client->Do(req);
  if (!resp) {
    logging::Debugf(kArea, "portal check: {}", resp.error().Message());
    return {};
  }
  const std::size_t read = std::min(resp->body.size(), kBodyCount);
  if (resp->status == 204 && read == 0) return {};
  logging::Debugf(kArea, "portal check: HTTP {}, {} bytes, Location \"{}\"", resp->status, read, resp->Header("Location"));
  return {true, signInPage(*resp, check.url)};
}

}  // namespace lumarest::wireguard
