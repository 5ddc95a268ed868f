#pragma once
// Test support: a server on a pipe name of its own (and, on Linux, a pipe folder of its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/platform/pipe.h"
#include "intern/platform/platform.h"
#include "intern/rpcclient/frame.h"
#include "intern/rpcclient/register-types.h"

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace lumarest::daemonrpc::testing {

inline std::string RandomHex() {
  unsigned char b[6];
  EXPECT_TRUE(platform::RandomBytes(b, sizeof(b)).ok());
  std::string s;
  for (unsigned char c : b) {
    char h[3];
    std::snprintf(h, sizeof(h), "%02x", c);
    s += h;
  }
  return s;
}

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rpcclient::RegisterTypes();
    std::string id = RandomHex();
#ifndef _WIN32
    dir_ = platform::JoinPath(platform::TempDir(), "lumarest-rpc-test-" + id);
    ASSERT_TRUE(platform::SetEnv("LUMAREST_PIPE_DIR", dir_));
#endif
    pipe_ = std::string(platform::kPipePrefix) + "lumarest-rpc-test-" + id;
    methods_ = std::make_shared<MethodTable>();
  }

  void StartServer(std::shared_ptr<common::Clock> clock = common::RealClock()) {
    // On the real clock a loaded machine can take longer than the agent's read deadline to send the
    // tests' multi-megabyte frames; the deadline's own tests run on a manual clock.
    server_ = std::make_unique<RpcServer>(methods_, clock, ServerLimits{.readDeadline = std::chrono::seconds(60)});
    auto l = platform::ListenPipe(pipe_);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    serving_ = std::thread([this, listener = std::move(*l)]() mutable { server_->Serve(std::move(listener)); });
  }

  void StopServer() {
    if (!server_) return;
    server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    EXPECT_TRUE(server_->WaitIdle(std::chrono::seconds(10)));
    server_.reset();
  }

  void TearDown() override {
    StopServer();
#ifndef _WIN32
    std::filesystem::remove_all(dir_);
    platform::UnsetEnv("LUMAREST_PIPE_DIR");
#endif
  }

  std::string dir_, pipe_;
  std::shared_ptr<MethodTable> methods_;
  std::unique_ptr<RpcServer> server_;
  std::thread serving_;
};

#ifndef _WIN32
// One call without arguments from a child process that runs as an unprivileged user (uid 65534;
// the caller must be root); the answer's error text, or "served".
inline std::string CallAsNobody(const std::string& pipe, const std::string& method) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "child failed";
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      auto conn = platform::DialPipe(pipe);
      using rpcclient::Json;
      if (!conn) {
        out = "dial: " + conn.error().Message();
      } else if (rpcclient::WriteFrame(**conn, Json{{"id", 1}, {"method", method}, {"args", Json::object()}}).ok()) {
        auto answer = rpcclient::ReadFrame(**conn);
        if (answer.ok()) out = answer->contains("error") ? (*answer)["error"].get<std::string>() : "served";
      }
    }
    [[maybe_unused]] auto n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}
#endif

}  // namespace lumarest::daemonrpc::testing
