#include "intern/rpcclient/json-text.h"

#include <cstdio>

namespace lumarest::rpcclient::jsontext {

namespace {

// Length of the well-formed UTF-8 sequence at p, or 0; for a cut or broken sequence, *prefix
// tells how many of its bytes were fine before the fault.
std::size_t Utf8Length(const unsigned char* p, std::size_t avail, std::size_t& prefix) {
  const unsigned char c = p[0];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    prefix = 0;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (i >= avail || p[i] < l || p[i] > h) {
      prefix = i;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] != '"' && p[run] != '\\' && p[run] < 0x80) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t prefix = 0;
      const std::size_t len = Utf8Length(p + i, n - i, prefix);
      if (len > 0) {
        out.append(s.data() + i, len);
        i += len;
      } else {
        // The broken sequence becomes one U+FFFD; the byte that broke it starts afresh.
        out += "\xEF\xBF\xBD";
        i += prefix == 0 ? 1 : prefix;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out += '"';
}

void AppendReal(std::string& out, double v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  out += text;
  // A real that reads like an integer keeps its kind on the way back.
  if (text.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

}  // namespace lumarest::rpcclient::jsontext
