#pragma once
// Tests: a request client answered by a function, and a window that records what it was asked.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/lumarest-ui/app/shell/window.h"
#include "intern/rpcclient/client.h"

namespace lumarest::app::testing {

class FunctionClient final : public rpcclient::ClientInterface {
 public:
  using Fn = std::function<common::Result<rpcclient::Map>(const std::string& method)>;
  explicit FunctionClient(Fn fn) : fn_(std::move(fn)) {}
  int Count(const std::string& method) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& c : calls_) n += c == method;
    return n;
  }
  common::Result<rpcclient::Map> ElevateCall(const std::string& m, const rpcclient::Map& a, const std::string& p) override {
    return ElevateCallWithTimeout(m, a, p, rpcclient::kDefaultTimeout);
  }
  common::Result<rpcclient::Map> ElevateCallWithTimeout(const std::string& m, const rpcclient::Map&, const std::string&,
                                                        common::Duration) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(m);
    }
    return fn_(m);
  }
  common::Result<rpcclient::Map> ElevateCallAgent(const std::string& m, const rpcclient::Map& a) override {
    return ElevateCallWithTimeout(m, a, rpcclient::kAgentPipe, rpcclient::kDefaultTimeout);
  }
  common::Result<rpcclient::Map> ElevateCallAgentWithTimeout(const std::string& m, const rpcclient::Map& a,
                                                             common::Duration t) override {
    return ElevateCallWithTimeout(m, a, rpcclient::kAgentPipe, t);
  }
  common::Result<rpcclient::Map> ElevateCallApp(const std::string& m, const rpcclient::Map& a) override {
    return ElevateCallWithTimeout(m, a, rpcclient::kAppPipe, rpcclient::kDefaultTimeout);
  }

 private:
  Fn fn_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class RecordingWindow final : public Window {
 public:
  struct Event {
    std::string name;
    nlohmann::json payload;
  };
  void Show() override { Note("show"); }
  void Hide() override { Note("hide"); }
  void Unminimise() override {}
  bool IsMinimised() const override { return false; }
  void SetSize(int, int) override {}
  void Centre() override {}
  void Raise() override {}
  void RequestQuit() override { Note("quit"); }
  void Emit(std::string_view name, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
    cv_.notify_all();
  }
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  int CountOf(const std::string& name) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& e : events_) n += e.name == name;
    return n;
  }
  // Waits (really) until n events of that name arrived.
  bool WaitFor(const std::string& name, int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      int c = 0;
      for (auto& e : events_) c += e.name == name;
      return c >= n;
    });
  }
  std::vector<std::string> Actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }

 private:
  void Note(std::string a) {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(a));
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> actions_;
};

}  // namespace lumarest::app::testing
