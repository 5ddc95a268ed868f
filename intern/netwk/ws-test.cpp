#include "intern/netwk/ws.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>

#include "intern/netwk/ws-socket.h"
#ifdef _WIN32
#include "intern/platform/platform.h"
#endif

namespace lumarest::netwk {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
using RawSocket = SOCKET;
void CloseRaw(RawSocket s) { ::closesocket(s); }
bool WaitReadable(RawSocket s, int ms) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(s, &r);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::select(0, &r, nullptr, nullptr, &tv) == 1;
}
constexpr int kNoSignal = 0;
const bool kWinsock = [] {
  WSADATA d;
  return WSAStartup(MAKEWORD(2, 2), &d) == 0;
}();
#else
using RawSocket = int;
void CloseRaw(RawSocket s) { ::close(s); }
bool WaitReadable(RawSocket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The pairs of client and server the tests run against: this platform's own, and on Linux the
// socket-and-frame code of the Windows build against the Beast one both ways.
struct Impl {
  const char* name;
  std::function<common::Result<std::unique_ptr<WsConnection>>(const WsDialOptions&)> dial;
  std::function<common::Result<std::unique_ptr<WsServer>>(const WsServerOptions&, WsHandler)> serve;
  bool tls;
};
const Impl* current = nullptr;

common::Result<std::unique_ptr<WsConnection>> DialWs(const WsDialOptions& o) { return current->dial(o); }
common::Result<std::unique_ptr<WsServer>> Serve(const WsServerOptions& o, WsHandler h) {
  return current->serve(o, std::move(h));
}

class WebSocket : public ::testing::TestWithParam<Impl> {
 protected:
  void SetUp() override { current = &GetParam(); }
};

std::string ReadTestFile(const std::string& name) {
  std::ifstream in(std::string(LUMAREST_NETWK_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every dial goes to the loopback server, whatever the URL's host.
WsDialFunc Loopback(int port) {
  return [port](const std::string&, const std::string&) -> common::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1:" + std::to_string(port)};
  };
}

// A server that echoes every message and records what it saw; each connection's last read
// error and peer close code are kept for the test to look at.
struct EchoServer {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<WsServerRequest> requests;
  std::vector<std::string> names;  // SNI names the certificate callback was asked for
  std::optional<common::Error> lastError;
  int lastCloseCode = -1;
  std::string lastCloseReason;
  std::vector<std::pair<WsControl, std::string>> controls;
  std::unique_ptr<WsServer> server;

  explicit EchoServer(WsServerOptions options = {}, bool tls = false) {
    if (tls) {
      options.certificate = [this](std::string_view name) -> common::Result<TlsCertificate> {
        std::lock_guard lock(mu);
        names.emplace_back(name);
        return TlsCertificate{ReadTestFile("ws-server.pem"), ReadTestFile("ws-server.key")};
      };
      options.alpn = {"http/1.1"};
    }
    options.onControl = [this](WsControl kind, std::string_view payload) {
      std::lock_guard lock(mu);
      controls.emplace_back(kind, std::string(payload));
    };
    auto s = Serve(options, [this](const WsServerRequest& req, std::unique_ptr<WsConnection> conn) {
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
      }
      while (true) {
        auto m = conn->Read();
        if (!m.ok()) {
          std::lock_guard lock(mu);
          lastError = m.error();
          lastCloseCode = conn->CloseCode();
          lastCloseReason = conn->CloseReason();
          cv.notify_all();
          return;
        }
        if (m->data == "close-4000") {
          conn->Close(4000, "bye");
          continue;
        }
        auto st = m->type == WsMessageType::kText ? conn->WriteText(m->data) : conn->WriteBinary(m->data);
        if (!st.ok()) return;
      }
    });
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server = std::move(*s);
  }

  // Waits for the handler to see its connection end.
  bool WaitEnded() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return lastError.has_value(); });
  }
};

common::Result<std::unique_ptr<WsConnection>> Dial(const std::string& url, int port, WsDialOptions o = {}) {
  o.url = url;
  o.dial = Loopback(port);
  o.dialTimeout = 5s;
  return DialWs(o);
}

std::string Url(int port, const std::string& path = "/", const std::string& scheme = "ws") {
  return scheme + "://127.0.0.1:" + std::to_string(port) + path;
}

