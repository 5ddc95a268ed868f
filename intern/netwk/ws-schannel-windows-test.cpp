// The Schannel server under a wss client on loopback: the Schannel client of this build, which
// trusts the test certificate through the test root. Wine 8's Schannel takes server credentials
// but has no AcceptSecurityContext: there the pairs are checked and the hello read up to the
// certificate callback, and the handshakes are skipped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "intern/netwk/http-client.h"
#include "intern/netwk/ws-schannel-windows.h"
#include "intern/netwk/ws.h"

namespace lumarest::netwk {
namespace {

using namespace std::chrono_literals;

std::string ReadTestFile(const std::string& name) {
  std::string dir = LUMAREST_NETWK_TESTDATA;
  if (!dir.empty() && dir.front() == '/') dir = "Z:" + dir;
  std::ifstream in(dir + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

struct TrustRoot {
  explicit TrustRoot(const std::string& derFile) { SetTrustedRootForTest(ReadTestFile(derFile)); }
  ~TrustRoot() { SetTrustedRootForTest(""); }
};

// Echoes every message; the certificate callback hands out whatever pair the test sets.
struct TlsEcho {
  std::mutex mu;
  TlsCertificate pair;
  std::vector<std::string> names;
  std::unique_ptr<WsServer> server;

  explicit TlsEcho(TlsCertificate p) : pair(std::move(p)) {
    WsServerOptions o{.path = "/t", .headerTimeout = 5000ms};
    o.certificate = [this](std::string_view name) -> common::Result<TlsCertificate> {
      std::lock_guard lock(mu);
      names.emplace_back(name);
      return pair;
    };
    auto s = StartWsServer(o, [](const WsServerRequest&, std::unique_ptr<WsConnection> conn) {
      while (true) {
        auto m = conn->Read();
        if (!m.ok()) return;
        auto st = m->type == WsMessageType::kText ? conn->WriteText(m->data) : conn->WriteBinary(m->data);
        if (!st.ok()) return;
      }
    });
    EXPECT_TRUE(s.ok()) << s.error().Message();
    if (s.ok()) server = std::move(*s);
  }
  void Set(TlsCertificate p) {
    std::lock_guard lock(mu);
    pair = std::move(p);
  }
};

common::Result<std::unique_ptr<WsConnection>> DialTls(int port, const std::string& host = "ws.test.invalid") {
  WsDialOptions o{.url = "wss://" + host + ":" + std::to_string(port) + "/t", .dialTimeout = 10s};
  o.dial = [port](const std::string&, const std::string&) -> common::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1:" + std::to_string(port)};
  };
  return DialWebSocket(o);
}

TlsCertificate RsaPair(const std::string& keyFile = "test-only-rsa-key.pem") {
  return {ReadTestFile("test-only-rsa-cert.pem"), ReadTestFile(keyFile)};
}

bool NoServerSide() {
  auto st = wssock::CheckServerCertificate(RsaPair());
  return !st.ok() && st.Message() == "schannel: this system has no TLS server side";
}

void ExpectEcho(WsConnection& conn) {
  ASSERT_TRUE(conn.WriteText("hello").ok());
  auto m = conn.Read();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, "hello");
  // Several TLS records each way.
  const std::string big = std::string("\0\x01\xff", 3) + std::string(70000, 'z');
  ASSERT_TRUE(conn.WriteBinary(big).ok());
  m = conn.Read();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->type, WsMessageType::kBinary);
  EXPECT_EQ(m->data, big);
}

TEST(SchannelServer, EchoesOverTlsWithTheClientsServerName) {
  struct Case {
    const char* cert;
    const char* key;
    const char* root;
  } cases[] = {
      {"test-only-rsa-cert.pem", "test-only-rsa-key.pem", "test-only-rsa-cert.der"},
      {"test-only-rsa-cert.pem", "test-only-rsa-key-pkcs1.pem", "test-only-rsa-cert.der"},
      {"ws-server.pem", "ws-server.key", "ws-ca.der"},
      {"ws-server.pem", "test-only-ec-key-sec1.pem", "ws-ca.der"},
  };
  const bool missing = NoServerSide();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    TrustRoot root(k.root);
    const TlsCertificate pair{ReadTestFile(k.cert), ReadTestFile(k.key)};
    auto check = wssock::CheckServerCertificate(pair);
    // Wine 8 imports no P-256 private key into CNG (NTE_INVALID_PARAMETER).
    if (missing && !check.ok() && check.Message().find("the system refused the P-256 key") != std::string::npos) continue;
    EXPECT_TRUE(check.ok() || missing) << check.Message();
    TlsEcho echo(pair);
    ASSERT_TRUE(echo.server);
    const int port = echo.server->Port();
    if (missing) {
      // The name was read from the hello before the system's part began.
      EXPECT_FALSE(DialTls(port).ok());
      std::lock_guard lock(echo.mu);
      EXPECT_EQ(echo.names, std::vector<std::string>{"ws.test.invalid"});
      continue;
    }
    auto c = DialTls(port);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ExpectEcho(**c);
    // A second connection at the same time, on the same credentials.
    auto d = DialTls(port);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    ExpectEcho(**d);
    (*c)->Close();
    (*d)->Close();
    std::lock_guard lock(echo.mu);
    EXPECT_EQ(echo.names, (std::vector<std::string>{"ws.test.invalid", "ws.test.invalid"}));
  }
  if (missing) GTEST_SKIP() << "this system's Schannel has no TLS server side";
}

