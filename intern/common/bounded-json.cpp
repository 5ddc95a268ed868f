#include "intern/common/bounded-json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "intern/common/utf8.h"

namespace lumarest::common {

namespace {

std::string TooManyValuesText(std::size_t cap) {
  return "JSON text holds more than " + std::to_string(cap) + " values";
}

}  // namespace

Status CheckJsonBounds(std::string_view text, const JsonLimits& limits) {
  if (text.size() > limits.maxBytes) {
    return Error("JSON text too large (" + std::to_string(text.size()) + " bytes, limit " +
                     std::to_string(limits.maxBytes) + ")",
                 ErrorKind::kInvalid);
  }
  const std::size_t maxValues = limits.maxValues ? limits.maxValues : SIZE_MAX;
  // Of a well-formed text: one value, one more per comma, and one more per container not empty.
  std::size_t values = 1;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  bool opened = false;  // a container began and nothing in it yet
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (opened && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      opened = false;
      if (c != ']' && c != '}') ++values;
    }
    switch (c) {
      case '"': inString = true; break;
      case '[':
      case '{':
        if (++depth > limits.maxDepth) {
          return Error("JSON nesting deeper than " + std::to_string(limits.maxDepth) + " levels",
                       ErrorKind::kInvalid);
        }
        opened = true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',': ++values; break;
      default: break;
    }
    if (values > maxValues) return Error(TooManyValuesText(maxValues), ErrorKind::kInvalid);
  }
  return {};
}

std::string JsonErrorText(const std::exception& e) {
  std::string what = e.what();
  if (auto cut = what.find("; last read:"); cut != std::string::npos) what.erase(cut);
  return what;
}

namespace {

template <typename J>
Result<J> Parse(std::string_view text, const JsonLimits& limits) {
  if (auto st = CheckJsonBounds(text, limits); !st.ok()) return st.error();
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return Error(JsonErrorText(e), ErrorKind::kInvalid);
  }
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text, const JsonLimits& limits) {
  return Parse<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text, const JsonLimits& limits) {
  return Parse<nlohmann::ordered_json>(text, limits);
}

}  // namespace lumarest::common

namespace lumarest::common {

namespace {

// Length of the well-formed UTF-8 sequence at p (shortest form, no surrogates, at most U+10FFFF),
// or 0.
std::size_t Utf8Length(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// The bytes of w (in memory order) that a string cannot hold as they are: quote, backslash,
// control byte, start of a UTF-8 sequence; each marked by its high bit. Below the lowest mark no
// byte is marked wrongly (borrows only run upwards).
std::uint64_t SpecialBytes(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const std::uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
  return (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w) & kHigh;
}

// The first index from i whose byte a string cannot hold as it is, or n. Eight bytes at a time:
// texts are mostly plain.
std::size_t PlainRun(const char* p, std::size_t i, std::size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; n - i >= 8; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (const std::uint64_t special = SpecialBytes(w))
        return i + static_cast<std::size_t>(std::countr_zero(special) / 8);
    }
    if (i == n) return n;
    std::uint64_t w = 0x6161616161616161ull;  // a plain filler past the end
    std::memcpy(&w, p + i, n - i);
    const std::uint64_t special = SpecialBytes(w);
    return special ? i + static_cast<std::size_t>(std::countr_zero(special) / 8) : n;
  } else {
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    return i;
  }
}

// Whether p begins with the bytes of want: inline, since keys are short and a call to memcmp
// costs more than comparing them.
bool SameBytes(const char* p, std::string_view want) {
  const char* w = want.data();
  const std::size_t n = want.size();
  auto same = [&]<typename U>(std::size_t at) {
    U a, b;
    std::memcpy(&a, p + at, sizeof(U));
    std::memcpy(&b, w + at, sizeof(U));
    return a == b;
  };
  if (n >= 8) {
    // Whole words, the last one overlapping the one before.
    for (std::size_t at = 0; at + 8 < n; at += 8)
      if (!same.operator()<std::uint64_t>(at)) return false;
    return same.operator()<std::uint64_t>(n - 8);
  }
  if (n >= 4) return same.operator()<std::uint32_t>(0) && same.operator()<std::uint32_t>(n - 4);
  for (std::size_t at = 0; at < n; ++at)
    if (p[at] != w[at]) return false;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


}  // namespace

bool JsonReader::TooManyValues() { return Fail(TooManyValuesText(maxValues_)); }

JsonReader::JsonReader(std::string_view text, const JsonLimits& limits)
    : text_(text), maxDepth_(limits.maxDepth), maxValues_(limits.maxValues ? limits.maxValues : SIZE_MAX) {
  if (text.size() > limits.maxBytes)
    Fail("JSON text too large (" + std::to_string(text.size()) + " bytes, limit " + std::to_string(limits.maxBytes) +
         ")");
}

bool JsonReader::Fail(std::string message) {
  if (error_.empty()) error_ = message.empty() ? "invalid JSON" : std::move(message);
  pos_ = text_.size();
  return false;
}

void JsonReader::SkipSpaceSlow() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++pos_;
  }
}