// Raw TCP for what no well-behaved client sends.
struct RawClient {
  RawSocket fd;
  explicit RawClient(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), static_cast<int>(sizeof a)), 0);
  }
  ~RawClient() { CloseRaw(fd); }
  void Send(const std::string& s) {
    EXPECT_EQ(static_cast<long long>(::send(fd, s.data(), static_cast<int>(s.size()), kNoSignal)),
              static_cast<long long>(s.size()));
  }
  // Everything until the peer closes (or 10 s pass: then "timeout").
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    while (true) {
      if (!WaitReadable(fd, 10000)) return out + "timeout";
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

std::string UpgradeRequest(const std::string& path, const std::string& extra = "") {
  return "GET " + path +
         " HTTP/1.1\r\nHost: relay\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

TEST_P(WebSocket, EchoOverPlainAndTls) {
#ifndef _WIN32
  ::setenv("SSL_CERT_FILE", (std::string(LUMAREST_NETWK_TESTDATA) + "/ws-ca.pem").c_str(), 1);
#endif
  for (bool tls : {false, true}) {
    if (tls && !GetParam().tls) continue;
    SCOPED_TRACE(tls ? "wss" : "ws");
    EchoServer echo(WsServerOptions{.path = "/t"}, tls);
    const int port = echo.server->Port();
    std::vector<std::pair<WsControl, std::string>> controls;
    std::mutex cmu;
    WsDialOptions o{.headers = {{"Authorization", "Bearer x"}, {"User-Agent", "lumarest-test"}, {"Origin", "https://a"}}};
    o.onControl = [&](WsControl kind, std::string_view payload) {
      std::lock_guard lock(cmu);
      controls.emplace_back(kind, std::string(payload));
    };
    const std::string url = tls ? "wss://ws.test.invalid:" + std::to_string(port) + "/t" : Url(port, "/t");
    auto c = Dial(url, port, o);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto& conn = **c;
    EXPECT_EQ(conn.RemoteAddress(), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(conn.WriteText("hello").ok());
    auto m = conn.Read();
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->type, WsMessageType::kText);
    EXPECT_EQ(m->data, "hello");
    const std::string binary = std::string("\0\x01\xff", 3) + std::string(200000, 'q');
    ASSERT_TRUE(conn.WriteBinary(binary).ok());
    m = conn.Read();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->type, WsMessageType::kBinary);
    EXPECT_EQ(m->data, binary);
    // A pong comes back before the next echo, and the server saw the ping.
    ASSERT_TRUE(conn.Ping("hi").ok());
    ASSERT_TRUE(conn.WriteText("after").ok());
    ASSERT_TRUE(conn.Read().ok());
    {
      std::lock_guard lock(cmu);
      EXPECT_EQ(controls, (std::vector<std::pair<WsControl, std::string>>{{WsControl::kPong, "hi"}}));
    }
    conn.Close(kWsCloseGoingAway, "done");
    ASSERT_TRUE(echo.WaitEnded());
    std::lock_guard lock(echo.mu);
    EXPECT_TRUE(echo.lastError->Is(common::ErrorKind::kClosed)) << echo.lastError->Message();
    EXPECT_EQ(echo.lastCloseCode, kWsCloseGoingAway);
    EXPECT_EQ(echo.lastCloseReason, "done");
    EXPECT_EQ(echo.controls, (std::vector<std::pair<WsControl, std::string>>{{WsControl::kPing, "hi"}}));
    ASSERT_EQ(echo.requests.size(), 1u);
    const auto& req = echo.requests[0];
    EXPECT_EQ(req.path, "/t");
    EXPECT_EQ(req.origin, "");  // never sent, even when asked
    auto header = [&](const std::string& name) {
      for (const auto& [k, v] : req.headers)
        if (SameName(k, name)) return v;
      return std::string("-");
    };
    EXPECT_EQ(header("Authorization"), "Bearer x");
    EXPECT_EQ(header("User-Agent"), "lumarest-test");
    EXPECT_EQ(header("Sec-WebSocket-Extensions"), "-");
    if (tls) {
      EXPECT_EQ(echo.names, std::vector<std::string>{"ws.test.invalid"});
    }
  }
}

#ifndef _WIN32
// A batch is as many messages as it holds, in order; a batch read takes at most what it has
// room for. More than the reader keeps ahead, so that it has to pause and go on.
TEST_P(WebSocket, BatchesKeepEachMessageInOrder) {
#ifndef _WIN32
  ::setenv("SSL_CERT_FILE", (std::string(LUMAREST_NETWK_TESTDATA) + "/ws-ca.pem").c_str(), 1);
#endif
  for (bool tls : {false, true}) {
    if (tls && !GetParam().tls) continue;
    SCOPED_TRACE(tls ? "wss" : "ws");
    EchoServer echo(WsServerOptions{.path = "/t"}, tls);
    const int port = echo.server->Port();
    const std::string url = tls ? "wss://ws.test.invalid:" + std::to_string(port) + "/t" : Url(port, "/t");
    auto c = Dial(url, port);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    auto& conn = **c;
    std::vector<std::string> sent;
    for (int i = 0; i < 700; ++i) sent.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i * 7 % 3000), 'x'));
    // Written on a thread of its own: the echoes fill the socket buffers until they are read.
    std::atomic<bool> written{true};
    std::jthread writer([&] {
      for (std::size_t at = 0; at < sent.size(); at += 100)
        if (!conn.WriteBinaryBatch(std::span<const std::string>(sent).subspan(at, 100)).ok()) written = false;
    });
    std::this_thread::sleep_for(200ms);  // lets the echoes pile up (the checks hold without it)
    std::vector<std::string> got;
    std::vector<WsMessage> out(50);
    while (got.size() < sent.size()) {
      auto n = conn.ReadBatch(out);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      ASSERT_GE(*n, 1u);
      ASSERT_LE(*n, out.size());
      for (std::size_t i = 0; i < *n; ++i) {
        EXPECT_EQ(out[i].type, WsMessageType::kBinary);
        got.push_back(out[i].data);
      }
    }
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(got, sent);
    std::vector<WsMessage> none;
    EXPECT_EQ(*conn.ReadBatch(none), 0u);
    conn.Close(kWsCloseNormal, {});
    auto after = conn.ReadBatch(out);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(after.error().Is(common::ErrorKind::kClosed)) << after.error().Message();
  }
}

