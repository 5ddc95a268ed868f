#include "intern/netwk/http-server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "intern/netwk/http-server-test-support.h"

namespace lumarest::netwk {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

// A server on 127.0.0.1 served by its own thread for the test's life.
struct Running {
  explicit Running(HttpServerOptions o, std::function<void(HttpServer&)> routes) {
    o.address = "127.0.0.1";
    o.port = 0;
    auto s = ListenHttpServer(o);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server = *s;
    routes(*server);
    serving = std::async(std::launch::async, [srv = server] { return srv->Serve(); });
  }
  ~Running() {
    (void)server->Shutdown(5s);
    serving.wait();
  }
  std::uint16_t Port() const { return server->Port(); }

  std::shared_ptr<HttpServer> server;
  std::future<common::Status> serving;
};

ServerResponse Echo(const ServerRequest& r) {
  std::string text = r.method + " " + r.path + " from " + r.remoteAddress.substr(0, r.remoteAddress.find(':')) +
                     " body=" + std::to_string(r.body.size()) + (r.bodyCut ? " cut" : "");
  return {200, {{"Content-Type", "text/plain"}, {"Connection", "close"}}, text};
}

TEST(HttpServer, RoutesBodiesAndMethods) {
  Running srv({}, [](HttpServer& s) {
    s.HandleDefault(1024, Echo);
    s.Handle("/exact", 8, [](const ServerRequest& r) {
      auto resp = Echo(r);
      resp.body = "exact " + resp.body;
      return resp;
    });
    s.Handle("/head", 0, [](const ServerRequest&) {
      return ServerResponse{405, {{"Content-Length", "19"}}, "Method not allowed\n"};
    });
  });
  struct Case {
    std::string request;
    std::string wantStatus;
    std::string wantBody;
  };
  const std::string big(3000, 'x');
  const Case cases[] = {
      {"GET /any/path?q=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200", "GET /any/path from 127.0.0.1 body=0"},
      {"GET /exact/not HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200", "\r\n\r\nGET /exact/not"},
      {"POST /exact HTTP/1.1\r\nHost: a\r\nContent-Length: 8\r\n\r\n12345678", "HTTP/1.1 200", "exact POST /exact from 127.0.0.1 body=8"},
      {"POST /exact HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n123456789", "HTTP/1.1 200", "body=8 cut"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3000\r\n\r\n" + big, "HTTP/1.1 200", "body=1024 cut"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1 200", "body=5"},
  };
  for (const auto& c : cases) {
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(c.request));
    bool closed = false;
    const auto got = conn.ReadUntilClose(5s, &closed);
    EXPECT_EQ(got.substr(0, c.wantStatus.size()), c.wantStatus) << c.request.substr(0, 40);
    EXPECT_NE(got.find(c.wantBody), std::string::npos) << got;
    EXPECT_TRUE(closed) << "asked to close: " << c.request.substr(0, 40);
  }