const char* JsonReader::TypeName() {
  switch (Peek()) {
    case Token::kObject: return "object";
    case Token::kArray: return "array";
    case Token::kString: return "string";
    case Token::kNumber: return "number";
    case Token::kTrue:
    case Token::kFalse: return "boolean";
    case Token::kNull: return "null";
    default: return "discarded";
  }
}

bool JsonReader::Open() {
  if (!Counted()) return false;
  if (++depth_ > maxDepth_) return Fail("JSON nesting deeper than " + std::to_string(maxDepth_) + " levels");
  ++pos_;
  first_.push_back(1);
  return true;
}

bool JsonReader::EnterObject() {
  if (Peek() != Token::kObject) return Fail("want an object");
  return Open();
}

bool JsonReader::EnterArray() {
  if (Peek() != Token::kArray) return Fail("want an array");
  return Open();
}

bool JsonReader::MemberStart() {
  if (!ok() || first_.empty()) return Fail("not in an object");
  SkipSpace();
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON text");
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') return Fail("want , or }");
    ++pos_;
    SkipSpace();
  }
  first_.back() = 0;
  return true;
}

bool JsonReader::NextMember(std::string_view& key, std::string_view quoted, bool& hit) {
  hit = false;
  if (!MemberStart()) return false;
  // Equal bytes are an equal key: a JSON text has one reading.
  if (quoted.size() >= 3 && text_.size() - pos_ >= quoted.size() && SameBytes(text_.data() + pos_, quoted)) {
    key = quoted.substr(1, quoted.size() - 3);
    pos_ += quoted.size();
    hit = true;
    return true;
  }
  return MemberKey(key);
}

bool JsonReader::NextMember(std::string_view& key) {
  if (!MemberStart()) return false;
  return MemberKey(key);
}

bool JsonReader::MemberKey(std::string_view& key) {
  if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("want a key");
  // A key without escapes is handed out in place.
  const std::size_t start = pos_ + 1;
  const std::size_t end = PlainRun(text_.data(), start, text_.size());
  if (end < text_.size() && text_[end] == '"') {
    key = text_.substr(start, end - start);
    pos_ = end + 1;
  } else {
    key_.clear();
    if (!StringBody(key_)) return false;
    key = key_;
  }
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != ':') return Fail("want :");
  ++pos_;
  return true;
}

bool JsonReader::NextElement() {
  if (!ok() || first_.empty()) return Fail("not in an array");
  SkipSpace();
  if (pos_ >= text_.size()) return Fail("unexpected end of JSON text");
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (text_[pos_] != ',') return Fail("want , or ]");
    ++pos_;
  }
  first_.back() = 0;
  return true;
}

bool JsonReader::ReadString(std::string& out) {
  if (Peek() != Token::kString) return Fail("want a string");
  if (!Counted()) return false;
  out.clear();
  return StringBody(out);
}

// At the opening quote; appends the decoded text, as strict as the tree parser.
bool JsonReader::StringBody(std::string& out) {
  ++pos_;
  const std::size_t n = text_.size();
  for (;;) {
    const std::size_t run = PlainRun(text_.data(), pos_, n);
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return Fail("unterminated string");
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c < 0x20) return Fail("control character in a string");
    if (c >= 0x80) {
      const std::size_t len = Utf8Length(reinterpret_cast<const unsigned char*>(text_.data()) + pos_, n - pos_);
      if (len == 0) return Fail("invalid UTF-8 in a string");
      out.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // An escape.
    if (pos_ + 1 >= n) return Fail("unterminated string");
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& v) {
          if (pos_ + 4 > n) return false;
          v = 0;
          for (int k = 0; k < 4; ++k) {
            const int d = HexDigit(text_[pos_ + k]);
            if (d < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(d);
          }
          pos_ += 4;
          return true;
        };
        std::uint32_t cp = 0;
        if (!hex4(cp)) return Fail("invalid \\u escape");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo = 0;
          if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return Fail("lone high surrogate");
          pos_ += 2;
          if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return Fail("lone high surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default: return Fail("invalid escape");
    }
  }
}

