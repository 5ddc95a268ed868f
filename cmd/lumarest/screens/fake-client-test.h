#pragma once
// Tests: a request client that answers from a table and records every call.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "intern/rpcclient/client.h"

namespace lumarest::screens::testing {

class FakeClient final : public rpcclient::ClientInterface {
 public:
  // The method's reply, or its error when err is set.
  void Answer(const std::string& method, rpcclient::Map reply) {
    std::lock_guard lock(mu_);
    replies_.insert_or_assign(method, common::Result<rpcclient::Map>(std::move(reply)));
  }
  void Fail(const std::string& method, common::Error err) {
    std::lock_guard lock(mu_);
    replies_.insert_or_assign(method, common::Result<rpcclient::Map>(std::move(err)));
  }
  // Every method not answered fails as a pipe nobody serves.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  common::Result<rpcclient::Map> ElevateCall(const std::string& method, const rpcclient::Map& args,
                                             const std::string& pipe) override {
    return ElevateCallWithTimeout(method, args, pipe, rpcclient::kDefaultTimeout);
  }
  common::Result<rpcclient::Map> ElevateCallWithTimeout(const std::string& method, const rpcclient::Map&,
                                                        const std::string&, common::Duration) override {
    std::lock_guard lock(mu_);
    calls_.push_back(method);
    auto it = replies_.find(method);
    if (it == replies_.end())
      return common::Error("open \\\\.\\pipe\\lumarest-agent: The system cannot find the file specified.",
                           common::ErrorKind::kNotExist);
    return it->second;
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
  std::vector<std::string> calls_;
};

}  // namespace lumarest::screens::testing
