#include "intern/netwk/tls-decode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "intern/netwk/ws-frame.h"

namespace lumarest::netwk {
namespace {

std::string ReadTestFile(const std::string& name) {
  std::string dir = LUMAREST_NETWK_TESTDATA;
#ifdef _WIN32
  if (!dir.empty() && dir.front() == '/') dir = "Z:" + dir;
#endif
  std::ifstream in(dir + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string Pem(const std::string& label, std::string_view der) {
  return "-----BEGIN " + label + "-----\n" + Base64Encode(der) + "\n-----END " + label + "-----\n";
}

// DER with a short or long length as needed.
std::string Tlv(std::uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 128) {
    out.push_back(static_cast<char>(content.size()));
  } else {
    out.push_back('\x82');
    out.push_back(static_cast<char>(content.size() >> 8));
    out.push_back(static_cast<char>(content.size() & 0xff));
  }
  return out.append(content);
}

const std::string kP256 = Tlv(0x06, Unhex("2a8648ce3d030107"));
const std::string kScalar = std::string(31, '\x11') + "\x22";

std::string Sec1(const std::string& curve, const std::string& extra = "") {
  return Tlv(0x30, Tlv(0x02, "\x01") + Tlv(0x04, kScalar) + Tlv(0xa0, curve) + extra);
}

TEST(TlsDecode, RsaKeysInBothFormsAgree) {
  auto pkcs8 = DecodePemPrivateKey(ReadTestFile("test-only-rsa-key.pem"));
  auto pkcs1 = DecodePemPrivateKey(ReadTestFile("test-only-rsa-key-pkcs1.pem"));
  ASSERT_TRUE(pkcs8.ok()) << pkcs8.error().Message();
  ASSERT_TRUE(pkcs1.ok()) << pkcs1.error().Message();
  ASSERT_TRUE(pkcs8->rsa && pkcs1->rsa);
  EXPECT_FALSE(pkcs8->ec);
  const auto& a = *pkcs8->rsa;
  const auto& b = *pkcs1->rsa;
  EXPECT_EQ(a.n.size(), 256u);
  EXPECT_EQ(Hex(a.n.substr(0, 16)), "d50326792c960decb2260f2ec625dae9");
  EXPECT_EQ(Hex(a.e), "010001");
  // The leading zero of the DER integer is gone.
  EXPECT_EQ(Hex(a.q.substr(0, 4)), "d7850ea7");
  for (auto f : {&RsaPrivateKey::n, &RsaPrivateKey::e, &RsaPrivateKey::d, &RsaPrivateKey::p, &RsaPrivateKey::q,
                 &RsaPrivateKey::dp, &RsaPrivateKey::dq, &RsaPrivateKey::qinv}) {
    EXPECT_EQ(a.*f, b.*f);
    EXPECT_FALSE((a.*f).empty());
  }
}

TEST(TlsDecode, EcKeysInBothFormsAgreeWithTheCertificate) {
  // The public point of ws-server.pem.
  const std::string point =
      "85b9908aacfe2ac2003b542c33015510d1184c4bc279ff0532a2c6ea86927bf0"
      "3473fe02b5c1405da0083b4814736943304650f5bae500d4470f3f11b3483037";
  auto pkcs8 = DecodePemPrivateKey(ReadTestFile("ws-server.key"));
  auto sec1 = DecodePemPrivateKey(ReadTestFile("test-only-ec-key-sec1.pem"));
  ASSERT_TRUE(pkcs8.ok()) << pkcs8.error().Message();
  ASSERT_TRUE(sec1.ok()) << sec1.error().Message();
  ASSERT_TRUE(pkcs8->ec && sec1->ec);
  EXPECT_EQ(Hex(pkcs8->ec->x + pkcs8->ec->y), point);
  EXPECT_EQ(pkcs8->ec->d, sec1->ec->d);
  EXPECT_EQ(sec1->ec->x + sec1->ec->y, pkcs8->ec->x + pkcs8->ec->y);
  EXPECT_EQ(pkcs8->ec->d.size(), 32u);

  // A SEC1 key without its public point, after the curve block some tools write first.
  auto bare = DecodePemPrivateKey(Pem("EC PARAMETERS", kP256) + Pem("EC PRIVATE KEY", Sec1(kP256)));
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_EQ(bare->ec->d, kScalar);
  EXPECT_TRUE(bare->ec->x.empty());
}

TEST(TlsDecode, RefusesWhatItCannotUse) {
  const std::string rsaPem = ReadTestFile("test-only-rsa-key.pem");
  const std::string ed25519 = Unhex("302e020100300506032b657004220420") + std::string(32, '\x05');
  const std::string p384 = Tlv(0x06, Unhex("2b81040022"));
  std::string bigPem = rsaPem;
  bigPem.insert(bigPem.find('\n') + 1, std::string(kMaxPemBytes, ' '));
  std::string truncated = rsaPem;
  truncated.erase(truncated.find("-----END") - 40, 20);
  struct Case {
    const char* name;
    std::string pem;
    const char* error;
  } cases[] = {
      {"no PEM block", "just text", "PEM: no block"},
      {"no END line", "-----BEGIN PRIVATE KEY-----\nAAAA\n", "PEM: no END line"},
      {"END of another label", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n", "does not match"},
      {"larger than 64 KiB", bigPem, "larger than 64 KiB"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\nAA*A\n-----END PRIVATE KEY-----\n", "bad base64"},
      {"bytes cut out", truncated, "private key"},
      {"encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n", "encrypted"},
      {"legacy encryption", "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "encrypted"},
      {"a certificate only", ReadTestFile("ws-server.pem"), "unexpected PEM block"},
      {"Ed25519", Pem("PRIVATE KEY", ed25519), "algorithm not supported"},
      {"P-384", Pem("EC PRIVATE KEY", Sec1(p384)), "only P-256"},
      {"SEC1 without a curve", Pem("EC PRIVATE KEY", Tlv(0x30, Tlv(0x02, "\x01") + Tlv(0x04, kScalar))), "no curve"},
      {"bytes after the EC key", Pem("EC PRIVATE KEY", Sec1(kP256, Tlv(0x05, ""))), "bytes after the key"},
      {"bytes after the sequence", Pem("EC PRIVATE KEY", Sec1(kP256) + std::string(1, '\0')), "not a DER sequence"},
      {"length past the end", Pem("EC PRIVATE KEY", Unhex("3084ffffffff020101")), "not a DER sequence"},
      {"indefinite length", Pem("EC PRIVATE KEY", Unhex("30800201010401000000")), "not a DER sequence"},
      {"zero scalar",
       Pem("EC PRIVATE KEY", Tlv(0x30, Tlv(0x02, "\x01") + Tlv(0x04, std::string(32, '\0')) + Tlv(0xa0, kP256))),
       "zero scalar"},
      {"small RSA", Pem("RSA PRIVATE KEY", Tlv(0x30, Tlv(0x02, std::string(1, '\0')) + [] {
                      std::string ints;
                      ints += Tlv(0x02, std::string(1, '\x40') + std::string(127, '\x01'));  // 1024-bit n
                      for (int i = 0; i < 7; ++i) ints += Tlv(0x02, "\x03");
                      return ints;
                    }())),
       "2048 to 8192 bits"},
      {"multi-prime RSA", Pem("RSA PRIVATE KEY", Tlv(0x30, Tlv(0x02, "\x01"))), "only two-prime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = DecodePemPrivateKey(c.pem);
    ASSERT_FALSE(k.ok());
    EXPECT_TRUE(k.error().Is(common::ErrorKind::kInvalid));
    EXPECT_NE(k.error().Message().find(c.error), std::string::npos) << k.error().Message();
  }
}

TEST(TlsDecode, Certificates) {
  auto one = DecodePemCertificates(ReadTestFile("ws-server.pem"));
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0][0], '\x30');
  // A chain in order, with a key block between that is skipped.
  auto chain = DecodePemCertificates(ReadTestFile("test-only-rsa-cert.pem") + ReadTestFile("ws-server.key") +
                                     ReadTestFile("ws-ca.pem"));
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ((*chain)[0], ReadTestFile("test-only-rsa-cert.der"));
  EXPECT_EQ((*chain)[1], ReadTestFile("ws-ca.der"));
  EXPECT_FALSE(DecodePemCertificates(ReadTestFile("ws-server.key")).ok());
  EXPECT_FALSE(DecodePemCertificates(Pem("CERTIFICATE", "\x30\x05\x00")).ok());
}

// A ClientHello record with the given extensions block ("" for none at all).
std::string Hello(const std::string& extensions, bool withExtensions = true) {
  std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + std::string("\x00", 1) + std::string("\x00\x02\x13\x01", 4) +
         std::string("\x01\x00", 2);
  if (withExtensions) {
    body.push_back(static_cast<char>(extensions.size() >> 8));
    body.push_back(static_cast<char>(extensions.size() & 0xff));
    body += extensions;
  }
  std::string hs = std::string("\x01\x00", 2);
  hs.push_back(static_cast<char>(body.size() >> 8));
  hs.push_back(static_cast<char>(body.size() & 0xff));
  hs += body;
  std::string rec = std::string("\x16\x03\x01", 3);
  rec.push_back(static_cast<char>(hs.size() >> 8));
  rec.push_back(static_cast<char>(hs.size() & 0xff));
  return rec + hs;
}

std::string Ext(std::uint16_t type, const std::string& data) {
  std::string out;
  out.push_back(static_cast<char>(type >> 8));
  out.push_back(static_cast<char>(type & 0xff));
  out.push_back(static_cast<char>(data.size() >> 8));
  out.push_back(static_cast<char>(data.size() & 0xff));
  return out + data;
}

std::string Sni(const std::string& name) {
  std::string entry = std::string("\x00", 1);
  entry.push_back(static_cast<char>(name.size() >> 8));
  entry.push_back(static_cast<char>(name.size() & 0xff));
  entry += name;
  std::string list;
  list.push_back(static_cast<char>(entry.size() >> 8));
  list.push_back(static_cast<char>(entry.size() & 0xff));
  return Ext(0, list + entry);
}

TEST(TlsDecode, ClientHelloServerName) {
  const std::string withName = Hello(Ext(10, "\x00\x02\x00\x17") + Sni("ws.test.invalid") + Ext(16, "\x00\x09\x08http/1.1"));
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> want;  // nullopt: more bytes wanted
    bool invalid;
  } cases[] = {
      {"name after another extension", withName, "ws.test.invalid", false},
      {"then application bytes", withName + "\x17\x03\x03", "ws.test.invalid", false},
      {"half a record", withName.substr(0, withName.size() / 2), std::nullopt, false},
      {"only the header's start", withName.substr(0, 3), std::nullopt, false},
      {"no server name", Hello(Ext(10, "\x00\x02\x00\x17")), "", false},
      {"no extensions at all", Hello("", false), "", false},
      {"a name that is no host name", Hello(Sni("a b")), "", false},
      {"plain HTTP", "GET / HTTP/1.1\r\n\r\n", std::nullopt, true},
      {"not a hello", std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), std::nullopt, true},
      {"a record over 16 KiB", std::string("\x16\x03\x01\x40\x01", 5), std::nullopt, true},
      {"extension past its block", Hello(std::string("\x00\x00\x00\x09", 4)), std::nullopt, true},
      {"name past its list", Hello(Ext(0, std::string("\x00\x04\x00\x00\x09" "ab", 7))), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ClientHelloServerName(c.bytes);
    if (c.invalid) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(common::ErrorKind::kInvalid));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // One as a TLS library sends it.
  auto real = ClientHelloServerName(ReadTestFile("client-hello-openssl.bin"));
  ASSERT_TRUE(real.ok()) << real.error().Message();
  EXPECT_EQ(*real, std::optional<std::string>("ws.test.invalid"));
  // A hello longer than its record goes on in the next one: no name, the system reads the rest.
  std::string split = withName;
  split[8] = static_cast<char>(split[8] + 1);
  auto got = ClientHelloServerName(split);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, std::optional<std::string>(""));
}

}  // namespace
}  // namespace lumarest::netwk
