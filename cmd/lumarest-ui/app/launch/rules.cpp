#include "cmd/lumarest-ui/app/launch/rules.h"

#include <algorithm>

#include "intern/common/quote.h"

namespace lumarest::app::launch {
namespace {

bool AlNum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

}  // namespace

common::Status ValidHost(std::string_view host) {
  const bool ok = !host.empty() && host.size() <= 253 && host[0] != '.' && host[0] != '-' && !Has(host, "..") &&
                  std::all_of(host.begin(), host.end(), [](char c) { return AlNum(c) || c == '-' || c == '.'; });
  if (ok) return common::Ok();
  return common::Error("invalid host " + common::Quote(std::string(host)), common::ErrorKind::kInvalid);
}

common::Status ValidUser(std::string_view user) {
  const bool ok = !user.empty() && user.size() <= 64 && user[0] != '-' &&
                  std::all_of(user.begin(), user.end(), [](char c) { return AlNum(c) || c == '-' || c == '.' || c == '_'; });
  if (ok) return common::Ok();
  return common::Error("invalid user " + common::Quote(std::string(user)), common::ErrorKind::kInvalid);
}

common::Status ValidPort(long long port) {
  if (port >= 1 && port <= 65535) return common::Ok();
  return common::Error("invalid port " + std::to_string(port), common::ErrorKind::kInvalid);
}

common::Status ValidStreamPath(std::string_view path) {
  constexpr std::string_view kExtra = "/?&=.-_~%+";
  const bool ok = !path.empty() && path.size() <= 256 && path[0] == '/' && !Has(path, "..") && !Has(path, "@") &&
                  !Has(path, "://") &&
                  std::all_of(path.begin(), path.end(), [&](char c) { return AlNum(c) || Has(kExtra, {&c, 1}); });
  if (ok) return common::Ok();
  return common::Error("invalid stream path " + common::Quote(std::string(path)), common::ErrorKind::kInvalid);
}

std::string SchemeOf(std::string_view url) {
  const auto pos = url.find("://");
  return pos != std::string_view::npos && pos > 0 ? std::string(url.substr(0, pos)) : std::string();
}

std::string AssocKey(std::string_view scheme) {
  std::string key = Lower(scheme);
  return key == "https" ? "http" : key;
}

std::string SchemeURL(std::string_view scheme, std::string_view user, std::string_view host, int port, int defaultPort) {
  std::string url = std::string(scheme) + "://";
  if (!user.empty()) url += std::string(user) + "@";
  url += host;
  if (port != defaultPort) url += ":" + std::to_string(port);
  return url;
}

std::string FtpURL(std::string_view user, std::string_view host, int port) { return SchemeURL("ftp", user, host, port, 21); }
std::string SftpURL(std::string_view user, std::string_view host, int port) {
  return SchemeURL("sftp", user, host, port, 22);
}
std::string VncURL(std::string_view host, int port) { return SchemeURL("vnc", "", host, port, 5900); }

std::string DefURL(std::string_view proto, std::string_view host, int port) {
  if (proto != "http" && proto != "https") return {};
  std::string url = std::string(proto) + "://" + std::string(host);
  if (!((proto == "http" && port == 80) || (proto == "https" && port == 443))) url += ":" + std::to_string(port);
  return url;
}

std::string ExeArg(std::string_view url) {
  if (Lower(SchemeOf(url)) != "vnc") return std::string(url);
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest, port;
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::string(url);
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::string(url);
  return std::string(host) + "::" + (port.empty() ? std::string("5900") : std::string(port));
}

}  // namespace lumarest::app::launch
