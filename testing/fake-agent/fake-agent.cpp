#include "testing/fake-agent/fake-agent.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>

#include "intern/client/views.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::fakeagent {

using rpcclient::Map;

namespace {
struct Answer {
  std::optional<std::string> error;
  Map reply;
};

common::Result<Answer> ReadAnswer(const std::string& name, const nlohmann::json& entry) {
  if (!entry.is_object()) return common::Error("script: an answer of " + name + " is not an object", common::ErrorKind::kInvalid);
  Answer a;
  if (entry.contains("error")) a.error = entry["error"].get<std::string>();
  if (entry.contains("reply")) {
    auto v = rpcclient::FromPlainJson(entry["reply"]);
    if (!v) return v.error().Wrap("script: reply of " + name);
    auto* m = v->As<Map>();
    if (!m) return common::Error("script: reply of " + name + " is not an object", common::ErrorKind::kInvalid);
    a.reply = *m;
  }
  return a;
}
}  // namespace

common::Result<std::unique_ptr<FakeAgent>> FakeAgent::FromScript(const std::string& scriptText) {
  client::RegisterViewKinds();
  nlohmann::json script;
  try {
    script = nlohmann::json::parse(scriptText);
  } catch (const std::exception& e) {
    return common::Error(std::string("script: ") + e.what(), common::ErrorKind::kInvalid);
  }
  std::unique_ptr<FakeAgent> agent(new FakeAgent());
  const auto& methods = script.value("methods", nlohmann::json::object());
  if (!methods.is_object()) return common::Error("script: \"methods\" is not an object", common::ErrorKind::kInvalid);
  for (const auto& [name, entry] : methods.items()) {
    if (!entry.is_object()) return common::Error("script: " + name + " is not an object", common::ErrorKind::kInvalid);
    auto delay = std::chrono::milliseconds(entry.value("delay_ms", 0));
    // One answer, or a sequence of them: each call takes the next, the last one repeats.
    std::vector<Answer> answers;
    if (entry.contains("sequence")) {
      if (!entry["sequence"].is_array() || entry["sequence"].empty())
        return common::Error("script: sequence of " + name + " is not a list of answers", common::ErrorKind::kInvalid);
      for (const auto& step : entry["sequence"]) {
        auto a = ReadAnswer(name, step);
        if (!a) return a.error();
        answers.push_back(std::move(*a));
      }
    } else {
      auto a = ReadAnswer(name, entry);
      if (!a) return a.error();
      answers.push_back(std::move(*a));
    }
    FakeAgent* self = agent.get();
    auto calls = std::make_shared<std::atomic<std::size_t>>(0);
    agent->methods_->Register(name, [self, name, delay, answers, calls](const Map& args, const platform::PipeCaller&)
                                        -> common::Result<Map> {
      self->Record(name, args);
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      const Answer& a = answers[std::min(calls->fetch_add(1), answers.size() - 1)];
      if (a.error) return common::Error(*a.error);
      return a.reply;
    });
  }
  return agent;
}

FakeAgent::~FakeAgent() { Stop(); }

common::Status FakeAgent::Start(const std::string& pipePath) {
  auto listener = platform::ListenPipe(pipePath);
  if (!listener) return listener.error();
  server_ = std::make_unique<daemonrpc::RpcServer>(methods_);
  serving_ = std::thread([this, l = std::move(*listener)]() mutable { server_->Serve(std::move(l)); });
  return {};
}

void FakeAgent::Stop() {
  if (!server_) return;
  server_->Shutdown();
  if (serving_.joinable()) serving_.join();
  server_->WaitIdle(std::chrono::seconds(10));
  server_.reset();
}

void FakeAgent::SetLogFile(std::string path) {
  std::lock_guard lock(mu_);
  logFile_ = std::move(path);
}

void FakeAgent::Record(const std::string& method, const Map& args) {
  nlohmann::json plain = nlohmann::json::object();
  if (auto j = rpcclient::ToPlainJson(rpcclient::Value(args))) plain = *j;
  std::lock_guard lock(mu_);
  log_.push_back({method, plain});
  if (!logFile_.empty()) {
    std::ofstream f(logFile_, std::ios::app);
    f << nlohmann::json{{"method", method}, {"args", plain}}.dump() << "\n";
  }
}

std::vector<LoggedRequest> FakeAgent::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

}  // namespace lumarest::fakeagent
