#include "intern/netwk/ws-frame.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>

namespace lumarest::netwk {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits the head into lines ending in CRLF and parses the fields after the first line.
common::Result<std::string_view> SplitHead(std::string_view head, Headers& fields) {
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n")
    return common::Error("malformed head: no end", common::ErrorKind::kInvalid);
  head.remove_suffix(2);
  std::string_view first;
  bool isFirst = true;
  while (!head.empty()) {
    auto eol = head.find("\r\n");
    if (eol == std::string_view::npos) return common::Error("malformed head: bare line end", common::ErrorKind::kInvalid);
    auto line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos ||
        line.find('\0') != std::string_view::npos)
      return common::Error("malformed head: bare line end", common::ErrorKind::kInvalid);
    if (isFirst) {
      first = line;
      isFirst = false;
      continue;
    }
    if (line.empty()) return common::Error("malformed head: empty field line", common::ErrorKind::kInvalid);
    if (line.front() == ' ' || line.front() == '\t')
      return common::Error("malformed head: folded field", common::ErrorKind::kInvalid);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return common::Error("malformed head: field without a name", common::ErrorKind::kInvalid);
    auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar))
      return common::Error("malformed head: bad field name", common::ErrorKind::kInvalid);
    fields.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
  if (first.empty()) return common::Error("malformed head: empty first line", common::ErrorKind::kInvalid);
  return first;
}

bool DecodeBase64Length16(std::string_view s) {
  // A key is 16 bytes: 22 characters of the alphabet and "==".
  if (s.size() != 24 || s.substr(22) != "==") return false;
  for (char c : s.substr(0, 22))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  // The last character before the padding carries 4 bits; its low 4 must be zero.
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  return (kAlphabet.find(s[21]) & 0x0f) == 0;
}

}  // namespace

common::Result<UrlParts> SplitWsUrl(std::string_view url) {
  std::string lowered(url.substr(0, 6));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string asHttp;
  if (lowered.rfind("wss://", 0) == 0) asHttp = "https://" + std::string(url.substr(6));
  else if (lowered.rfind("ws://", 0) == 0) asHttp = "http://" + std::string(url.substr(5));
  else return common::Error("unsupported websocket URL scheme", common::ErrorKind::kInvalid);
  auto parts = SplitUrl(asHttp);
  if (!parts) return parts.error();
  if (parts->host.empty()) return common::Error("no host in websocket URL", common::ErrorKind::kInvalid);
  parts->scheme = parts->scheme == "https" ? "wss" : "ws";
  return parts;
}

std::string WsHostField(const UrlParts& u) {
  const bool defaultPort = (u.scheme == "wss" && u.port == "443") || (u.scheme == "ws" && u.port == "80");
  const std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return defaultPort ? host : host + ":" + u.port;
}

std::string Sha1(std::string_view bytes) {
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(bytes);
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back('\0');
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>((bits >> (i * 8)) & 0xff));
  for (std::size_t off = 0; off < msg.size(); off += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + off + i * 4);
      w[i] = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
      e = d, d = c, c = Rotl(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::string out(20, '\0');
  for (int i = 0; i < 20; ++i) out[i] = static_cast<char>((h[i / 4] >> (24 - 8 * (i % 4))) & 0xff);
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string WsAcceptKey(std::string_view clientKey) {
  std::string in(clientKey);
  in += kAcceptGuid;
  return Base64Encode(Sha1(in));
}

std::string NewWsKey() {
  std::random_device rd;
  std::string raw(16, '\0');
  for (auto& c : raw) c = static_cast<char>(rd() & 0xff);
  return Base64Encode(raw);
}

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return false;
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string HttpHead::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

bool HttpHead::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& f) { return EqualFold(f.first, name); });
}

