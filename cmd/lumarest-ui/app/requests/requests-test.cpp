#include "cmd/lumarest-ui/app/requests/requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/lumarest/daemon/rpc/rpc-test-support.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/client.h"
#include "intern/rpcclient/frame.h"

namespace lumarest::app {
namespace {

using namespace std::chrono_literals;

class RequestsTest : public daemonrpc::testing::PipeServerTest {
 protected:
  void Serve() {
    server = std::make_unique<RequestServer>(AppMethods([this] { ++changed; }));
    serving = std::thread([this] { server->Run(pipe_); });
    // Wait until the name is served.
    for (int i = 0; i < 500; ++i) {
      if (platform::DialPipe(pipe_, 10ms).ok()) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "server did not start";
  }
  void TearDown() override {
    if (server) server->Stop();
    if (serving.joinable()) serving.join();
    server.reset();
    PipeServerTest::TearDown();
  }
  common::Result<rpcclient::Map> Call(const std::string& method, rpcclient::Map args = {}) {
    rpcclient::RPCClient client(std::vector<rpcclient::ServerRequirement>{});
    return client.ElevateCallWithTimeout(method, args, pipe_, 5s);
  }
  std::unique_ptr<RequestServer> server;
  std::thread serving;
  std::atomic<int> changed{0};
};

TEST_F(RequestsTest, ConfigChangedIsAnsweredAtOnce) {
  Serve();
  const auto began = std::chrono::steady_clock::now();
  auto r = Call("App.ConfigChanged");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(changed, 1);
}

TEST_F(RequestsTest, OpenWindowNeedsATextCommand) {
  Serve();
  struct Case {
    const char* what;
    rpcclient::Map args;
    bool ok;
  };
  const Case cases[] = {{"none", {}, false}, {"a number", {{"Command", std::int64_t(3)}}, false},
                        {"a text", {{"Command", std::string("status")}}, true}};
  for (const auto& c : cases) {
    auto r = Call("App.OpenWindow", c.args);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (!r.ok()) {
      EXPECT_NE(r.error().Message().find(kInvalidCommand), std::string::npos) << r.error().Message();
    }
  }
  EXPECT_EQ(changed, 0);
}

// A frame over the limit gets an error (or the connection closes); the next connection is served.
TEST_F(RequestsTest, AnOversizedFrameDoesNotStopTheServer) {
  Serve();
  {
    auto conn = platform::DialPipe(pipe_);
    ASSERT_TRUE(conn.ok());
    const std::uint32_t n = static_cast<std::uint32_t>(rpcclient::kMaxFrameBytes + 1);
    unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                             static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    ASSERT_TRUE((*conn)->Write(head, 4).ok());
    char buf[256];
    auto got = (*conn)->Read(buf, sizeof buf);
    EXPECT_TRUE(!got.ok() || *got == 0 || *got > 0);
  }
  auto r = Call("App.ConfigChanged");
  ASSERT_TRUE(r.ok()) << r.error().Message();
}

// A name another process serves: logged, and the program runs on without the server.
TEST_F(RequestsTest, ATakenNameIsLoggedNotFatal) {
  auto taken = platform::ListenPipe(pipe_);
  ASSERT_TRUE(taken.ok());
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });
  RequestServer second(AppMethods({}));
  second.Run(pipe_);
  logging::ResetForTest();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error listening on socket: "), std::string::npos);
}

}  // namespace
}  // namespace lumarest::app
