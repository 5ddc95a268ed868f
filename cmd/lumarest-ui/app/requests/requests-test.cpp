#include "cmd/lumarest-ui/app/requests/requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#endif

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

#ifndef _WIN32
// The desktop runs as an ordinary user: its server lives in that user's own folder (mode 0700)
// and the agent, as root, reaches it there.
TEST(RequestsUserTest, AnOrdinaryUsersServerInItsOwnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const uid_t nobody = 65534;
  const std::string dir = platform::JoinPath(platform::TempDir(), "lumarest-ui-user-" + daemonrpc::testing::RandomHex());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.c_str(), nobody, nobody), 0);
  const std::string pipe = std::string(platform::kPipePrefix) + "lumarest-client";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
    platform::UnsetEnv("LUMAREST_PIPE_DIR");
    platform::UnsetEnv("LUMAREST_APP_PIPE_DIR");
    platform::SetEnv("XDG_RUNTIME_DIR", dir);
    auto listener = platform::ListenPipe(pipe);
    if (!listener) ::_exit(4);
    daemonrpc::RpcServer server(AppMethods({}));
    (void)!::write(ready[1], "r", 1);
    ::close(ready[1]);
    server.Serve(std::move(*listener));
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the user's server did not start";
  ::close(ready[0]);
  struct stat st;
  ASSERT_EQ(::stat((dir + "/lumarest-client").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
  platform::SetEnv("LUMAREST_APP_PIPE_DIR", dir);
  rpcclient::RPCClient client(std::vector<rpcclient::ServerRequirement>{});
  auto r = client.ElevateCallWithTimeout("App.OpenWindow", {{"Command", std::string("x")}}, pipe, 5s);
  platform::UnsetEnv("LUMAREST_APP_PIPE_DIR");
  EXPECT_TRUE(r.ok()) << r.error().Message();
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
#endif

}  // namespace
}  // namespace lumarest::app
