#include "testing/fake-agent/fake-agent.h"

#include <chrono>
#include <fstream>

#include "intern/client/views.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::fakeagent {

using rpcclient::Map;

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
    std::optional<std::string> error;
    if (entry.contains("error")) error = entry["error"].get<std::string>();
    Map reply;
    if (entry.contains("reply")) {
      auto v = rpcclient::FromPlainJson(entry["reply"]);
      if (!v) return v.error().Wrap("script: reply of " + name);
      auto* m = v->As<Map>();
      if (!m) return common::Error("script: reply of " + name + " is not an object", common::ErrorKind::kInvalid);
      reply = *m;
    }
    FakeAgent* self = agent.get();
    agent->methods_->Register(name, [self, name, delay, error, reply](const Map& args, const platform::PipeCaller&)
                                        -> common::Result<Map> {
      self->Record(name, args);
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      if (error) return common::Error(*error);
      return reply;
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
