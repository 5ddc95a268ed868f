// Stand-in until the tunnel lands: legs never connect, the endpoint does not listen.
#include <condition_variable>
#include <mutex>

#include "pkg/tlstunnel/tlstunnel.h"

namespace lumarest::tlstunnel {

struct Client::Impl {
  ClientConfig config;
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>(Impl{std::move(config)})) {}
Client::~Client() = default;

void Client::Run(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

bool Client::Connected() const { return false; }
const ClientConfig& Client::Config() const { return impl_->config; }

struct Server::Impl {
  ServerConfig config;
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>(Impl{std::move(config)})) {}
Server::~Server() = default;

common::Status Server::Listen() { return common::Error("the TLS endpoint is not in this build"); }
int Server::Port() const { return 0; }
common::Status Server::Serve(std::stop_token) { return common::Error("the TLS endpoint is not in this build"); }

}  // namespace lumarest::tlstunnel