  // HEAD gets the given length and no body.
  RawConn conn(srv.Port());
  ASSERT_TRUE(conn.Send("HEAD /head HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
  const auto got = conn.ReadUntilClose(5s);
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 405");
  EXPECT_NE(got.find("Content-Length: 19\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "");
}

TEST(HttpServer, RefusesOversizedHeadersAndSilentClients) {
  HttpServerOptions o;
  o.headerTimeout = 200ms;
  o.readTimeout = 400ms;
  o.idleTimeout = 300ms;
  Running srv(o, [](HttpServer& s) {
    s.HandleDefault(1024, [](const ServerRequest& r) {
      return ServerResponse{200, {}, "ok " + r.body};
    });
  });
  auto requestWithHeader = [](std::size_t total) {
    std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
    const std::string tail = "\r\n\r\n";
    head += std::string(total - head.size() - tail.size(), 'p');
    return head + tail;
  };
  {
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(requestWithHeader(1024)));
    EXPECT_EQ(conn.ReadResponse(5s).substr(0, 12), "HTTP/1.1 200");
  }
  {
    RawConn conn(srv.Port());
    ASSERT_TRUE(conn.Send(requestWithHeader(1025)));
    bool closed = false;
    EXPECT_EQ(conn.ReadUntilClose(5s, &closed).substr(0, 12), "HTTP/1.1 431");
    EXPECT_TRUE(closed);
  }
  // Silent from the start, half a header, and a body that never comes: each ends in time.
  for (const std::string& sent : {std::string(), std::string("GET / HTTP/1.1\r\nHo"),
                                 std::string("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 50\r\n\r\nabc")}) {
    RawConn conn(srv.Port());
    if (!sent.empty()) {
      ASSERT_TRUE(conn.Send(sent));
    }
    bool closed = false;
    EXPECT_EQ(conn.ReadUntilClose(5s, &closed), "");
    EXPECT_TRUE(closed) << sent;
  }
  // A kept-alive connection is served again, then dropped when idle.
  RawConn conn(srv.Port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(conn.ReadResponse(5s).substr(0, 12), "HTTP/1.1 200");
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(conn.ReadResponse(5s).substr(0, 12), "HTTP/1.1 200");
  bool closed = false;
  conn.ReadUntilClose(5s, &closed);
  EXPECT_TRUE(closed);
}

TEST(HttpServer, ClosesConnectionsPastTheCap) {
  HttpServerOptions o;
  o.maxConnections = 1;
  Running srv(o, [](HttpServer& s) { s.HandleDefault(0, Echo); });
  RawConn holder(srv.Port());
  ASSERT_TRUE(holder.Send("GET / HTTP/1.1\r\n"));  // holds its slot
  // The holder's accept may still be queued behind ours: wait until the second one is refused.
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    RawConn extra(srv.Port());
    extra.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    bool closed = false;
    const auto got = extra.ReadUntilClose(2s, &closed);
    refused = closed && got.empty();
  }
  EXPECT_TRUE(refused);
  holder.Close();
  // The slot comes back.
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    RawConn again(srv.Port());
    again.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    served = again.ReadUntilClose(2s).find("200 OK") != std::string::npos;
  }
  EXPECT_TRUE(served);
}

TEST(HttpServer, OneSenderCannotTakeEverySlot) {
  HttpServerOptions o;
  o.maxConnections = 12;
  o.maxConnectionsPerSource = 4;
  // Long enough that only the per-source cap can make room within the test.
  o.headerTimeout = 30s;
  o.readTimeout = 30s;
  Running srv(o, [](HttpServer& s) { s.HandleDefault(0, Echo); });
  // One sender: silent connections and slow headers, more than the whole server holds.
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<RawConn>(srv.Port(), "127.0.0.2"));
    ASSERT_TRUE(held.back()->Connected());
    if (i % 2) held.back()->Send("GET / HTTP/1.1\r\nHo");
  }
  // Past its cap the sender's connections are closed unanswered.
  int refused = 0;
  for (auto& c : held) {
    bool closed = false;
    if (c->ReadUntilClose(200ms, &closed).empty() && closed) ++refused;
  }
  EXPECT_EQ(refused, 12);
  // Another sender is served at once, again and again.
  for (int i = 0; i < 8; ++i) {
    RawConn other(srv.Port());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    EXPECT_NE(other.ReadUntilClose(1s).find("200 OK"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(HttpServer, HeaderDeadlineIsNotExtendedByTrickledBytes) {
  HttpServerOptions o;
  o.headerTimeout = 300ms;
  Running srv(o, [](HttpServer& s) { s.HandleDefault(0, Echo); });
  RawConn slow(srv.Port());
  const std::string head = "GET / HTTP/1.1\r\nHost: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.TrickleUntilClosed(head, 50ms, 3s));
  // 40-odd bytes 50 ms apart take two seconds; the header's deadline ends it long before.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// A handler that holds its request until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  ServerResponse Hold() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    return {200, {{"Connection", "close"}}, "finished"};
  }
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(HttpServer, ShutdownLetsRequestsInFlightFinish) {
  Gate gate;
  HttpServerOptions o;
  o.address = "127.0.0.1";
  auto listened = ListenHttpServer(o);
  ASSERT_TRUE(listened.ok());
  auto server = *listened;
  server->HandleDefault(0, [&](const ServerRequest&) { return gate.Hold(); });
  auto serving = std::async(std::launch::async, [server] { return server->Serve(); });

  RawConn busy(server->Port());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(gate.WaitEntered());
  RawConn idle(server->Port());  // connected, nothing sent

  auto shutdown = std::async(std::launch::async, [server] { return server->Shutdown(5s); });
  bool idleClosed = false;
  idle.ReadUntilClose(5s, &idleClosed);
  EXPECT_TRUE(idleClosed);
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout) << "returned while a request ran";
  gate.Open();
  EXPECT_NE(busy.ReadUntilClose(5s).find("finished"), std::string::npos);
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get().ok());
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
  auto st = serving.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(common::ErrorKind::kClosed));
}

TEST(HttpServer, ShutdownGivesUpAtItsLimit) {
  Gate gate;
  HttpServerOptions o;
  o.address = "127.0.0.1";
  auto server = *ListenHttpServer(o);
  server->HandleDefault(0, [&](const ServerRequest&) { return gate.Hold(); });
  auto serving = std::async(std::launch::async, [server] { return server->Serve(); });
  RawConn busy(server->Port());
  ASSERT_TRUE(busy.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(gate.WaitEntered());
  auto st = server->Shutdown(50ms);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(common::ErrorKind::kTimeout));
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  gate.Open();
  ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
}

TEST(HttpServer, ListenFailuresAndShutdownBeforeServe) {
  HttpServerOptions o;
  o.address = "127.0.0.1";
  auto first = ListenHttpServer(o);
  ASSERT_TRUE(first.ok());
  o.port = (*first)->Port();
  auto second = ListenHttpServer(o);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message().rfind("listen tcp4 127.0.0.1:" + std::to_string(o.port) + ": ", 0), 0u)
      << second.error().Message();
  EXPECT_TRUE((*first)->Shutdown(1s).ok());
  auto st = (*first)->Serve();
  EXPECT_TRUE(!st.ok() && st.error().Is(common::ErrorKind::kClosed));
}

}  // namespace
}  // namespace lumarest::netwk