TEST(SchannelServer, BadPairsFailTheHandshakeAndServingGoesOn) {
  const auto good = RsaPair();
  const std::string ecKey = ReadTestFile("ws-server.key");
  struct Case {
    const char* name;
    TlsCertificate pair;
    const char* error;  // part of CheckServerCertificate's error
  } cases[] = {
      {"garbage key", {good.certificatePem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}, "private key"},
      {"no key block", {good.certificatePem, "nothing here"}, "PEM: no block"},
      {"key of another certificate", {good.certificatePem, ecKey}, "not P-256"},
      {"no certificate", {"", good.privateKeyPem}, "PEM: no block"},
      {"certificate that is not DER", {"-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n", good.privateKeyPem},
       "certificate"},
  };
  TrustRoot root("test-only-rsa-cert.der");
  TlsEcho echo(good);
  ASSERT_TRUE(echo.server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = wssock::CheckServerCertificate(c.pair);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.Message().find(c.error), std::string::npos) << st.Message();
    // Nothing of the key in the text.
    EXPECT_EQ(st.Message().find("MII"), std::string::npos);
    echo.Set(c.pair);
    EXPECT_FALSE(DialTls(echo.server->Port()).ok());
  }
  echo.Set(good);
  if (NoServerSide()) GTEST_SKIP() << "this system's Schannel has no TLS server side";
  auto ok = DialTls(echo.server->Port());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ExpectEcho(**ok);
}

TEST(SchannelServer, PlainClientsAndWrongNamesGetNoConnection) {
  TrustRoot root("test-only-rsa-cert.der");
  TlsEcho echo(RsaPair());
  ASSERT_TRUE(echo.server);
  const int port = echo.server->Port();
  WsDialOptions plain{.url = "ws://127.0.0.1:" + std::to_string(port) + "/t", .dialTimeout = 5s};
  plain.dial = [port](const std::string&, const std::string&) -> common::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1:" + std::to_string(port)};
  };
  EXPECT_FALSE(DialWebSocket(plain).ok());
  // The client refuses a certificate without its name; the server asked for that name.
  EXPECT_FALSE(DialTls(port, "other.test.invalid").ok());
  std::lock_guard lock(echo.mu);
  EXPECT_EQ(echo.names, std::vector<std::string>{"other.test.invalid"});
}

}  // namespace
}  // namespace lumarest::netwk
