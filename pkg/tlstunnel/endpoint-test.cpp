// The endpoint on 127.0.0.1 (plain ws, so that it runs on both platforms; TLS where the
// platform serves it), driven by raw WebSocket clients and by legs, with the manual clock.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "intern/netwk/http-server-test-support.h"
#include "intern/crypto/crypto.h"
#include "pkg/tlstunnel/internal.h"
#include "pkg/tlstunnel/test-support.h"

namespace lumarest::tlstunnel {
namespace {

using namespace testing;

const std::string kNode = "node-a";

// One HTTP request over a raw socket; what came back before the server closed (or 5 s passed).
std::string RawExchange(int port, const std::string& request) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
  using Sock = SOCKET;
  auto closeSock = [](Sock s) { ::closesocket(s); };
#else
  using Sock = int;
  auto closeSock = [](Sock s) { ::close(s); };
#endif
  Sock s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closeSock(s);
    return "<connect failed>";
  }
  ::send(s, request.data(), static_cast<int>(request.size()), 0);
  std::string got;
  char buf[4096];
  for (;;) {
    // Waiting in select rather than a receive time-out, as the netwk tests do (Wine's socket
    // server is happier with it).
    fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    timeval tv{5, 0};
    if (::select(static_cast<int>(s) + 1, &r, nullptr, nullptr, &tv) != 1) break;
    const auto n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // An upgrade answer stays open: the head is all we want.
    if (got.find("\r\n\r\n") != std::string::npos && got.rfind("HTTP/1.1 101", 0) == 0) break;
  }
  closeSock(s);
  return got;
}

std::string UpgradeRequest(int port, const std::string& path, const std::string& extra) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

// A WebSocket client that records the control frames it sees.
struct RawClient {
  std::unique_ptr<netwk::WsConnection> ws;
  std::shared_ptr<std::atomic<int>> pings = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> pongs = std::make_shared<std::atomic<int>>(0);

  static common::Result<RawClient> Dial(int port, const std::string& path = "/t") {
    RawClient c;
    netwk::WsDialOptions o;
    o.url = "ws://127.0.0.1:" + std::to_string(port) + path;
    o.dial = Loopback(port);
    o.readLimit = 1 << 20;
    o.onControl = [pings = c.pings, pongs = c.pongs](netwk::WsControl kind, std::string_view) {
      (kind == netwk::WsControl::kPing ? *pings : *pongs) += 1;
    };
    auto ws = netwk::DialWebSocket(o);
    if (!ws.ok()) return ws.error();
    c.ws = std::move(*ws);
    return c;
  }
};

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { host->Register(kNode); }
  void TearDown() override { Stop(); }

  void Start(ServerConfig c = {}) {
    c.proxy = host;
    c.clock = clock;
    c.log = log.Func();
    c.logDebug = debug.Func();
    c.addr = "127.0.0.1:0";
    if (c.certFile.empty()) c.plainWsForTest = true;
    server = std::make_unique<Server>(c);
    auto st = server->Listen();
    ASSERT_TRUE(st.ok()) << st.Message();
    serving = std::async(std::launch::async, [this] { return server->Serve(stop.get_token()); });
    ASSERT_TRUE(log.WaitFor("tls endpoint: listening on 127.0.0.1:" + std::to_string(server->Port())));
  }
  void Stop() {
    if (!serving.valid()) return;
    stop.request_stop();
    auto st = serving.get();
    EXPECT_TRUE(st.ok()) << st.Message();
  }
  int Port() const { return server->Port(); }

  // A client past the hello with the answer read.
  RawClient Admitted(const std::string& hello = "{\"node\":\"node-a\",\"token\":\"t\"}\n") {
    auto c = RawClient::Dial(Port());
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return {};
    EXPECT_TRUE(c->ws->WriteText(hello).ok());
    auto reply = c->ws->Read();
    EXPECT_TRUE(reply.ok() && reply->data == "ok") << (reply.ok() ? reply->data : reply.error().Message());
    return std::move(*c);
  }

  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  LogSink log, debug;
  std::stop_source stop;
  std::unique_ptr<Server> server;
  std::future<common::Status> serving;
};

