#include "cmd/lumarest-ui/app/camera/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "cmd/lumarest-ui/app/launch/rules.h"
#include "intern/common/quote.h"
#include "intern/common/utf8.h"
#include "intern/crypto/md5.h"
#include "intern/netwk/ws-frame.h"

namespace lumarest::app::camera {
namespace {

using common::Error;
using common::ErrorKind;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ShouldEscape(unsigned char c, Escape mode) {
  if (IsAlnum(static_cast<char>(c))) return false;
  if (mode == Escape::kHost) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Escape::kPath: return c == '?';
        case Escape::kPathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Escape::kUserInfo: return c == '@' || c == '/' || c == '?' || c == ':';
        case Escape::kQueryComponent: return true;
        case Escape::kFragment: return false;
        case Escape::kHost: break;
      }
  }
  if (mode == Escape::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

common::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return Error("invalid URL escape", ErrorKind::kInvalid);
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return Error("invalid URL escape", ErrorKind::kInvalid);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Written escapes as a path may hold them.
bool ValidEncodedPath(std::string_view s) {
  for (char c : s) {
    if (Has("!$&'()*+,;=:@[]%", std::string_view(&c, 1))) continue;
    if (ShouldEscape(static_cast<unsigned char>(c), Escape::kPath)) return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s)
    if (!IsAlnum(c) && !Has("-._:~!$&'()*+,;=%@", std::string_view(&c, 1))) return false;
  return true;
}

bool DigitsOnly(std::string_view s) {
  return std::all_of(s.begin(), s.end(), IsDigit);
}

// A run of at most 9 digits as a number; -1 for anything else.
int SmallNumber(std::string_view s) {
  if (s.empty() || s.size() > 9 || !DigitsOnly(s)) return -1;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

void AppendScalar(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  common::AppendUtf8(out, cp);
}

// The scanners of camera answers. Each step reads forward from i and moves it past what it
// took; a failed step leaves the attempt. A tag step ("<", anything but ">", ending in a name,
// ">") takes the text up to the first ">" only, so every step is decided without going back and
// one attempt per tag start is enough.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  std::string_view Text() const { return s_; }

  // "<...Name>", or "</...Name>" when closing.
  bool Tag(std::size_t& i, std::string_view name, bool closing = false) const {
    if (i >= s_.size() || s_[i] != '<') return false;
    std::size_t j = i + 1;
    if (closing) {
      if (j >= s_.size() || s_[j] != '/') return false;
      ++j;
    }
    const std::size_t gt = s_.find('>', j);
    if (gt == std::string_view::npos || gt - j < name.size() || s_.substr(gt - name.size(), name.size()) != name)
      return false;
    i = gt + 1;
    return true;
  }
  // "<...>".
  bool AnyTag(std::size_t& i) const {
    if (i >= s_.size() || s_[i] != '<') return false;
    const std::size_t gt = s_.find('>', i + 1);
    if (gt == std::string_view::npos) return false;
    i = gt + 1;
    return true;
  }
  void Space(std::size_t& i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r' || s_[i] == '\f')) ++i;
  }
  // One or more digits; the value is -1 when it does not fit a small number.
  bool Digits(std::size_t& i, int& value) const {
    const std::size_t b = i;
    while (i < s_.size() && IsDigit(s_[i])) ++i;
    if (i == b) return false;
    value = SmallNumber(s_.substr(b, i - b));
    return true;
  }
  // One or more characters other than "<", then the "<" itself.
  bool TextThenLt(std::size_t& i, std::string_view& text) const {
    const std::size_t lt = s_.find('<', i);
    if (lt == std::string_view::npos || lt == i) return false;
    text = s_.substr(i, lt - i);
    i = lt + 1;
    return true;
  }
  bool Lt(std::size_t& i) const {
    if (i >= s_.size() || s_[i] != '<') return false;
    ++i;
    return true;
  }
  // The first "<" at or after from, then the first "<" after each ">": the starts worth trying
  // for a pattern that opens with a tag step.
  template <typename F>
  std::size_t FirstMatch(std::size_t from, F&& attempt) const {
    for (std::size_t p = s_.find('<', from); p != std::string_view::npos;) {
      if (attempt(p)) return p;
      const std::size_t gt = s_.find('>', p + 1);
      if (gt == std::string_view::npos) break;
      p = s_.find('<', gt + 1);
    }
    return std::string_view::npos;
  }

 private:
  std::string_view s_;
};

std::string Unescaped(std::string_view captured) { return HtmlUnescape(captured); }

}  // namespace

// The launchers' rules, so that a camera and a launched program take the same values.
bool ValidHost(std::string_view host) { return launch::ValidHost(host).ok(); }
bool ValidUser(std::string_view user) { return launch::ValidUser(user).ok(); }
bool ValidStreamPath(std::string_view path) { return launch::ValidStreamPath(path).ok(); }

std::string EscapeUrl(std::string_view s, Escape mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && mode == Escape::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Url::Hostname() const {
  if (!host.empty() && host[0] == '[') {
    const auto e = host.find(']');
    return e == std::string::npos ? host.substr(1) : host.substr(1, e - 1);
  }
  const auto c = host.rfind(':');
  return c == std::string::npos ? host : host.substr(0, c);
}

std::string Url::Port() const {
  const auto c = host.rfind(':');
  if (c == std::string::npos) return {};
  if (!host.empty() && host[0] == '[' && host.find(']') > c) return {};
  const std::string p = host.substr(c + 1);
  return DigitsOnly(p) ? p : std::string();
}

std::string Url::EscapedPath() const {
  if (!rawPath.empty() && ValidEncodedPath(rawPath)) {
    auto u = Unescape(rawPath);
    if (u.ok() && *u == path) return rawPath;
  }
  if (path == "*") return "*";
  return EscapeUrl(path, Escape::kPath);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUser) {
      if (!host.empty() || !path.empty() || hasUser) out += "//";
      if (hasUser) {
        out += EscapeUrl(user, Escape::kUserInfo);
        if (hasPassword) out += ":" + EscapeUrl(password, Escape::kUserInfo);
        out += "@";
      }
      out += EscapeUrl(host, Escape::kHost);
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + EscapeUrl(fragment, Escape::kFragment);
  return out;
}

std::string Url::Redacted() const {
  if (!hasPassword) return String();
  Url r = *this;
  r.password = "xxxxx";
  return r.String();
}

common::Result<Url> ParseUrl(std::string_view text) {
  if (text.size() > kMaxUrlBytes) return Error("URL too long", ErrorKind::kInvalid);
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("invalid control character in URL", ErrorKind::kInvalid);
  Url u;
  std::string_view rest = text;
  if (const auto h = rest.find('#'); h != std::string_view::npos) {
    auto f = Unescape(rest.substr(h + 1));
    if (!f.ok()) return f.error();
    u.fragment = *f;
    rest = rest.substr(0, h);
  }
  if (!rest.empty() && rest[0] == ':') return Error("missing protocol scheme", ErrorKind::kInvalid);
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::size_t i = 1;
    while (i < rest.size() && (IsAlnum(rest[i]) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) ++i;
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = Lower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
    u.opaque = std::string(rest);
    return u;
  }
  if (rest.substr(0, 2) == "//" && !(u.scheme.empty() && rest.substr(0, 3) == "///")) {
    std::string_view authority = rest.substr(2);
    const auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, std::min(slash, authority.size()));
    std::string_view hostPart = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
      if (!ValidUserinfo(info)) return Error("invalid userinfo", ErrorKind::kInvalid);
      u.hasUser = true;
      const auto colon = info.find(':');
      auto user = Unescape(info.substr(0, std::min(colon, info.size())));
      if (!user.ok()) return user.error();
      u.user = *user;
      if (colon != std::string_view::npos) {
        auto pass = Unescape(info.substr(colon + 1));
        if (!pass.ok()) return pass.error();
        u.password = *pass;
        u.hasPassword = true;
      }
    }
    std::string_view portPart;
    if (!hostPart.empty() && hostPart[0] == '[') {
      const auto e = hostPart.find(']');
      if (e == std::string_view::npos) return Error("missing ']' in host", ErrorKind::kInvalid);
      portPart = hostPart.substr(e + 1);
      if (!portPart.empty() && portPart[0] != ':') return Error("invalid port after host", ErrorKind::kInvalid);
    } else if (const auto c = hostPart.rfind(':'); c != std::string_view::npos) {
      portPart = hostPart.substr(c);
    }
    if (!portPart.empty() && !DigitsOnly(portPart.substr(1)))
      return Error(fmt::format("invalid port {}", common::Quote(std::string(portPart))), ErrorKind::kInvalid);
    auto host = Unescape(hostPart);
    if (!host.ok()) return host.error();
    u.host = *host;
  }
  auto path = Unescape(rest);
  if (!path.ok()) return path.error();
  u.path = *path;
  if (EscapeUrl(u.path, Escape::kPath) != rest) u.rawPath = std::string(rest);
  return u;
}

