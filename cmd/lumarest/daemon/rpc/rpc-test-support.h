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
#include "intern/rpcclient/register-types.h"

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

}  // namespace lumarest::daemonrpc::testing