TEST_F(EndpointTest, AdmitsARegisteredNodeAndCarriesBothWays) {
  Start();
  auto c = Admitted();
  ASSERT_TRUE(c.ws);
  ASSERT_TRUE(WaitUntil([&] { return host->Attached(kNode) != nullptr; }));
  EXPECT_EQ(host->Attached(kNode)->Mode(), connproxy::StreamMode::kFollowInbound);
  EXPECT_EQ(log.Count(": node node-a connected"), 1) << log.All();

  ASSERT_TRUE(c.ws->WriteBinary("datagram-in").ok());
  ASSERT_TRUE(WaitUntil([&] { return host->Deliveries().size() == 1; }));
  EXPECT_EQ(host->Deliveries()[0].data, "datagram-in");
  const std::string out = "datagram-out";
  host->Attached(kNode)->Stream()->Send(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  for (;;) {
    auto m = c.ws->Read();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    if (m->type != netwk::WsMessageType::kBinary) continue;
    EXPECT_EQ(m->data, "datagram-out");
    break;
  }
  EXPECT_EQ(*c.pings, 1) << "one traced ping, none after";

  c.ws->Close(netwk::kWsCloseNone, {});
  ASSERT_TRUE(log.WaitFor("node node-a closed: ")) << log.All();
  EXPECT_EQ(log.Count("(rx 11 B, tx 12 B, drops 0)"), 1) << log.All();
  ASSERT_TRUE(WaitUntil([&] { return host->Attached(kNode) == nullptr; }));
}

TEST_F(EndpointTest, RefusesBadHellosAndUnknownNodes) {
  Start();
  struct Case {
    std::string hello;
    std::string reply;  // empty: closed without one
    std::string logLine;
  } cases[] = {
      {"{\"node\":\"node-b\",\"token\":\"t\"}\n", "unknown node", "refused node node-b (unknown node)"},
      {"not json", "", "no auth"},
      {"{\"node\":\"\"}", "", "no auth"},
      {"{\"token\":\"t\"}", "", "no auth"},
      {"{\"node\":[\"node-a\"]}", "", "no auth"},
  };
  int noAuth = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hello);
    auto client = RawClient::Dial(Port());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_TRUE(client->ws->WriteText(c.hello).ok());
    auto first = client->ws->Read();
    if (c.reply.empty()) {
      EXPECT_FALSE(first.ok()) << first->data;
      ASSERT_TRUE(debug.WaitFor(c.logLine, ++noAuth)) << debug.All();
    } else {
      ASSERT_TRUE(first.ok()) << first.error().Message();
      EXPECT_EQ(first->data, c.reply);
      EXPECT_FALSE(client->ws->Read().ok()) << "closed after the refusal";
      EXPECT_TRUE(log.WaitFor(c.logLine)) << log.All();
    }
  }
  EXPECT_EQ(host->Attaches(), 0);
}