std::string HtmlUnescape(std::string_view s) {
  static const std::map<std::string_view, std::string_view> kNamed = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xc2\xa0"}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const std::size_t semi = s.find(';', i + 1);
    if (i + 1 < s.size() && s[i + 1] == '#') {
      std::size_t j = i + 2;
      const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::uint32_t cp = 0;
      const std::size_t b = j;
      while (j < s.size() && (hex ? HexValue(s[j]) >= 0 : IsDigit(s[j])) && j - b < 8) {
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(HexValue(s[j]));
        ++j;
      }
      if (j > b) {
        AppendScalar(out, cp);
        i = j < s.size() && s[j] == ';' ? j + 1 : j;
        continue;
      }
    } else if (semi != std::string_view::npos && semi - i <= 5) {
      if (auto it = kNamed.find(s.substr(i + 1, semi - i - 1)); it != kNamed.end()) {
        out += it->second;
        i = semi + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<common::TimePoint> OnvifParseUTC(std::string_view text) {
  const Scanner sc(text.substr(0, kMaxCallAnswer));
  int v[6] = {};  // hour, minute, second, year, month, day
  const auto attempt = [&](std::size_t i) {
    if (!sc.Tag(i, "UTCDateTime")) return false;
    sc.Space(i);
    if (!sc.Tag(i, "Time")) return false;
    const char* fields[] = {"Hour", "Minute", "Second"};
    for (int k = 0; k < 3; ++k) {
      sc.Space(i);
      if (!sc.Tag(i, fields[k]) || !sc.Digits(i, v[k]) || !sc.AnyTag(i)) return false;
    }
    sc.Space(i);
    if (!sc.Tag(i, "Time", true)) return false;
    sc.Space(i);
    if (!sc.Tag(i, "Date")) return false;
    const char* dates[] = {"Year", "Month", "Day"};
    for (int k = 0; k < 3; ++k) {
      sc.Space(i);
      if (!sc.Tag(i, dates[k]) || !sc.Digits(i, v[3 + k])) return false;
      if (k < 2 ? !sc.AnyTag(i) : !sc.Lt(i)) return false;
    }
    return true;
  };
  if (sc.FirstMatch(0, attempt) == std::string_view::npos) return std::nullopt;
  const int hour = v[0], minute = v[1], second = v[2], year = v[3], month = v[4], day = v[5];
  // Years past 2200 do not fit our clock's range (and no camera's clock is that far off).
  if (year <= 2000 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return common::TimePoint(sys_days(ymd)) + hours(hour) + minutes(minute) + seconds(second);
}

std::string OnvifMediaXAddr(std::string_view text) {
  const Scanner sc(text.substr(0, kMaxCallAnswer));
  std::string_view addr;
  const auto attempt = [&](std::size_t i) {
    if (!sc.Tag(i, "Media")) return false;
    sc.Space(i);
    return sc.Tag(i, "XAddr") && sc.TextThenLt(i, addr);
  };
  return sc.FirstMatch(0, attempt) == std::string_view::npos ? std::string() : Unescaped(addr);
}

std::vector<OnvifProfile> OnvifParseProfiles(std::string_view text) {
  text = text.substr(0, kMaxCallAnswer);
  const Scanner sc(text);
  constexpr std::string_view kToken = "token=\"";
  struct Found {
    std::size_t start;
    std::string_view token, name;
  };
  std::vector<Found> found;
  std::size_t end = 0;
  std::string_view token, name;
  const auto attempt = [&](std::size_t p) {
    // "<...Profiles...token="T"...>" with the last token= before the tag's first ">" that works.
    const std::size_t gt = text.find('>', p + 1);
    if (gt == std::string_view::npos) return false;
    const std::string_view seg = text.substr(p + 1, gt - p - 1);
    const std::size_t prof = seg.find("Profiles");
    if (prof == std::string_view::npos) return false;
    for (std::size_t t = seg.rfind(kToken); t != std::string_view::npos && t >= prof + 8;
         t = t == 0 ? std::string_view::npos : seg.rfind(kToken, t - 1)) {
      const std::size_t vb = p + 1 + t + kToken.size();
      const std::size_t q = text.find('"', vb);
      if (q == std::string_view::npos || q == vb) continue;
      std::size_t i = text.find('>', q + 1);
      if (i == std::string_view::npos) return false;
      ++i;
      sc.Space(i);
      if (!sc.Tag(i, "Name") || !sc.TextThenLt(i, name)) return false;
      token = text.substr(vb, q - vb);
      end = i;
      return true;
    }
    return false;
  };
  for (std::size_t from = 0; from < text.size() && found.size() < 1000;) {
    const std::size_t p = sc.FirstMatch(from, attempt);
    if (p == std::string_view::npos) break;
    found.push_back({p, token, name});
    from = end;
  }

  std::vector<OnvifProfile> out;
  for (std::size_t k = 0; k < found.size(); ++k) {
    OnvifProfile prof{Unescaped(found[k].token), Unescaped(found[k].name), 0, 0};
    const std::size_t to = k + 1 < found.size() ? found[k + 1].start : text.size();
    const std::string_view part = text.substr(found[k].start, to - found[k].start);
    // "<...VideoEncoderConfiguration", then the first "<...Width>N<", then the first
    // "<...Height>N<" after it.
    const Scanner ps(part);
    std::size_t i = std::string_view::npos;
    for (std::size_t at = part.find("VideoEncoderConfiguration"); at != std::string_view::npos;
         at = part.find("VideoEncoderConfiguration", at + 1)) {
      const std::size_t lt = part.rfind('<', at);
      const std::size_t gt = part.rfind('>', at);
      if (lt != std::string_view::npos && (gt == std::string_view::npos || gt < lt)) {
        i = at + 25;
        break;
      }
    }
    int width = 0, height = 0;
    if (i != std::string_view::npos) {
      std::size_t after = 0;
      const auto number = [&](std::string_view tag, int& value) {
        return [&, tag](std::size_t j) {
          if (!ps.Tag(j, tag) || !ps.Digits(j, value) || !ps.Lt(j)) return false;
          after = j;
          return true;
        };
      };
      if (ps.FirstMatch(i, number("Width", width)) != std::string_view::npos &&
          ps.FirstMatch(after, number("Height", height)) != std::string_view::npos) {
        prof.width = std::max(width, 0);
        prof.height = std::max(height, 0);
      }
    }
    out.push_back(std::move(prof));
  }
  return out;
}

std::string OnvifParseURI(std::string_view text) {
  text = text.substr(0, kMaxCallAnswer);
  const Scanner sc(text);
  for (std::size_t p = text.find('<'); p != std::string_view::npos; p = text.find('<', p + 1)) {
    std::size_t j = p + 1;
    while (j < text.size() && (IsAlnum(text[j]) || text[j] == '_' || text[j] == '-')) ++j;
    std::size_t i;
    if (j > p + 1 && j < text.size() && text[j] == ':' && text.substr(j + 1, 4) == "Uri>") {
      i = j + 5;
    } else if (text.substr(p + 1, 4) == "Uri>") {
      i = p + 5;
    } else {
      continue;
    }
    std::string_view uri;
    if (sc.TextThenLt(i, uri)) return Unescaped(uri);
  }
  return {};
}

std::string Rehost(std::string_view address, std::string_view host) {
  auto u = ParseUrl(Trim(address));
  if (!u.ok() || u->host.empty()) return std::string(address);
  const std::string port = u->Port();
  u->host = port.empty() ? std::string(host) : std::string(host) + ":" + port;
  return u->String();
}

std::optional<PortPath> StreamPortPath(std::string_view uri) {
  auto u = ParseUrl(Trim(uri));
  if (!u.ok() || u->scheme != "rtsp") return std::nullopt;
  PortPath out;
  if (const int p = SmallNumber(u->Port()); p >= 0) out.port = p;
  out.path = u->EscapedPath();
  if (out.path.empty()) out.path = "/";
  if (!u->rawQuery.empty()) out.path += "?" + u->rawQuery;
  if (!ValidStreamPath(out.path)) return std::nullopt;
  return out;
}

namespace {
constexpr const char* kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* kMediaNs = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* kSchemaNs = "http://www.onvif.org/ver10/schema";
constexpr const char* kWsseNs = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* kWsuNs = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr const char* kDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr const char* kBase64Type =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";
}  // namespace

std::string OnvifEnvelope(std::string_view header, std::string_view body) {
  return fmt::format("<s:Envelope xmlns:s=\"{}\">{}<s:Body>{}</s:Body></s:Envelope>", kSoapNs, header, body);
}

std::string OnvifProbeEnvelope() { return OnvifEnvelope("", fmt::format("<GetSystemDateAndTime xmlns=\"{}\"/>", kDeviceNs)); }

std::string GetCapabilitiesBody() {
  return fmt::format("<GetCapabilities xmlns=\"{}\"><Category>Media</Category></GetCapabilities>", kDeviceNs);
}

std::string GetProfilesBody() { return fmt::format("<GetProfiles xmlns=\"{}\"/>", kMediaNs); }

std::string GetStreamUriBody(std::string_view token) {
  return fmt::format(
      "<GetStreamUri xmlns=\"{0}\"><StreamSetup><Stream xmlns=\"{1}\">RTP-Unicast</Stream>"
      "<Transport xmlns=\"{1}\"><Protocol>RTSP</Protocol></Transport></StreamSetup>"
      "<ProfileToken>{2}</ProfileToken></GetStreamUri>",
      kMediaNs, kSchemaNs, XmlEscape(token));
}

std::string OnvifTime(common::TimePoint t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{ms - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::string OnvifToken(std::string_view user, std::string_view password, std::string_view nonce,
                       common::TimePoint created) {
  const std::string when = OnvifTime(created);
  std::string material(nonce);
  material += when;
  material += password;
  const std::string digest = netwk::Base64Encode(netwk::Sha1(material));
  return fmt::format(
      "<s:Header><Security s:mustUnderstand=\"1\" xmlns=\"{}\"><UsernameToken><Username>{}</Username>"
      "<Password Type=\"{}\">{}</Password><Nonce EncodingType=\"{}\">{}</Nonce>"
      "<Created xmlns=\"{}\">{}</Created></UsernameToken></Security></s:Header>",
      kWsseNs, XmlEscape(user), kDigestType, digest, kBase64Type, netwk::Base64Encode(nonce), kWsuNs, when);
}

common::Status RtspReader::Fill() {
  if (start_ > 0) {
    std::copy(buf_ + start_, buf_ + end_, buf_);
    end_ -= start_;
    start_ = 0;
  }
  auto n = source_(buf_ + end_, sizeof buf_ - end_);
  if (!n.ok()) return n.error();
  if (*n == 0) return Error("EOF", ErrorKind::kClosed);
  end_ += std::min(*n, sizeof buf_ - end_);
  return common::Ok();
}

common::Result<std::string> RtspReader::ReadLine() {
  std::size_t scanned = start_;
  for (;;) {
    const char* lf = std::find(buf_ + scanned, buf_ + end_, '\n');
    if (lf != buf_ + end_) {
      std::string line(buf_ + start_, static_cast<std::size_t>(lf + 1 - (buf_ + start_)));
      start_ = static_cast<std::size_t>(lf + 1 - buf_);
      return line;
    }
    if (end_ - start_ >= sizeof buf_) return Error("line longer than 4096 bytes", ErrorKind::kInvalid);
    const std::size_t seen = end_ - start_;
    if (auto s = Fill(); !s.ok()) return s.error();
    scanned = seen;  // Fill moved the unread bytes to the front
  }
}

common::Result<std::size_t> RtspReader::Skip(std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (start_ == end_) {
    start_ = end_ = 0;
    auto got = source_(buf_, std::min(n, sizeof buf_));
    if (!got.ok()) return got.error();
    return std::min(*got, n);
  }
  const std::size_t take = std::min(n, end_ - start_);
  start_ += take;
  return take;
}

std::string RtspAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

std::string DescribeRequest(std::string_view url, int cseq, std::string_view authorization) {
  std::string out = fmt::format("DESCRIBE {} RTSP/1.0\r\nCSeq: {}\r\nUser-Agent: Lumarest\r\nAccept: application/sdp\r\n", url, cseq);
  if (!authorization.empty()) out += fmt::format("Authorization: {}\r\n", authorization);
  return out + "\r\n";
}

common::Result<RtspAnswer> ReadRtspAnswer(RtspReader& reader) {
  auto line = reader.ReadLine();
  if (!line.ok()) return line.error();
  std::vector<std::string_view> fields;
  for (std::string_view rest = *line;;) {
    rest = Trim(rest);
    if (rest.empty()) break;
    std::size_t e = 0;
    while (e < rest.size() && !IsSpace(rest[e])) ++e;
    fields.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
  }
  if (fields.size() < 2 || fields[0].substr(0, 5) != "RTSP/")
    return Error(fmt::format("not RTSP: {}", common::Quote(std::string(Trim(*line)))), ErrorKind::kInvalid);
  RtspAnswer out;
  std::string_view code = fields[1];
  const bool negative = !code.empty() && (code[0] == '-' || code[0] == '+');
  const int status = SmallNumber(negative ? code.substr(1) : code);
  if (status < 0)
    return Error(fmt::format("parsing status {}: invalid syntax", common::Quote(std::string(code))), ErrorKind::kInvalid);
  out.status = !code.empty() && code[0] == '-' ? -status : status;
  for (std::size_t count = 0;; ++count) {
    auto h = reader.ReadLine();
    if (!h.ok()) return h.error();
    std::string_view text = *h;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    if (text.empty()) break;
    if (count >= kMaxRtspHeaders) return Error("too many header lines", ErrorKind::kInvalid);
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = Lower(Trim(text.substr(0, colon)));
    std::string value(Trim(text.substr(colon + 1)));
    if (name == "www-authenticate") out.challenges.push_back(value);
    auto it = std::find_if(out.headers.begin(), out.headers.end(), [&](const auto& kv) { return kv.first == name; });
    if (it != out.headers.end()) {
      it->second = std::move(value);
    } else {
      out.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  const int length = SmallNumber(out.Header("content-length"));
  if (length > 0) (void)reader.Skip(static_cast<std::size_t>(length));
  return out;
}

std::vector<std::pair<std::string, std::string>> DigestParams(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto word = [](char c) { return IsAlnum(c) || c == '_'; };
  std::size_t i = 0;
  while (i < s.size() && out.size() < 64) {
    if (!word(s[i])) {
      ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < s.size() && word(s[i])) ++i;
    if (i + 1 < s.size() && s[i] == '=' && s[i + 1] == '"') {
      const std::size_t q = s.find('"', i + 2);
      if (q != std::string_view::npos) {
        out.emplace_back(Lower(s.substr(b, i - b)), std::string(s.substr(i + 2, q - i - 2)));
        i = q + 1;
      }
    }
  }
  return out;
}

std::string RtspAuthHeader(const std::vector<std::string>& challenges, std::string_view user,
                           std::string_view password, std::string_view method, std::string_view uri) {
  // Digest keeps the password off the wire; Basic is answered only when nothing better is offered.
  for (const auto& c : challenges) {
    if (c.rfind("Digest ", 0) != 0) continue;
    std::string realm, nonce;
    for (const auto& [k, v] : DigestParams(c)) {
      if (k == "realm") realm = v;
      if (k == "nonce") nonce = v;
    }
    if (nonce.empty()) return {};
    const std::string ha1 = crypto::Md5Hex(fmt::format("{}:{}:{}", user, realm, password));
    const std::string ha2 = crypto::Md5Hex(fmt::format("{}:{}", method, uri));
    const std::string response = crypto::Md5Hex(fmt::format("{}:{}:{}", ha1, nonce, ha2));
    return fmt::format("Digest username=\"{}\", realm=\"{}\", nonce=\"{}\", uri=\"{}\", response=\"{}\"", user, realm,
                       nonce, uri, response);
  }
  for (const auto& c : challenges)
    if (c.rfind("Basic ", 0) == 0) return "Basic " + netwk::Base64Encode(fmt::format("{}:{}", user, password));
  return {};
}

}  // namespace lumarest::app::camera
