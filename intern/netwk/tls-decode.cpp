#include "intern/netwk/tls-decode.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace lumarest::netwk {

namespace {

common::Error Invalid(std::string what) { return common::Error(std::move(what), common::ErrorKind::kInvalid); }

// Holds decoded key bytes and wipes them on the way out.
struct Wiped {
  std::string bytes;
  ~Wiped() { WipeString(bytes); }
};

// Standard base64 with line breaks and blanks between groups; padding only at the end.
bool DecodeBase64(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size() / 4 * 3 + 3);  // no copies of key bytes left behind by growth
  std::uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    if (padded) return false;
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return false;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Whatever is left must be the zero fill of the last group.
  return bits < 6 && (acc & ((1u << bits) - 1)) == 0;
}

struct PemBlock {
  std::string_view label;
  std::string_view body;
};

// The blocks of a PEM text in order; text between blocks is ignored, as the tools write it.
common::Result<std::vector<PemBlock>> PemBlocks(std::string_view pem) {
  if (pem.size() > kMaxPemBytes) return Invalid("PEM text larger than 64 KiB");
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::vector<PemBlock> blocks;
  std::size_t at = 0;
  while (true) {
    const auto b = pem.find(kBegin, at);
    if (b == std::string_view::npos) break;
    const auto labelStart = b + kBegin.size();
    const auto labelEnd = pem.find(kDashes, labelStart);
    if (labelEnd == std::string_view::npos || labelEnd - labelStart > 64) return Invalid("PEM: unterminated BEGIN line");
    const auto label = pem.substr(labelStart, labelEnd - labelStart);
    const auto bodyStart = labelEnd + kDashes.size();
    const auto e = pem.find(kEnd, bodyStart);
    if (e == std::string_view::npos) return Invalid("PEM: no END line");
    const auto endLabelEnd = pem.find(kDashes, e + kEnd.size());
    if (endLabelEnd == std::string_view::npos || pem.substr(e + kEnd.size(), endLabelEnd - e - kEnd.size()) != label)
      return Invalid("PEM: END line does not match");
    blocks.push_back({label, pem.substr(bodyStart, e - bodyStart)});
    at = endLabelEnd + kDashes.size();
  }
  if (blocks.empty()) return Invalid("PEM: no block");
  return blocks;
}

// A reader of the DER the keys use: definite lengths of at most 4 bytes, each within what is left.
class Der {
 public:
  explicit Der(std::string_view bytes) : b_(bytes) {}
  bool Empty() const { return b_.empty(); }
  std::uint8_t PeekTag() const { return b_.empty() ? 0 : static_cast<std::uint8_t>(b_[0]); }

  bool Next(std::uint8_t tag, std::string_view& content) {
    if (b_.size() < 2 || static_cast<std::uint8_t>(b_[0]) != tag) return false;
    std::size_t len = static_cast<std::uint8_t>(b_[1]);
    std::size_t head = 2;
    if (len & 0x80) {
      const std::size_t n = len & 0x7f;
      if (n == 0 || n > 4 || b_.size() < 2 + n) return false;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<std::uint8_t>(b_[2 + i]);
      head += n;
    }
    if (len > b_.size() - head) return false;
    content = b_.substr(head, len);
    b_.remove_prefix(head + len);
    return true;
  }

  // A non-negative INTEGER without its leading zeros.
  bool Unsigned(std::string_view& value) {
    if (!Next(0x02, value) || value.empty() || (static_cast<std::uint8_t>(value[0]) & 0x80)) return false;
    while (!value.empty() && value[0] == '\0') value.remove_prefix(1);
    return true;
  }

  bool SmallInt(int& v) {
    std::string_view x;
    if (!Unsigned(x) || x.size() > 2) return false;
    v = 0;
    for (char c : x) v = (v << 8) | static_cast<std::uint8_t>(c);
    return true;
  }

 private:
  std::string_view b_;
};

constexpr std::string_view kOidRsa("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", 9);
constexpr std::string_view kOidEcPublicKey("\x2a\x86\x48\xce\x3d\x02\x01", 7);
constexpr std::string_view kOidP256("\x2a\x86\x48\xce\x3d\x03\x01\x07", 8);