TEST_F(EndpointTest, OnRelayHostsALegMustProveItHoldsItsNodesKey) {
  auto nodeKeys = crypto::GenerateKeyPair(), relayKeys = crypto::GenerateKeyPair(), otherKeys = crypto::GenerateKeyPair();
  ASSERT_TRUE(nodeKeys.ok() && relayKeys.ok() && otherKeys.ok());
  ServerConfig cfg;
  cfg.privateKey = [k = relayKeys->PrivateKey] { return k; };
  cfg.peerPublicKey = [k = nodeKeys->PublicKey](const std::string& guid) -> std::optional<std::string> {
    if (guid == kNode) return k;
    return std::nullopt;
  };
  Start(cfg);
  auto helloWith = [&](const std::string& privateKey) {
    auto proof = MakeLegProof(privateKey, relayKeys->PublicKey, kNode, clock->Now());
    EXPECT_TRUE(proof.ok());
    return detail::EncodeHello({kNode, "", *proof});
  };
  auto real = Admitted(helloWith(nodeKeys->PrivateKey));
  ASSERT_TRUE(real.ws);
  ASSERT_TRUE(WaitUntil([&] { return host->Attached(kNode) != nullptr; }));
  const auto live = host->Attached(kNode);
  // Without a proof, with another key's, or with the real node's proof replayed: refused, and
  // the live leg stays where it is.
  const std::string replayed = helloWith(nodeKeys->PrivateKey);
  auto first = Admitted(replayed);
  ASSERT_TRUE(first.ws);
  ASSERT_TRUE(WaitUntil([&] { return host->Attaches() == 2; }));
  const auto current = host->Attached(kNode);
  for (const std::string& hello : {detail::EncodeHello({kNode, "", std::nullopt}), helloWith(otherKeys->PrivateKey), replayed}) {
    SCOPED_TRACE(hello);
    auto c = RawClient::Dial(Port());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_TRUE(c->ws->WriteText(hello).ok());
    auto reply = c->ws->Read();
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->data, "unknown node");
    EXPECT_FALSE(c->ws->Read().ok());
  }
  EXPECT_EQ(host->Attaches(), 2);
  EXPECT_EQ(host->Attached(kNode), current);
  EXPECT_TRUE(log.WaitFor("refused node node-a (no proof)")) << log.All();
  // The real node reconnecting with a fresh proof replaces its stale leg.
  auto again = Admitted(helloWith(nodeKeys->PrivateKey));
  ASSERT_TRUE(again.ws);
  ASSERT_TRUE(WaitUntil([&] { return host->Attaches() == 3; }));
  EXPECT_NE(host->Attached(kNode), live);
  EXPECT_NE(host->Attached(kNode), current);
  EXPECT_EQ(log.All().find(nodeKeys->PrivateKey), std::string::npos);
}

TEST_F(EndpointTest, UnknownNodesAreLoggedOnceAMinutePerSender) {
  Start();
  auto knock = [&] {
    auto client = RawClient::Dial(Port());
    ASSERT_TRUE(client.ok()) << client.error().Message();
    ASSERT_TRUE(client->ws->WriteText("{\"node\":\"node-b\"}").ok());
    auto first = client->ws->Read();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->data, "unknown node");
    EXPECT_FALSE(client->ws->Read().ok());
  };
  knock();
  ASSERT_TRUE(log.WaitFor("refused node node-b (unknown node)"));
  for (int i = 0; i < 5; ++i) knock();
  clock->Advance(61s);
  knock();
  ASSERT_TRUE(log.WaitFor("refused node node-b (unknown node) (5 similar lines held back)")) << log.All();
  EXPECT_EQ(log.Count("refused node node-b"), 2);
}

TEST_F(EndpointTest, OneSenderBeforeTlsCannotStarveAnother) {
  ServerConfig cfg;
  // Long enough that only the per-sender cap can make room within the test.
  cfg.handshakeTimeout = 30s;
  Start(cfg);
  std::vector<std::unique_ptr<netwk::testing::RawConn>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<netwk::testing::RawConn>(Port(), "127.0.0.2"));
    ASSERT_TRUE(silent.back()->Connected());
  }
  int refused = 0;
  for (auto& c : silent) {
    bool closed = false;
    if (c->ReadUntilClose(200ms, &closed).empty() && closed) ++refused;
  }
  EXPECT_EQ(refused, 12);
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto c = Admitted();
    ASSERT_TRUE(c.ws);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST_F(EndpointTest, HandshakeDeadlineIsNotExtendedByTrickledBytes) {
  ServerConfig cfg;
  cfg.handshakeTimeout = 300ms;
  Start(cfg);
  netwk::testing::RawConn slow(Port(), "127.0.0.2");
  const std::string head = "GET /t HTTP/1.1\r\nHost: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.TrickleUntilClosed(head, 50ms, 3s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST_F(EndpointTest, HelloMustComeWithin10s) {
  Start();
  auto c = RawClient::Dial(Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(WaitUntil([&] { return clock->PendingTimers() == 1; }));
  clock->Advance(9s);
  EXPECT_EQ(debug.Count("no auth"), 0);
  clock->Advance(1s);
  EXPECT_FALSE(c->ws->Read().ok());
  EXPECT_TRUE(debug.WaitFor("no auth"));
}

TEST_F(EndpointTest, BusyPastMaxTunnelsCountingHellos) {
  ServerConfig cfg;
  cfg.maxHellosPerSource = -1;
  Start(cfg);
  std::vector<RawClient> clients;
  // Half admitted, half still before their hello: all count.
  for (int i = 0; i < 64; ++i) {
    if (i % 2 == 0) {
      clients.push_back(Admitted());
    } else {
      auto c = RawClient::Dial(Port());
      ASSERT_TRUE(c.ok()) << i << ": " << c.error().Message();
      clients.push_back(std::move(*c));
    }
  }
  auto refused = RawClient::Dial(Port());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "unexpected status 503");
  EXPECT_NE(RawExchange(Port(), UpgradeRequest(Port(), "/t", "")).find("\r\n\r\nbusy"), std::string::npos);

  clients[1].ws->Close(netwk::kWsCloseNone, {});
  std::optional<RawClient> again;
  ASSERT_TRUE(WaitUntil([&] {
    auto c = RawClient::Dial(Port());
    if (c.ok()) again = std::move(*c);
    return again.has_value();
  }));
}

