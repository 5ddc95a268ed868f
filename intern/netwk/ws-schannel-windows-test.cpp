// The Schannel server under a wss client on loopback: the Schannel client of this build, which
// trusts the test certificate through the test root. Wine 8's Schannel takes server credentials
// but has no AcceptSecurityContext: there the pairs are checked and the hello read up to the
// certificate callback, and the handshakes are skipped.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "intern/logging/logging.h"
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

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCapture() {
    logging::UpdateSettings("debug", {"netwk"});
    logging::SetSinkForTest([this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    });
  }
  ~LogCapture() {
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
  }
};

// The form the key took is logged, the key is not.
TEST(SchannelServer, EachLoadSaysWhereItsKeyIsHeld) {
  for (const auto& [cert, key] : {std::pair{"test-only-rsa-cert.pem", "test-only-rsa-key.pem"},
                                  std::pair{"ws-server.pem", "ws-server.key"}}) {
    SCOPED_TRACE(key);
    const TlsCertificate pair{ReadTestFile(cert), ReadTestFile(key)};
    LogCapture log;
    auto st = wssock::CheckServerCertificate(pair);
    // Wine 8 imports no P-256 private key into CNG.
    const bool refused = !st.ok() && st.Message().find("the system refused the P-256 key") != std::string::npos;
    std::lock_guard lock(log.mu);
    int forms = 0;
    for (const auto& l : log.lines) {
      if (l.find("TLS key held in the") != std::string::npos || l.find("TLS key held in memory") != std::string::npos) ++forms;
      // No line of the key's base64 in any log line.
      std::istringstream body(pair.privateKeyPem);
      for (std::string b64; std::getline(body, b64);) {
        if (b64.size() > 16 && b64.find("-----") == std::string::npos) {
          EXPECT_EQ(l.find(b64.substr(0, 16)), std::string::npos) << l;
        }
      }
    }
    EXPECT_EQ(forms, refused ? 0 : 1);
  }
}

// Each load puts the key in the store under a name of this process (where the store takes it);
// releasing the credentials, failed loads included, leaves none of those names behind.
TEST(SchannelServer, ReleasedCredentialsLeaveNoKeyInTheStore) {
  auto before = wssock::OwnServerKeysForTest();
  if (!before.ok()) GTEST_SKIP() << "the key store cannot list its keys here: " << before.error().Message();
  EXPECT_TRUE(before->empty()) << (*before)[0];
  const TlsCertificate rsa = RsaPair();
  const TlsCertificate ec{ReadTestFile("ws-server.pem"), ReadTestFile("ws-server.key")};
  const TlsCertificate mismatched{rsa.certificatePem, ec.privateKeyPem};
  for (const auto* pair : {&rsa, &ec, &mismatched}) {
    (void)wssock::CheckServerCertificate(*pair);
    auto after = wssock::OwnServerKeysForTest();
    ASSERT_TRUE(after.ok()) << after.error().Message();
    EXPECT_TRUE(after->empty()) << (*after)[0];
  }
  {
    // A server holds the credentials of its last pair: one key at most.
    TrustRoot root("test-only-rsa-cert.der");
    TlsEcho echo(rsa);
    ASSERT_TRUE(echo.server);
    (void)DialTls(echo.server->Port());
    auto held = wssock::OwnServerKeysForTest();
    ASSERT_TRUE(held.ok()) << held.error().Message();
    EXPECT_LE(held->size(), 1u);
    // A replaced pair's key goes once its last handshake ends, at the latest when the server stops.
    echo.Set(ec);
    (void)DialTls(echo.server->Port());
  }
  auto after = wssock::OwnServerKeysForTest();
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_TRUE(after->empty()) << (*after)[0];
}

}  // namespace
}  // namespace lumarest::netwk