common::Result<RsaPrivateKey> DecodePkcs1(std::string_view der) {
  Der outer(der);
  std::string_view seq;
  if (!outer.Next(0x30, seq) || !outer.Empty()) return Invalid("RSA key: not a DER sequence");
  Der in(seq);
  int version;
  if (!in.SmallInt(version) || version != 0) return Invalid("RSA key: only two-prime keys are taken");
  RsaPrivateKey k;
  std::string* fields[] = {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv};
  for (auto* f : fields) {
    std::string_view v;
    if (!in.Unsigned(v)) return Invalid("RSA key: bad integer");
    f->assign(v);
  }
  if (!in.Empty()) return Invalid("RSA key: bytes after the key");
  const std::size_t bits = k.n.empty() ? 0 : k.n.size() * 8;
  if (bits < 2048 || bits > 8192) return Invalid("RSA key: the modulus must have 2048 to 8192 bits");
  if (k.e.empty() || k.e.size() > 4 || k.p.size() > k.n.size() || k.q.size() > k.n.size() || k.d.size() > k.n.size() ||
      k.dp.size() > k.p.size() || k.dq.size() > k.q.size() || k.qinv.size() > k.p.size())
    return Invalid("RSA key: inconsistent sizes");
  return k;
}

// RFC 5915; params, when given here, must name P-256.
common::Result<EcP256PrivateKey> DecodeSec1(std::string_view der, bool needCurve) {
  Der outer(der);
  std::string_view seq;
  if (!outer.Next(0x30, seq) || !outer.Empty()) return Invalid("EC key: not a DER sequence");
  Der in(seq);
  int version;
  std::string_view d;
  if (!in.SmallInt(version) || version != 1 || !in.Next(0x04, d)) return Invalid("EC key: bad header");
  if (d.empty() || d.size() > 32) return Invalid("EC key: only P-256 keys are taken");
  EcP256PrivateKey k;
  k.d.assign(32 - d.size(), '\0');
  k.d.append(d);
  bool curve = false;
  if (in.PeekTag() == 0xa0) {
    std::string_view params, oid;
    if (!in.Next(0xa0, params)) return Invalid("EC key: bad parameters");
    Der p(params);
    if (!p.Next(0x06, oid) || !p.Empty() || oid != kOidP256) return Invalid("EC key: only P-256 keys are taken");
    curve = true;
  }
  if (in.PeekTag() == 0xa1) {
    std::string_view wrapped, bits;
    if (!in.Next(0xa1, wrapped)) return Invalid("EC key: bad public point");
    Der p(wrapped);
    if (!p.Next(0x03, bits) || !p.Empty() || bits.size() != 66 || bits[0] != '\0' || bits[1] != '\x04')
      return Invalid("EC key: bad public point");
    k.x.assign(bits.substr(2, 32));
    k.y.assign(bits.substr(34, 32));
  }
  if (!in.Empty()) return Invalid("EC key: bytes after the key");
  if (needCurve && !curve) return Invalid("EC key: no curve named");
  if (std::all_of(k.d.begin(), k.d.end(), [](char c) { return c == '\0'; })) return Invalid("EC key: zero scalar");
  return k;
}

common::Result<TlsPrivateKey> DecodePkcs8(std::string_view der) {
  Der outer(der);
  std::string_view seq;
  if (!outer.Next(0x30, seq) || !outer.Empty()) return Invalid("private key: not a DER sequence");
  Der in(seq);
  int version;
  std::string_view alg, key, oid;
  if (!in.SmallInt(version) || version > 1 || !in.Next(0x30, alg) || !in.Next(0x04, key))
    return Invalid("private key: bad PKCS#8 header");
  // Attributes and the public key of version 2 are not needed.
  std::string_view skip;
  if (in.PeekTag() == 0xa0) in.Next(0xa0, skip);
  if (in.PeekTag() == 0x81 || in.PeekTag() == 0xa1) in.Next(in.PeekTag(), skip);
  if (!in.Empty()) return Invalid("private key: bytes after the key");
  Der a(alg);
  if (!a.Next(0x06, oid)) return Invalid("private key: bad algorithm");
  TlsPrivateKey out;
  if (oid == kOidRsa) {
    std::string_view null;
    if (!a.Empty() && (!a.Next(0x05, null) || !null.empty() || !a.Empty())) return Invalid("private key: bad RSA parameters");
    auto rsa = DecodePkcs1(key);
    if (!rsa.ok()) return rsa.error();
    out.rsa = std::move(*rsa);
    return out;
  }
  if (oid == kOidEcPublicKey) {
    std::string_view curve;
    if (!a.Next(0x06, curve) || !a.Empty() || curve != kOidP256) return Invalid("private key: only P-256 keys are taken");
    auto ec = DecodeSec1(key, false);
    if (!ec.ok()) return ec.error();
    out.ec = std::move(*ec);
    return out;
  }
  return Invalid("private key: algorithm not supported (RSA and P-256 are)");
}

}  // namespace

common::Result<std::vector<std::string>> DecodePemCertificates(std::string_view pem) {
  auto blocks = PemBlocks(pem);
  if (!blocks.ok()) return blocks.error();
  std::vector<std::string> certs;
  for (const auto& b : *blocks) {
    if (b.label != "CERTIFICATE") continue;
    std::string der;
    std::string_view seq;
    if (!DecodeBase64(b.body, der)) return Invalid("certificate: bad base64");
    Der check(der);
    if (!check.Next(0x30, seq) || !check.Empty()) return Invalid("certificate: not a DER sequence");
    certs.push_back(std::move(der));
  }
  if (certs.empty()) return Invalid("certificate: no CERTIFICATE block");
  return certs;
}