bool JsonReader::ReadNumber(Number& out) {
  if (Peek() != Token::kNumber) return Fail("want a number");
  if (!Counted()) return false;
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t p = pos_;
  const bool negative = text_[p] == '-';
  if (negative) ++p;
  auto digits = [&] {
    const std::size_t s = p;
    while (p < n && text_[p] >= '0' && text_[p] <= '9') ++p;
    return p - s;
  };
  if (p >= n) return Fail("invalid number");
  if (text_[p] == '0') {
    ++p;
  } else if (digits() == 0) {
    return Fail("invalid number");
  }
  bool isFloat = false;
  if (p < n && text_[p] == '.') {
    ++p;
    if (digits() == 0) return Fail("invalid number");
    isFloat = true;
  }
  if (p < n && (text_[p] == 'e' || text_[p] == 'E')) {
    ++p;
    if (p < n && (text_[p] == '+' || text_[p] == '-')) ++p;
    if (digits() == 0) return Fail("invalid number");
    isFloat = true;
  }
  pos_ = p;
  const char* b = text_.data() + start;
  const char* e = text_.data() + p;
  // Most numbers are small counts and times: up to 18 digits cannot overflow.
  if (!isFloat && p - start - (negative ? 1 : 0) <= 18) {
    std::uint64_t v = 0;
    for (const char* d = b + (negative ? 1 : 0); d < e; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
    if (negative) {
      out.i = -static_cast<std::int64_t>(v);
      out.kind = Number::Kind::kInteger;
    } else {
      out.u = v;
      out.kind = Number::Kind::kUnsigned;
    }
    return true;
  }
  if (!isFloat) {
    if (negative) {
      auto r = std::from_chars(b, e, out.i);
      if (r.ec == std::errc() && r.ptr == e) {
        out.kind = Number::Kind::kInteger;
        return true;
      }
    } else {
      auto r = std::from_chars(b, e, out.u);
      if (r.ec == std::errc() && r.ptr == e) {
        out.kind = Number::Kind::kUnsigned;
        return true;
      }
    }
  }
  // Integers too large for 64 bits are reals, as the tree parser has them; a real too large for
  // a double is refused.
  std::string copy(b, e);
  char* end = nullptr;
  out.d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(out.d)) return Fail("number out of range");
  out.kind = Number::Kind::kFloat;
  return true;
}

bool JsonReader::Literal(std::string_view word) {
  if (!Counted()) return false;
  if (text_.substr(pos_, word.size()) != word) return Fail("invalid literal");
  pos_ += word.size();
  return true;
}

bool JsonReader::ReadBool(bool& out) {
  const Token t = Peek();
  if (t == Token::kTrue) {
    out = true;
    return Literal("true");
  }
  if (t == Token::kFalse) {
    out = false;
    return Literal("false");
  }
  return Fail("want true or false");
}

bool JsonReader::ReadNull() {
  if (Peek() != Token::kNull) return Fail("want null");
  return Literal("null");
}

bool JsonReader::SkipValue() {
  std::string scratch;
  std::string_view key;
  Number num;
  bool flag;
  switch (Peek()) {
    case Token::kObject:
      if (!EnterObject()) return false;
      while (NextMember(key))
        if (!SkipValue()) return false;
      return ok();
    case Token::kArray:
      if (!EnterArray()) return false;
      while (NextElement())
        if (!SkipValue()) return false;
      return ok();
    case Token::kString: return ReadString(scratch);
    case Token::kNumber: return ReadNumber(num);
    case Token::kTrue:
    case Token::kFalse: return ReadBool(flag);
    case Token::kNull: return ReadNull();
    default: return Fail("want a value");
  }
}

bool JsonReader::SkipIfNext(std::string_view value) {
  const Token t = Peek();
  if ((t != Token::kObject && t != Token::kArray) || value.empty() || value[0] != text_[pos_] ||
      maxValues_ != SIZE_MAX)
    return false;
  if (text_.size() - pos_ < value.size() || std::memcmp(text_.data() + pos_, value.data(), value.size()) != 0)
    return false;
  pos_ += value.size();
  return true;
}

bool JsonReader::AtEnd() {
  if (!ok()) return false;
  SkipSpace();
  return pos_ == text_.size();
}

namespace {

// Length of the well-formed UTF-8 sequence at p, or 0; for a cut or broken sequence, *prefix
// tells how many of its bytes were fine before the fault.
std::size_t Utf8Prefix(const unsigned char* p, std::size_t avail, std::size_t& prefix) {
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

void AppendJsonString(std::string& out, std::string_view s) {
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
      const std::size_t len = Utf8Prefix(p + i, n - i, prefix);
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

}  // namespace lumarest::common