bool HttpHead::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : headers) {
    if (!EqualFold(k, name)) continue;
    std::string_view rest = v;
    while (true) {
      auto comma = rest.find(',');
      if (EqualFold(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

common::Result<std::size_t> FindHeadEnd(std::string_view bytes, std::size_t maxBytes) {
  auto end = bytes.substr(0, std::min(bytes.size(), maxBytes)).find("\r\n\r\n");
  if (end != std::string_view::npos) return end + 4;
  if (bytes.size() >= maxBytes) return common::Error("request header too large", common::ErrorKind::kInvalid);
  return std::size_t{0};
}

common::Result<HttpHead> ParseRequestHead(std::string_view text) {
  HttpHead head;
  auto first = SplitHead(text, head.headers);
  if (!first) return first.error();
  std::string_view line = *first;
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return common::Error("malformed request line", common::ErrorKind::kInvalid);
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  auto version = line.substr(sp2 + 1);
  if (head.method.empty() || !std::all_of(head.method.begin(), head.method.end(), IsTokenChar) || head.target.empty() ||
      (version != "HTTP/1.1" && version != "HTTP/1.0"))
    return common::Error("malformed request line", common::ErrorKind::kInvalid);
  return head;
}

common::Result<HttpHead> ParseResponseHead(std::string_view text) {
  HttpHead head;
  auto first = SplitHead(text, head.headers);
  if (!first) return first.error();
  std::string_view line = *first;
  if (line.size() < 12 || (line.substr(0, 9) != "HTTP/1.1 " && line.substr(0, 9) != "HTTP/1.0 ") ||
      !std::all_of(line.begin() + 9, line.begin() + 12, [](char c) { return c >= '0' && c <= '9'; }) ||
      (line.size() > 12 && line[12] != ' '))
    return common::Error("malformed status line", common::ErrorKind::kInvalid);
  head.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  return head;
}

WsUpgradeVerdict CheckWsUpgradeRequest(const HttpHead& r) {
  WsUpgradeVerdict v;
  auto refuse = [&](int status, std::string why) {
    v.refusal = WsUpgradeRefusal{status, std::move(why)};
    return v;
  };
  if (r.method != "GET") return refuse(400, "not a GET");
  if (!r.HasToken("Upgrade", "websocket")) return refuse(400, "not a websocket upgrade");
  if (!r.HasToken("Connection", "upgrade")) return refuse(400, "no connection upgrade");
  if (r.Header("Host").empty()) return refuse(400, "no host");
  if (r.Header("Sec-WebSocket-Version") != "13") return refuse(426, "unsupported version");
  auto key = r.Header("Sec-WebSocket-Key");
  if (!DecodeBase64Length16(key)) return refuse(400, "bad key");
  v.key = key;
  return v;
}

std::optional<std::pair<int, std::string>> DecideWsUpgrade(const WsServerOptions& options, const HttpHead& head,
                                                           WsServerRequest& request, std::string& key) {
  request.path = head.target.substr(0, head.target.find('?'));
  request.origin = head.Header("Origin");
  request.headers = head.headers;
  if (request.path != options.path) return std::pair<int, std::string>{404, "not found"};
  auto verdict = CheckWsUpgradeRequest(head);
  if (verdict.refusal) return std::pair<int, std::string>{verdict.refusal->status, verdict.refusal->reason};
  if (options.checkOrigin && !options.checkOrigin(request.origin)) return std::pair<int, std::string>{403, "forbidden"};
  if (options.admit) {
    auto answer = options.admit(request);
    if (answer.first != 0) return answer;
  }
  key = verdict.key;
  return std::nullopt;
}

common::Status CheckWsUpgradeResponse(const HttpHead& r, std::string_view key) {
  if (r.status == 401 || r.status == 403)
    return common::Error("unexpected status " + std::to_string(r.status), common::ErrorKind::kDenied);
  if (r.status != 101) return common::Error("unexpected status " + std::to_string(r.status));
  if (!r.HasToken("Upgrade", "websocket") || !r.HasToken("Connection", "upgrade"))
    return common::Error("bad upgrade response: no websocket upgrade");
  if (r.Header("Sec-WebSocket-Accept") != WsAcceptKey(key)) return common::Error("bad upgrade response: wrong accept key");
  if (r.Has("Sec-WebSocket-Extensions") || r.Has("Sec-WebSocket-Protocol"))
    return common::Error("bad upgrade response: an extension or subprotocol was not asked for");
  return {};
}

std::string WsUpgradeRequestText(std::string_view hostField, std::string_view target, std::string_view key,
                                 const Headers& extra) {
  std::string out;
  out.append("GET ").append(target).append(" HTTP/1.1\r\nHost: ").append(hostField);
  out.append("\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ").append(key);
  out.append("\r\nSec-WebSocket-Version: 13\r\n");
  for (const auto& [k, v] : extra) {
    // Fields the handshake owns, and a name or value that would split the head, are left out.
    if (EqualFold(k, "Host") || EqualFold(k, "Upgrade") || EqualFold(k, "Connection") || EqualFold(k, "Origin") ||
        EqualFold(std::string_view(k).substr(0, 14), "Sec-WebSocket-"))
      continue;
    if (k.empty() || !std::all_of(k.begin(), k.end(), IsTokenChar) || v.find_first_of("\r\n") != std::string::npos)
      continue;
    out.append(k).append(": ").append(v).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

std::string WsUpgradeResponseText(std::string_view key) {
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  out.append(WsAcceptKey(key)).append("\r\n\r\n");
  return out;
}

std::string HttpRefusalText(int status, std::string_view body) {
  const char* reason = "Error";
  switch (status) {
    case 400: reason = "Bad Request"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 426: reason = "Upgrade Required"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 503: reason = "Service Unavailable"; break;
    default: break;
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (status == 426) out += "Sec-WebSocket-Version: 13\r\n";
  out += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

WsHeaderDecode DecodeWsFrameHeader(std::string_view b, bool expectMasked, std::uint64_t maxPayload) {
  WsHeaderDecode out;
  auto fail = [&](int code, const char* what) {
    out.error = WsWireError{code, what};
    return out;
  };
  if (b.size() < 2) return out;
  const auto b0 = static_cast<std::uint8_t>(b[0]);
  const auto b1 = static_cast<std::uint8_t>(b[1]);
  WsFrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0f;
  h.masked = (b1 & 0x80) != 0;
  if (b0 & 0x70) return fail(kWsCloseProtocol, "reserved bits set");
  const bool control = h.opcode >= 8;
  if (h.opcode > kWsOpBinary && !(h.opcode >= kWsOpClose && h.opcode <= kWsOpPong)) return fail(kWsCloseProtocol, "unknown opcode");
  if (h.masked != expectMasked) return fail(kWsCloseProtocol, expectMasked ? "unmasked frame" : "masked frame");
  std::uint64_t len = b1 & 0x7f;
  std::size_t pos = 2;
  if (control && (!h.fin || len > 125)) return fail(kWsCloseProtocol, "bad control frame");
  if (len == 126) {
    if (b.size() < 4) return out;
    len = (std::uint64_t(std::uint8_t(b[2])) << 8) | std::uint8_t(b[3]);
    pos = 4;
    if (len < 126) return fail(kWsCloseProtocol, "length not in its shortest form");
  } else if (len == 127) {
    if (b.size() < 10) return out;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | std::uint8_t(b[2 + i]);
    pos = 10;
    if (len >> 63) return fail(kWsCloseProtocol, "length out of range");
    if (len <= 0xffff) return fail(kWsCloseProtocol, "length not in its shortest form");
  }
  if (h.masked) {
    if (b.size() < pos + 4) return out;
    for (int i = 0; i < 4; ++i) h.mask[i] = std::uint8_t(b[pos + i]);
    pos += 4;
  }
  if (!control && len > maxPayload) return fail(kWsCloseTooBig, "message too big");
  h.length = len;
  h.headerSize = pos;
  out.header = h;
  return out;
}

void ApplyWsMask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::size_t offset) {
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(data[i] ^ mask[(offset + i) & 3]);
}

std::string EncodeWsFrame(std::uint8_t opcode, std::string_view payload,
                          const std::optional<std::array<std::uint8_t, 4>>& mask) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | (opcode & 0x0f)));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (i * 8)) & 0xff));
  }
  if (mask) out.append(reinterpret_cast<const char*>(mask->data()), 4);
  const std::size_t start = out.size();
  out.append(payload);
  if (mask) ApplyWsMask(out.data() + start, payload.size(), *mask);
  return out;
}