common::Result<TlsPrivateKey> DecodePemPrivateKey(std::string_view pem) {
  auto blocks = PemBlocks(pem);
  if (!blocks.ok()) return blocks.error();
  for (const auto& b : *blocks) {
    if (b.label == "EC PARAMETERS") continue;  // written before the key by some tools
    if (b.label == "ENCRYPTED PRIVATE KEY" || b.body.find("ENCRYPTED") != std::string_view::npos)
      return Invalid("private key: encrypted keys are not taken");
    Wiped der;
    if (!DecodeBase64(b.body, der.bytes)) return Invalid("private key: bad base64");
    if (b.label == "PRIVATE KEY") return DecodePkcs8(der.bytes);
    if (b.label == "RSA PRIVATE KEY") {
      auto rsa = DecodePkcs1(der.bytes);
      if (!rsa.ok()) return rsa.error();
      return TlsPrivateKey{.rsa = std::move(*rsa)};
    }
    if (b.label == "EC PRIVATE KEY") {
      auto ec = DecodeSec1(der.bytes, true);
      if (!ec.ok()) return ec.error();
      return TlsPrivateKey{.ec = std::move(*ec)};
    }
    return Invalid("private key: unexpected PEM block");
  }
  return Invalid("private key: no key block");
}

common::Result<std::optional<std::string>> ClientHelloServerName(std::string_view bytes) {
  constexpr std::size_t kMaxRecordBody = 16384;
  if (bytes.size() < 5) return std::optional<std::string>();
  const auto* u = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (u[0] != 22 || u[1] != 3) return Invalid("not a TLS handshake");
  const std::size_t recordLen = (std::size_t{u[3]} << 8) | u[4];
  if (recordLen < 4 || recordLen > kMaxRecordBody) return Invalid("TLS record of a bad size");
  if (bytes.size() < 5 + recordLen) return std::optional<std::string>();
  std::string_view r = bytes.substr(5, recordLen);
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(r[i]); };
  if (byte(0) != 1) return Invalid("not a ClientHello");
  const std::size_t helloLen = (std::size_t{byte(1)} << 16) | (std::size_t{byte(2)} << 8) | byte(3);
  // A hello over several records: the system reads it, without a name for the certificate.
  if (helloLen > r.size() - 4) return std::optional<std::string>(std::string());
  std::string_view h = r.substr(4, helloLen);
  // Takes n bytes, or a field whose length is the next lenBytes bytes.
  auto take = [&](std::size_t n, std::string_view& out) {
    if (h.size() < n) return false;
    out = h.substr(0, n);
    h.remove_prefix(n);
    return true;
  };
  auto field = [&](std::size_t lenBytes, std::string_view& out) {
    std::string_view l;
    if (!take(lenBytes, l)) return false;
    std::size_t n = 0;
    for (char c : l) n = (n << 8) | static_cast<std::uint8_t>(c);
    return take(n, out);
  };
  std::string_view skip, sessionId, exts;
  if (!take(2 + 32, skip) || !field(1, sessionId) || sessionId.size() > 32 || !field(2, skip) || !field(1, skip))
    return Invalid("ClientHello: truncated");
  if (h.empty()) return std::optional<std::string>(std::string());
  if (!field(2, exts) || !h.empty()) return Invalid("ClientHello: bad extensions");
  h = exts;
  while (!h.empty()) {
    std::string_view type, data;
    if (!take(2, type) || !field(2, data)) return Invalid("ClientHello: bad extension");
    if (type != std::string_view("\0\0", 2)) continue;
    h = data;
    std::string_view list;
    if (!field(2, list) || !h.empty()) return Invalid("ClientHello: bad server name");
    h = list;
    while (!h.empty()) {
      std::string_view kind, name;
      if (!take(1, kind) || !field(2, name)) return Invalid("ClientHello: bad server name");
      if (kind[0] != '\0') continue;
      const bool hostName = !name.empty() && name.size() <= 253 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
      });
      return std::optional<std::string>(hostName ? std::string(name) : std::string());
    }
    break;
  }
  return std::optional<std::string>(std::string());
}

void WipeString(std::string& s) {
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

RsaPrivateKey::~RsaPrivateKey() {
  for (auto* f : {&n, &e, &d, &p, &q, &dp, &dq, &qinv}) WipeString(*f);
}

EcP256PrivateKey::~EcP256PrivateKey() { WipeString(d); }

}  // namespace lumarest::netwk