TEST_P(WebSocket, TlsChecksTheName) {
  if (!GetParam().tls) GTEST_SKIP() << "no TLS on one side";
  ::setenv("SSL_CERT_FILE", (std::string(LUMAREST_NETWK_TESTDATA) + "/ws-ca.pem").c_str(), 1);
  EchoServer echo(WsServerOptions{}, true);
  const int port = echo.server->Port();
  auto wrongName = Dial("wss://other.test.invalid:" + std::to_string(port) + "/", port);
  ASSERT_FALSE(wrongName.ok());
  EXPECT_NE(wrongName.error().Message().find("tls handshake"), std::string::npos) << wrongName.error().Message();
  // The address is in the certificate too.
  auto byAddress = Dial(Url(port, "/", "wss"), port);
  EXPECT_TRUE(byAddress.ok()) << byAddress.error().Message();
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = Dial("wss://ws.test.invalid:" + std::to_string(port) + "/", port);
  EXPECT_FALSE(untrusted.ok());
  // Plain text to a TLS server gets no upgrade.
  EXPECT_FALSE(Dial(Url(port), port).ok());
}
#endif

TEST_P(WebSocket, ReadLimitBothWays) {
  // The server reads at most 1000 bytes a message; the client at most 500.
  EchoServer echo(WsServerOptions{.readLimit = 1000});
  const int port = echo.server->Port();
  auto c = Dial(Url(port), port, WsDialOptions{.readLimit = 500});
  ASSERT_TRUE(c.ok());
  // 500 bytes go and come back; 501 go and the echo is too big for the client.
  ASSERT_TRUE((*c)->WriteBinary(std::string(500, 'a')).ok());
  auto m = (*c)->Read();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data.size(), 500u);
  ASSERT_TRUE((*c)->WriteBinary(std::string(501, 'a')).ok());
  m = (*c)->Read();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(common::ErrorKind::kInvalid));
  EXPECT_EQ(m.error().Message(), "message too big");
  ASSERT_TRUE(echo.WaitEnded());
  {
    std::lock_guard lock(echo.mu);
    EXPECT_EQ(echo.lastCloseCode, kWsCloseTooBig);
  }

  // At the server: exactly the limit passes, one more ends the connection with 1009.
  echo.lastError.reset();
  auto d = Dial(Url(port), port);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE((*d)->WriteBinary(std::string(1000, 'b')).ok());
  ASSERT_TRUE((*d)->Read().ok());
  // The closing handshake needs the client reading, as it always is outside tests.
  auto pending = std::async(std::launch::async, [&] { return (*d)->Read(); });
  ASSERT_TRUE((*d)->WriteBinary(std::string(1001, 'b')).ok());
  ASSERT_TRUE(echo.WaitEnded());
  {
    std::lock_guard lock(echo.mu);
    EXPECT_EQ(echo.lastError->Message(), "message too big");
  }
  m = pending.get();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(common::ErrorKind::kClosed)) << m.error().Message();
  EXPECT_EQ((*d)->CloseCode(), kWsCloseTooBig);
}