bool IsValidWsCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::string WsClosePayload(int code, std::string_view reason) {
  if (code == kWsCloseNone) return {};
  std::string out;
  out.push_back(static_cast<char>((code >> 8) & 0xff));
  out.push_back(static_cast<char>(code & 0xff));
  std::size_t n = std::min<std::size_t>(reason.size(), 123);
  while (n > 0 && n < reason.size() && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  out.append(reason.substr(0, n));
  return out;
}

WsReceiver::Step WsReceiver::Next() {
  Step step;
  if (failed_) {
    step.error = failed_;
    return step;
  }
  auto fail = [&](int code, std::string what) {
    failed_ = WsWireError{code, std::move(what)};
    step.error = failed_;
    return step;
  };
  while (true) {
    const std::string_view avail = std::string_view(buffer_).substr(pos_);
    const std::uint64_t budget = inMessage_ ? limit_ - std::min(limit_, message_.size()) : limit_;
    auto dec = DecodeWsFrameHeader(avail, expectMasked_, budget);
    if (dec.error) return fail(dec.error->closeCode, dec.error->what);
    if (!dec.header) return step;
    const auto& h = *dec.header;
    if (avail.size() - h.headerSize < h.length) return step;
    std::string payload(avail.substr(h.headerSize, h.length));
    if (h.masked) ApplyWsMask(payload.data(), payload.size(), h.mask);
    pos_ += h.headerSize + h.length;
    // Keep the buffer from growing with consumed bytes.
    if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }

    switch (h.opcode) {
      case kWsOpPing:
      case kWsOpPong:
        step.event = Event{.kind = h.opcode == kWsOpPing ? Event::kPing : Event::kPong, .payload = std::move(payload)};
        return step;
      case kWsOpClose: {
        Event e{.kind = Event::kClose};
        if (payload.size() == 1) return fail(kWsCloseProtocol, "bad close frame");
        if (payload.size() >= 2) {
          e.closeCode = (std::uint8_t(payload[0]) << 8) | std::uint8_t(payload[1]);
          if (!IsValidWsCloseCode(e.closeCode)) return fail(kWsCloseProtocol, "bad close code");
          e.closeReason = payload.substr(2);
          if (!IsValidUtf8(e.closeReason)) return fail(kWsCloseBadData, "close reason is not UTF-8");
        } else {
          e.closeCode = 1005;  // a close frame without a code
        }
        step.event = std::move(e);
        return step;
      }
      case kWsOpContinuation:
        if (!inMessage_) return fail(kWsCloseProtocol, "continuation without a message");
        message_ += payload;
        break;
      default:  // text or binary
        if (inMessage_) return fail(kWsCloseProtocol, "new message inside a fragmented one");
        inMessage_ = true;
        messageType_ = h.opcode == kWsOpText ? WsMessageType::kText : WsMessageType::kBinary;
        message_ = std::move(payload);
        break;
    }
    if (!h.fin) continue;
    break;
  }
  inMessage_ = false;
  if (messageType_ == WsMessageType::kText && !IsValidUtf8(message_)) return fail(kWsCloseBadData, "text is not UTF-8");
  step.event = Event{.kind = Event::kMessage, .message = WsMessage{messageType_, std::move(message_)}};
  message_.clear();
  return step;
}

}  // namespace lumarest::netwk