TEST_F(EndpointTest, OpenHellosPerSourceAreCapped) {
  Start();
  std::vector<RawClient> waiting;
  for (int i = 0; i < 8; ++i) {
    auto c = RawClient::Dial(Port());
    ASSERT_TRUE(c.ok()) << c.error().Message();
    waiting.push_back(std::move(*c));
  }
  auto ninth = RawClient::Dial(Port());
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().Message(), "unexpected status 503");
  // One finishes its hello: room again.
  ASSERT_TRUE(waiting[0].ws->WriteText("{\"node\":\"node-a\"}").ok());
  auto reply = waiting[0].ws->Read();
  ASSERT_TRUE(reply.ok() && reply->data == "ok");
  auto next = RawClient::Dial(Port());
  EXPECT_TRUE(next.ok()) << next.error().Message();
}

TEST_F(EndpointTest, PathsOriginsAndPlainRequests) {
#ifdef _WIN32
  // Under Wine a run of refused requests to the Windows ws server now and then stalls the
  // socket server (wineserver asserts in complete_async_poll); the admission code is shared.
  GTEST_SKIP() << "refusal exchanges stall under Wine";
#endif
  Start();
  for (std::string path : {"/t/", "/x", "/"}) {
    SCOPED_TRACE(path);
    auto c = RawClient::Dial(Port(), path);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "unexpected status 404");
  }
  const std::string host = "127.0.0.1:" + std::to_string(Port());
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {UpgradeRequest(Port(), "/t", "Origin: https://evil.example\r\n"), "HTTP/1.1 403"},
      {UpgradeRequest(Port(), "/t", "Origin: https://" + host + ".evil\r\n"), "HTTP/1.1 403"},
      {UpgradeRequest(Port(), "/t", "Origin: null\r\n"), "HTTP/1.1 403"},
      {UpgradeRequest(Port(), "/t", "Origin: HTTPS://127.0.0.1:" + std::to_string(Port()) + "\r\n"), "HTTP/1.1 101"},
      {UpgradeRequest(Port(), "/t", ""), "HTTP/1.1 101"},
      {"GET /t HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(RawExchange(Port(), c.request).rfind(c.status, 0), 0u);
  }

}

TEST_F(EndpointTest, ClientPingsKeepItOpenAndSilenceEndsIt) {
  Start();
  auto c = Admitted();
  ASSERT_TRUE(c.ws);
  std::atomic<bool> ended{false};
  std::jthread reader([&] {
    while (c.ws->Read().ok()) {
    }
    ended = true;
  });
  ASSERT_TRUE(debug.WaitFor("keep-alive traced")) << debug.All();
  // Past the hello's 10 s deadline, which the traced pong can beat: the clock moves only then.
  ASSERT_TRUE(WaitUntil([&] { return host->Attached(kNode) != nullptr; }));
  // Each ping within 60 s of the one before it (even if the endpoint notes one late).
  for (int i = 1; i <= 4; ++i) {
    clock->Advance(29s);
    ASSERT_TRUE(c.ws->Ping({}).ok());
    ASSERT_TRUE(WaitUntil([&] { return *c.pongs == i; }));
  }
  EXPECT_FALSE(ended.load());
  EXPECT_NE(host->Attached(kNode), nullptr) << "open 116 s on pings alone";
  clock->Advance(61s);
  ASSERT_TRUE(WaitUntil([&] { return ended.load(); }));
  ASSERT_TRUE(log.WaitFor("closed: read: i/o timeout")) << log.All();
}

