#pragma once
// Tests: an HTTP server on 127.0.0.1 that answers every path with the status and body set, and
// records each request.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "intern/netwk/http-server.h"

namespace lumarest::handlers::testing {

class LocalHttp {
 public:
  LocalHttp() {
    netwk::HttpServerOptions o;
    o.address = "127.0.0.1";
    auto s = netwk::ListenHttpServer(o);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Message());
    if (!s.ok()) return;
    server_ = *s;
    server_->HandleDefault(1 << 16, [this](const netwk::ServerRequest& req) {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      return netwk::ServerResponse{status_, {{"Content-Type", "text/plain"}}, body_};
    });
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~LocalHttp() {
    if (!server_) return;
    (void)server_->Shutdown(std::chrono::seconds(2));
    serving_.join();
  }
  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::vector<netwk::ServerRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::uint16_t Port() const { return server_ ? server_->Port() : 0; }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

 private:
  std::shared_ptr<netwk::HttpServer> server_;
  std::thread serving_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "OK\n";
  std::vector<netwk::ServerRequest> requests_;
};

}  // namespace lumarest::handlers::testing
