#pragma once
// Tests: a request client that answers from a table and records every call with its arguments
// and time-out.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "intern/rpcclient/client.h"

namespace lumarest::client::testing {

struct RecordedCall {
  std::string method;
  rpcclient::Map args;
  common::Duration timeout{};
};

class RecordingClient : public rpcclient::ClientInterface {
 public:
  void Answer(const std::string& method, rpcclient::Map reply) {
    std::lock_guard lock(mu_);
    replies_.insert_or_assign(method, common::Result<rpcclient::Map>(std::move(reply)));
  }
  void Fail(const std::string& method, common::Error err) {
    std::lock_guard lock(mu_);
    replies_.insert_or_assign(method, common::Result<rpcclient::Map>(std::move(err)));
  }
  // Every method answers with an empty reply unless told otherwise.
  void AgentDown() {
    std::lock_guard lock(mu_);
    down_ = true;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    replies_.clear();
    calls_.clear();
    down_ = false;
  }
  std::vector<RecordedCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.method);
    return out;
  }

  common::Result<rpcclient::Map> ElevateCall(const std::string& method, const rpcclient::Map& args,
                                             const std::string& pipe) override {
    return ElevateCallWithTimeout(method, args, pipe, rpcclient::kDefaultTimeout);
  }
  common::Result<rpcclient::Map> ElevateCallWithTimeout(const std::string& method, const rpcclient::Map& args,
                                                        const std::string&, common::Duration timeout) override {
    std::lock_guard lock(mu_);
    calls_.push_back({method, args, timeout});
    auto it = replies_.find(method);
    if (it != replies_.end()) return it->second;
    if (down_)
      return common::Error("open \\\\.\\pipe\\lumarest-agent: The system cannot find the file specified.",
                           common::ErrorKind::kNotExist);
    return rpcclient::Map{};
  }
  common::Result<rpcclient::Map> ElevateCallAgent(const std::string& method, const rpcclient::Map& args) override {
    return ElevateCallWithTimeout(method, args, rpcclient::kAgentPipe, rpcclient::kDefaultTimeout);
  }
  common::Result<rpcclient::Map> ElevateCallAgentWithTimeout(const std::string& method, const rpcclient::Map& args,
                                                             common::Duration timeout) override {
    return ElevateCallWithTimeout(method, args, rpcclient::kAgentPipe, timeout);
  }
  common::Result<rpcclient::Map> ElevateCallApp(const std::string& method, const rpcclient::Map& args) override {
    return ElevateCallWithTimeout(method, args, rpcclient::kAppPipe, rpcclient::kDefaultTimeout);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, common::Result<rpcclient::Map>> replies_;
  std::vector<RecordedCall> calls_;
  bool down_ = false;
};

}  // namespace lumarest::client::testing