TEST_F(EndpointTest, ReadLimitIs65536Bytes) {
  Start();
  auto c = Admitted();
  ASSERT_TRUE(c.ws);
  ASSERT_TRUE(c.ws->WriteBinary(std::string(65536, 'x')).ok());
  ASSERT_TRUE(WaitUntil([&] { return host->Deliveries().size() == 1; }));
  (void)c.ws->WriteBinary(std::string(65537, 'y'));
  ASSERT_TRUE(log.WaitFor("node node-a closed: message too big")) << log.All();
  EXPECT_EQ(host->Deliveries().size(), 1u);
}

TEST_F(EndpointTest, LegThroughTheEndpoint) {
  Start();
  auto legHost = std::make_shared<FakeHost>();
  legHost->Register("relay-guid");
  ClientConfig lc;
  lc.url = "ws://127.0.0.1:" + std::to_string(Port()) + "/t";
  lc.nodeID = kNode;
  lc.peerGUID = "relay-guid";
  lc.proxy = legHost;
  lc.force = true;
  lc.clock = clock;
  LogSink legLog;
  lc.log = legLog.Func();
  Client leg(lc);
  std::jthread run([&](std::stop_token st) { leg.Run(st); });
  ASSERT_TRUE(WaitUntil([&] { return leg.Connected() && legHost->Attached("relay-guid") && host->Attached(kNode); }))
      << legLog.All() << log.All();
  const std::string d = "wg-datagram";
  legHost->Attached("relay-guid")->Stream()->Send(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
  ASSERT_TRUE(WaitUntil([&] { return host->Deliveries().size() == 1; }));
  host->Attached(kNode)->Stream()->Send(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
  ASSERT_TRUE(WaitUntil([&] { return legHost->Deliveries().size() == 1; }));
  run.request_stop();
  run.join();
  ASSERT_TRUE(log.WaitFor("node node-a closed")) << log.All();
}

TEST_F(EndpointTest, StopEndsEveryTunnel) {
  Start();
  auto c = Admitted();
  ASSERT_TRUE(c.ws);
  ASSERT_TRUE(WaitUntil([&] { return host->Attached(kNode) != nullptr; }));
  Stop();
  EXPECT_FALSE(c.ws->Read().ok());
  EXPECT_EQ(host->Attached(kNode), nullptr);
  EXPECT_EQ(log.Count("node node-a closed"), 1) << log.All();
}

// Certificates: files in a folder of the test's own.
class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("tlstunnel-cert-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path(const std::string& name) const { return (dir / name).string(); }
  // Writes the file and dates it t seconds after a fixed base.
  void Write(const std::string& name, const std::string& text, int t) {
    {
      std::ofstream out(Path(name), std::ios::binary | std::ios::trunc);
      out << text;
    }
    std::filesystem::last_write_time(Path(name), base + std::chrono::seconds(t));
  }
  std::filesystem::path dir;
  const std::filesystem::file_time_type base = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
};

std::string Pem(const std::string& label, const std::string& base64) {
  return "-----BEGIN " + label + "-----\n" + base64 + "\n-----END " + label + "-----\n";
}
// Shapes only: a DER sequence each.
const std::string kCertA = Pem("CERTIFICATE", "MAMCAQE=");
const std::string kCertB = Pem("CERTIFICATE", "MAMCAQI=");
const std::string kKeyA = Pem("PRIVATE KEY", "MAMCAQM=");
const std::string kKeyB = Pem("EC PRIVATE KEY", "MAMCAQQ=");

TEST_F(CertTest, ReloadsNewerFilesAtMostOnceAMinuteAndKeepsTheLastGoodOne) {
  auto clock = std::make_shared<common::ManualClock>();
  Write("cert.pem", kCertA, 0);
  Write("key.pem", kKeyA, 0);
  detail::CertCache cache(Path("cert.pem"), Path("key.pem"), clock);
  auto first = cache.Get();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->certificatePem, kCertA);

  struct Step {
    const char* what;
    std::string file, text;
    int fileTime;
    std::chrono::seconds wait;
    std::string cert, key;
  } steps[] = {
      {"a new certificate within the minute is not looked at", "cert.pem", kCertB, 10, 59s, kCertA, kKeyA},
      {"and is used once the minute has passed", "", "", 0, 1s, kCertB, kKeyA},
      {"a broken certificate is never used", "cert.pem", "-----BEGIN CERTIFICATE-----\n!!\n", 20, 60s, kCertB, kKeyA},
      {"a good one again", "cert.pem", kCertB, 30, 60s, kCertB, kKeyA},
      {"a new key alone, beside an older certificate", "key.pem", kKeyB, 40, 60s, kCertB, kKeyB},
      {"an encrypted key is refused", "key.pem", Pem("ENCRYPTED PRIVATE KEY", "MAMCAQU="), 50, 60s, kCertB, kKeyB},
      {"a vanished file keeps the last good pair", "", "", 0, 60s, kCertB, kKeyB},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (std::string(s.what).find("vanished") != std::string::npos) std::filesystem::remove(Path("cert.pem"));
    if (!s.file.empty()) Write(s.file, s.text, s.fileTime);
    clock->Advance(s.wait);
    auto got = cache.Get();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->certificatePem, s.cert);
    EXPECT_EQ(got->privateKeyPem, s.key);
  }
}

