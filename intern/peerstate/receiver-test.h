#pragma once
// Tests: a webhook destination on 127.0.0.1 that records each POST and answers with a scripted
// status, or holds the request until released.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intern/netwk/http-server.h"

namespace lumarest::peerstate::testing {

class Receiver {
 public:
  struct Seen {
    netwk::ServerRequest request;
    std::chrono::steady_clock::time_point at;
  };

  Receiver() {
    auto s = netwk::ListenHttpServer({.address = "127.0.0.1", .maxHeaderBytes = 4096});
    EXPECT_TRUE(s.ok()) << s.error().Message();
    server_ = *s;
    server_->HandleDefault(64 * 1024, [this](const netwk::ServerRequest& r) {
      std::unique_lock lock(mu_);
      seen_.push_back({r, std::chrono::steady_clock::now()});
      cv_.notify_all();
      // Never longer than a few seconds, so that a failing test still ends.
      if (stall_) cv_.wait_for(lock, std::chrono::seconds(5), [this] { return !stall_; });
      return netwk::ServerResponse{status_, {{"Connection", "close"}}, "{}"};
    });
    serving_ = std::async(std::launch::async, [s = server_] { return s->Serve(); });
  }
  ~Receiver() {
    Release();
    (void)server_->Shutdown(std::chrono::seconds(5));
    serving_.wait();
  }

  std::string URL(const std::string& path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }
  void Answer(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  void Stall() {
    std::lock_guard lock(mu_);
    stall_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    stall_ = false;
    cv_.notify_all();
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits (really, bounded) until n requests arrived.
  bool WaitFor(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }

 private:
  std::shared_ptr<netwk::HttpServer> server_;
  std::future<common::Status> serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 200;
  bool stall_ = false;
  std::vector<Seen> seen_;
};

}  // namespace lumarest::peerstate::testing
