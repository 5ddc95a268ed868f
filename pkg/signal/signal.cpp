#include "pkg/signal/signal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <random>

namespace lumarest::signal {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

struct Parsed {
  std::string scheme;     // as written
  std::string authority;  // between "//" and the path, empty when none
  bool hasAuthority = false;
  std::string rest;       // path, query, fragment
};

common::Result<Parsed> Parse(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f || c == ' ') return common::Error("invalid character in URL", common::ErrorKind::kInvalid);
  Parsed p;
  std::string_view rest = text;
  const auto colon = text.find(':');
  const auto slash = text.find_first_of("/?#");
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (!ValidScheme(text.substr(0, colon))) {
      if (colon == 0) return common::Error("missing protocol scheme", common::ErrorKind::kInvalid);
      return common::Error("first path segment in URL cannot contain colon", common::ErrorKind::kInvalid);
    }
    p.scheme = std::string(text.substr(0, colon));
    rest = text.substr(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto end = rest.find_first_of("/?#");
    p.authority = std::string(rest.substr(0, end));
    p.hasAuthority = true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Brackets must pair up around an IPv6 host.
    const auto at = p.authority.rfind('@');
    std::string_view hostport = at == std::string::npos ? std::string_view(p.authority) : std::string_view(p.authority).substr(at + 1);
    if (!hostport.empty() && hostport[0] == '[' && hostport.find(']') == std::string_view::npos)
      return common::Error("missing ']' in host", common::ErrorKind::kInvalid);
  }
  p.rest = std::string(rest);
  return p;
}

}  // namespace

common::Result<std::string> DeriveURL(std::string_view configServer) {
  auto p = Parse(configServer);
  if (!p) return p.error().Wrap("invalid config server URL");
  const std::string scheme = Lower(p->scheme);
  std::string ws;
  if (scheme == "http") {
    ws = "ws";
  } else if (scheme == "https") {
    ws = "wss";
  } else {
    return common::Error("unsupported scheme: " + scheme, common::ErrorKind::kInvalid);
  }
  std::string tail;
  const auto q = p->rest.find_first_of("?#");
  if (q != std::string::npos) tail = p->rest.substr(q);
  return ws + "://" + p->authority + std::string(kSignalPath) + tail;
}

std::chrono::seconds JitteredBackoff(int attempt, const std::function<double()>& random) {
  attempt = std::clamp(attempt, 1, 6);
  const double base = std::min(30.0, std::ldexp(1.0, attempt - 1));
  double r;
  if (random) {
    r = random();
  } else {
    static std::mutex mu;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(mu);
    r = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
  }
  r = std::clamp(r, 0.0, std::nextafter(1.0, 0.0));
  return std::chrono::seconds(static_cast<long long>(std::floor(base * (1.0 + r))));
}

std::string RedactURL(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  const auto hostStart = start + 3;
  const auto end = url.find_first_of("/?#", hostStart);
  const std::string_view authority = url.substr(hostStart, end == std::string_view::npos ? std::string_view::npos : end - hostStart);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, hostStart)) + "xxxxx" + std::string(url.substr(hostStart + at));
}

common::Result<URLParts> SplitURL(std::string_view url) {
  auto p = Parse(url);
  if (!p) return p.error();
  if (!p->hasAuthority || p->authority.empty()) return common::Error("URL has no host", common::ErrorKind::kInvalid);
  URLParts out;
  out.scheme = Lower(p->scheme);
  std::string_view hp = p->authority;
  if (const auto at = hp.rfind('@'); at != std::string_view::npos) hp.remove_prefix(at + 1);
  if (!hp.empty() && hp[0] == '[') {
    const auto close = hp.find(']');
    out.host = std::string(hp.substr(1, close - 1));
    hp.remove_prefix(close + 1);
    if (!hp.empty() && hp[0] == ':') out.port = std::string(hp.substr(1));
  } else if (const auto c = hp.rfind(':'); c != std::string_view::npos) {
    out.host = std::string(hp.substr(0, c));
    out.port = std::string(hp.substr(c + 1));
  } else {
    out.host = std::string(hp);
  }
  if (out.host.empty()) return common::Error("URL has no host", common::ErrorKind::kInvalid);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  const std::string h = Lower(host);
  if (h == "localhost" || h == "::1" || h == "0:0:0:0:0:0:0:1") return true;
  // 127.x.y.z, dotted decimal only.
  if (h.rfind("127.", 0) != 0) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace lumarest::signal