TEST_F(CertTest, UnusableCertificateFailsListenAndServe) {
  Write("cert.pem", kCertA, 0);
  Write("key.pem", "not a key", 0);
  auto host = std::make_shared<FakeHost>();
  for (auto [cert, key] : {std::pair{Path("missing.pem"), Path("key.pem")}, std::pair{Path("cert.pem"), Path("key.pem")}}) {
    ServerConfig c;
    c.addr = "127.0.0.1:0";
    c.certFile = cert;
    c.keyFile = key;
    c.proxy = host;
    Server s(c);
    auto st = s.Listen();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.Message().find("not a key"), std::string::npos) << "no key text in errors";
    std::stop_source stop;
    auto served = s.Serve(stop.get_token());
    EXPECT_EQ(served.Message(), st.Message());
  }
}

#ifndef _WIN32
std::string TestData(const std::string& name) { return std::string(LUMAREST_NETWK_TESTDATA) + "/" + name; }

TEST_F(EndpointTest, LegsOverTls) {
  ::setenv("SSL_CERT_FILE", TestData("ws-ca.pem").c_str(), 1);
  ServerConfig cfg;
  cfg.certFile = TestData("ws-server.pem");
  cfg.keyFile = TestData("ws-server.key");
  Start(cfg);
  for (std::string token : {"hub-token", ""}) {
    SCOPED_TRACE(token);
    auto legHost = std::make_shared<FakeHost>();
    legHost->Register("relay-guid");
    ClientConfig lc;
    lc.url = "wss://ws.test.invalid:" + std::to_string(Port()) + "/t";
    lc.nodeID = kNode;
    lc.token = token;
    lc.peerGUID = "relay-guid";
    lc.proxy = legHost;
    lc.force = true;
    lc.clock = clock;
    lc.netDial = Loopback(Port());
    LogSink legLog;
    lc.log = legLog.Func();
    Client leg(lc);
    std::jthread run([&](std::stop_token st) { leg.Run(st); });
    ASSERT_TRUE(WaitUntil([&] { return leg.Connected() && host->Attached(kNode) != nullptr; })) << legLog.All();
    const std::string d = "wg-datagram-over-tls";
    host->Attached(kNode)->Stream()->Send(std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()));
    ASSERT_TRUE(WaitUntil([&] { return legHost->Deliveries().size() == 1; }));
    EXPECT_EQ(legHost->Deliveries()[0].data, d);
    run.request_stop();
    run.join();
    ASSERT_TRUE(WaitUntil([&] { return host->Attached(kNode) == nullptr; }));
  }
  // Someone else's name on the certificate: no handshake.
  auto wrong = netwk::DialWebSocket({.url = "wss://other.test.invalid:" + std::to_string(Port()) + "/t",
                                     .dial = Loopback(Port())});
  EXPECT_FALSE(wrong.ok());
  ::unsetenv("SSL_CERT_FILE");
}
#endif

}  // namespace
}  // namespace lumarest::tlstunnel