TEST_P(WebSocket, CloseFromAnotherThreadWakesReadAndWrite) {
  // The handler reads nothing until told to, so the client's writes fill the socket and block.
  std::promise<void> release;
  auto released = release.get_future().share();
  auto s = Serve(WsServerOptions{}, [released](const WsServerRequest&, std::unique_ptr<WsConnection> conn) {
    released.wait();
    while (conn->Read().ok()) {
    }
  });
  ASSERT_TRUE(s.ok());
  const int port = (*s)->Port();
  auto reader = Dial(Url(port), port);
  auto writer = Dial(Url(port), port);
  ASSERT_TRUE(reader.ok() && writer.ok());

  std::promise<common::Error> readEnded;
  std::jthread r([&] {
    auto m = (*reader)->Read();
    readEnded.set_value(m.ok() ? common::Error("read a message") : m.error());
  });
  std::atomic<int> writes{0};
  std::promise<common::Status> writeEnded;
  std::jthread w([&] {
    const std::string chunk(1 << 20, 'w');
    while (true) {
      auto st = (*writer)->WriteBinary(chunk);
      if (!st.ok()) return writeEnded.set_value(st);
      ++writes;
    }
  });
  // Far more than the socket buffers take, unless the writer is stuck.
  for (int i = 0; i < 1000 && writes.load() < 2; ++i) std::this_thread::sleep_for(5ms);
  std::jthread closer([&] {
    (*reader)->Close();
    (*writer)->Close();
  });
  auto readFuture = readEnded.get_future();
  auto writeFuture = writeEnded.get_future();
  ASSERT_EQ(readFuture.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(writeFuture.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(readFuture.get().Is(common::ErrorKind::kClosed));
  auto ws = writeFuture.get();
  EXPECT_TRUE(ws.error().Is(common::ErrorKind::kClosed)) << ws.Message();
  closer.join();
  // Closed connections refuse further use at once; Close is idempotent.
  EXPECT_TRUE((*reader)->Read().error().Is(common::ErrorKind::kClosed));
  EXPECT_TRUE((*reader)->WriteText("x").error().Is(common::ErrorKind::kClosed));
  (*reader)->Close();
  release.set_value();
  (*s)->Shutdown();
}

TEST_P(WebSocket, CloseDrainsControlFramesUnreported) {
  const std::string name = GetParam().name;
  if (name == "beast" || name == "beastToStreams")
    GTEST_SKIP() << "the Beast client reads ahead: its pings are reported as they arrive";
  // The server pings three times; the client never reads, so its Close meets the pings first.
  std::promise<void> pinged;
  auto s = Serve(WsServerOptions{}, [&pinged](const WsServerRequest&, std::unique_ptr<WsConnection> conn) {
    for (int i = 0; i < 3; ++i) (void)conn->Ping("p");
    pinged.set_value();
    while (conn->Read().ok()) {
    }
  });
  ASSERT_TRUE(s.ok());
  const int port = (*s)->Port();
  struct Seen {
    std::atomic<bool> closing{false};
    std::atomic<int> before{0}, late{0};
  };
  auto seen = std::make_shared<Seen>();
  WsDialOptions o;
  o.onControl = [seen](WsControl, std::string_view) { (seen->closing.load() ? seen->late : seen->before) += 1; };
  auto c = Dial(Url(port), port, o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_EQ(pinged.get_future().wait_for(10s), std::future_status::ready);
  // What a callback touches may be gone once its owner closes (a destructor's close does this).
  seen->closing = true;
  (*c)->Close(kWsCloseNormal, {});
  EXPECT_EQ(seen->late.load(), 0);
  EXPECT_EQ(seen->before.load(), 0);
  c->reset();
  EXPECT_EQ(seen->late.load(), 0);
  (*s)->Shutdown();
}

TEST_P(WebSocket, ServerCloseCodeAndShutdown) {
  EchoServer echo;
  const int port = echo.server->Port();
  auto c = Dial(Url(port), port);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->WriteText("close-4000").ok());
  auto m = (*c)->Read();
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(m.error().Is(common::ErrorKind::kClosed));
  EXPECT_EQ((*c)->CloseCode(), 4000);
  EXPECT_EQ((*c)->CloseReason(), "bye");

  // Shutdown ends a connection whose handler waits in Read, and joins it.
  auto d = Dial(Url(port), port);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE((*d)->WriteText("x").ok());
  ASSERT_TRUE((*d)->Read().ok());
  auto pending = std::async(std::launch::async, [&] { return (*d)->Read(); });
  echo.server->Shutdown();
  m = pending.get();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ((*d)->CloseCode(), kWsCloseGoingAway);
  echo.server->Shutdown();
  EXPECT_FALSE(Dial(Url(port), port).ok());
}

TEST_P(WebSocket, Refusals) {
  WsServerOptions o{.path = "/t"};
  o.checkOrigin = [](std::string_view origin) { return origin.empty() || origin == "https://good"; };
  o.admit = [](const WsServerRequest& r) -> std::pair<int, std::string> {
    for (const auto& [k, v] : r.headers)
      if (k == "X-Want") return {std::stoi(v), v == "503" ? "busy" : "no"};
    return {0, ""};
  };
  EchoServer echo(o);
  const int port = echo.server->Port();
  struct Case {
    std::string request;
    std::string statusLine;
    std::string body;
  } cases[] = {
      {UpgradeRequest("/t/"), "HTTP/1.1 404 ", "not found"},
      {UpgradeRequest("/"), "HTTP/1.1 404 ", "not found"},
      {UpgradeRequest("/t", "Origin: https://evil\r\n"), "HTTP/1.1 403 ", "forbidden"},
      {UpgradeRequest("/t", "X-Want: 503\r\n"), "HTTP/1.1 503 ", "busy"},
      {"GET /t HTTP/1.1\r\nHost: relay\r\n\r\n", "HTTP/1.1 400 ", ""},
      {"GET /t HTTP/1.1\r\nHost: relay\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431 ", ""},
      {"garbage\r\n\r\n", "HTTP/1.1 400 ", ""},
      {UpgradeRequest("/t", "Origin: https://good\r\n"), "HTTP/1.1 101 ", ""},
  };
  for (const auto& c : cases) {
    RawClient raw(port);
    raw.Send(c.request);
    if (c.statusLine == "HTTP/1.1 101 ") {
      char buf[512];
      auto n = ::recv(raw.fd, buf, static_cast<int>(sizeof buf), 0);
      ASSERT_GT(n, 0);
      EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)).rfind(c.statusLine, 0), 0u);
      continue;
    }
    auto reply = raw.ReadAll();
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << c.request.substr(0, 40) << " -> " << reply;
    EXPECT_EQ(reply.substr(reply.size() - c.body.size()), c.body) << reply;
  }

  // The client's view of refusals.
  auto busy = Dial(Url(port, "/t"), port, WsDialOptions{.headers = {{"X-Want", "503"}}});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "unexpected status 503");
  auto denied = Dial(Url(port, "/t"), port, WsDialOptions{.headers = {{"X-Want", "401"}}});
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.error().Is(common::ErrorKind::kDenied));
  EXPECT_TRUE(Dial("http://127.0.0.1/", port).error().Is(common::ErrorKind::kInvalid));
}

