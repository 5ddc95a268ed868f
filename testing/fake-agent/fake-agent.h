#pragma once
// A stand-in agent for the command line's tests: serves "Daemon." methods from a script, with
// per-method delays, and logs every request it receives.
//
// Script (JSON): {"methods": {"Daemon.GetAppState": {"reply": {...}, "delay_ms": 0},
//                             "Daemon.Sync": {"error": "text"}}}
// Replies are plain JSON (rpcclient::FromPlainJson): records as {"$kind": "AppState", "value": {...}}.
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/result.h"

namespace lumarest::fakeagent {

struct LoggedRequest {
  std::string method;
  nlohmann::json args;  // plain JSON of the argument map
};

class FakeAgent {
 public:
  // Fails on a script that does not parse or names a reply that cannot be carried.
  static common::Result<std::unique_ptr<FakeAgent>> FromScript(const std::string& scriptText);
  ~FakeAgent();

  // Serves on the pipe on a task of its own until Stop.
  common::Status Start(const std::string& pipePath);
  void Stop();

  std::vector<LoggedRequest> Requests() const;
  // Appends one JSON line per request to this file as requests arrive.
  void SetLogFile(std::string path);

 private:
  FakeAgent() = default;
  void Record(const std::string& method, const rpcclient::Map& args);

  std::shared_ptr<daemonrpc::MethodTable> methods_ = std::make_shared<daemonrpc::MethodTable>();
  std::unique_ptr<daemonrpc::RpcServer> server_;
  std::thread serving_;
  mutable std::mutex mu_;
  std::vector<LoggedRequest> log_;
  std::string logFile_;
};

}  // namespace lumarest::fakeagent