TEST_P(WebSocket, HeaderTimeBoundsAndDialFailures) {
  EchoServer echo(WsServerOptions{.maxConnections = 2, .headerTimeout = 300ms});
  const int port = echo.server->Port();
  {
    // Two silent clients hold both places; a third is dropped unanswered at once, and the two
    // are dropped when their header time ends.
    RawClient a(port), b(port);
    const auto start = std::chrono::steady_clock::now();
    RawClient c(port);
    EXPECT_EQ(c.ReadAll(), "");
    EXPECT_EQ(a.ReadAll(), "");
    EXPECT_EQ(b.ReadAll(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  }
  // With the places free again, a client gets in.
  std::unique_ptr<WsConnection> conn;
  for (int i = 0; i < 100 && !conn; ++i) {
    auto c = Dial(Url(port), port);
    if (c.ok()) conn = std::move(*c);
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(conn);

  // Nobody listening: refused. A listener that never answers: the dial's time runs out.
  int freePort;
  {
    EchoServer gone;
    freePort = gone.server->Port();
  }
  auto refused = Dial(Url(freePort), freePort);
  EXPECT_TRUE(refused.error().Is(common::ErrorKind::kRefused)) << refused.error().Message();
  RawSocket mute = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&a), static_cast<int>(sizeof a)), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &len);
  const int mutePort = ntohs(a.sin_port);
  WsDialOptions o{.url = Url(mutePort), .dialTimeout = 200ms, .dial = Loopback(mutePort)};
  auto timedOut = DialWs(o);
  EXPECT_TRUE(timedOut.error().Is(common::ErrorKind::kTimeout)) << timedOut.error().Message();
  CloseRaw(mute);
}

#ifdef _WIN32
// The Windows client on Schannel against a Linux wss echo server that ctest starts.
TEST(WebSocketTls, WindowsClientAgainstLinuxServer) {
  auto dir = platform::GetEnv("LUMAREST_WSS_FIXTURE_DIR");
  if (!dir || dir->empty()) GTEST_SKIP() << "no wss fixture server (run through ctest)";
  auto zPath = [](const std::string& p) { return p.front() == '/' ? "Z:" + p : p; };
  std::ifstream portFile(zPath(*dir) + "/port");
  int port = 0;
  portFile >> port;
  ASSERT_GT(port, 0);
  std::ifstream caFile(zPath(LUMAREST_NETWK_TESTDATA) + "/ws-ca.der", std::ios::binary);
  std::stringstream ca;
  ca << caFile.rdbuf();
  ASSERT_FALSE(ca.str().empty());
  SetTrustedRootForTest(ca.str());
  struct Reset {
    ~Reset() { SetTrustedRootForTest(""); }
  } reset;

  std::mutex mu;
  std::vector<std::pair<WsControl, std::string>> controls;
  WsDialOptions o{.url = "wss://ws.test.invalid:" + std::to_string(port) + "/echo", .dialTimeout = 10s,
                  .dial = Loopback(port)};
  o.onControl = [&](WsControl kind, std::string_view payload) {
    std::lock_guard lock(mu);
    controls.emplace_back(kind, std::string(payload));
  };
  auto c = DialWebSocket(o);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  ASSERT_TRUE((*c)->WriteText("hello").ok());
  auto m = (*c)->Read();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->data, "hello");
  // Larger than one TLS record both ways.
  const std::string big(70000, 'z');
  ASSERT_TRUE((*c)->WriteBinary(big).ok());
  m = (*c)->Read();
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->type, WsMessageType::kBinary);
  EXPECT_EQ(m->data, big);
  ASSERT_TRUE((*c)->Ping("").ok());
  ASSERT_TRUE((*c)->WriteText("after").ok());
  ASSERT_TRUE((*c)->Read().ok());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(controls, (std::vector<std::pair<WsControl, std::string>>{{WsControl::kPong, ""}}));
  }
  (*c)->Close(kWsCloseNormal, {});
  EXPECT_TRUE((*c)->Read().error().Is(common::ErrorKind::kClosed));

  // A name the certificate does not carry.
  o.url = "wss://other.test.invalid:" + std::to_string(port) + "/echo";
  EXPECT_FALSE(DialWebSocket(o).ok());
}

INSTANTIATE_TEST_SUITE_P(Platform, WebSocket, ::testing::Values(Impl{"windows", DialWebSocket, StartWsServer, false}),
                         [](const auto& info) { return std::string(info.param.name); });
#else
common::Result<std::unique_ptr<WsConnection>> DialStreams(const WsDialOptions& o) { return wssock::Dial(o, nullptr); }
INSTANTIATE_TEST_SUITE_P(
    Platform, WebSocket,
    ::testing::Values(Impl{"beast", DialWebSocket, StartWsServer, true},
                      Impl{"streams", DialStreams, wssock::Serve, false},
                      Impl{"streamsToBeast", DialStreams, StartWsServer, false},
                      Impl{"beastToStreams", DialWebSocket, wssock::Serve, false}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace lumarest::netwk
