#include "cmd/lumarest/daemon/methods/diagnostics.h"

#include <fmt/format.h>

#include <atomic>
#include <utility>
#include <vector>

#include "intern/client/text.h"
#include "intern/models/alerts.h"
#include "intern/rpcclient/codec.h"
#include "intern/signal/client.h"
#include "intern/signal/signal.h"

namespace lumarest::daemonmethods {

namespace {

using daemonrpc::Access;
using rpcclient::Map;

DiagnosticsDeps WithDefaults(DiagnosticsDeps d) {
  if (!d.clock) d.clock = common::RealClock();
  if (!d.tasks) d.tasks = &common::BackgroundTasks();
  if (!d.sendEcho) d.sendEcho = [](const std::string& dest, const std::string& data) {
    return signal::SendEchoViaDaemon(dest, data);
  };
  if (!d.sendMessage)
    d.sendMessage = [](const std::string& to, const nlohmann::json& object, const std::string& from) {
      return signal::SendMessageViaDaemon(to, object, from);
    };
  if (!d.sendRaw) d.sendRaw = [](const std::string& to, const std::string& payload, const std::string& from) {
    return signal::SendRawViaDaemon(to, payload, from);
  };
  if (!d.connected) d.connected = [] { return signal::IsConnected(); };
  return d;
}

std::string TextArg(const Map& args, const char* key) {
  const auto* v = rpcclient::Get<std::string>(args, key);
  return v ? *v : std::string();
}

// The channel carries at most kMaxMessageBytes a frame, envelope included: a payload that cannot
// fit is refused here rather than queued and dropped by the writer.
common::Status CheckPayloadSize(std::size_t bytes) {
  if (bytes < signal::kMaxMessageBytes) return {};
  return common::Error(fmt::format("payload of {} bytes exceeds the signal channel's {} bytes", bytes,
                                   signal::kMaxMessageBytes),
                       common::ErrorKind::kInvalid);
}

class Diagnostics {
 public:
  explicit Diagnostics(DiagnosticsDeps deps) : d_(WithDefaults(std::move(deps))) {}

  common::Result<Map> GetAlerts() {
    const auto now = d_.clock->Now();
    const auto cutoff = now - models::kAlertLifetime;
    std::vector<models::Alert> recent;
    for (auto& a : models::GetAlerts().Alerts()) {
      if (!(a.Created > cutoff)) continue;
      a.CreatedAgo = client::Timeago(a.Created, now);
      recent.push_back(std::move(a));
    }
    startPrune();
    const auto count = static_cast<std::int64_t>(recent.size());
    return Map{{"Alerts", std::move(recent)}, {"RecentCount", count}};
  }

  static common::Result<Map> ClearAlerts() {
    models::GetAlerts().Clear();
    return Map{{"Success", true}};
  }

  common::Result<Map> SignalEcho(const Map& args) {
    const auto* dest = rpcclient::Get<std::string>(args, "Dest");
    if (!dest) return common::Error("missing or invalid Dest");
    const auto* data = rpcclient::Get<std::string>(args, "Data");
    if (!data) return common::Error("missing or invalid Data");
    if (auto st = CheckPayloadSize(data->size()); !st.ok()) return st.error().Wrap("failed to send echo");
    if (auto st = d_.sendEcho(*dest, *data); !st.ok()) return st.error().Wrap("failed to send echo");
    return Map{{"Status", std::string("sent")}};
  }

  common::Result<Map> SignalSend(const Map& args) {
    const auto* to = rpcclient::Get<std::string>(args, "To");
    if (!to) return common::Error("missing or invalid To");
    const auto* payload = rpcclient::Get<Map>(args, "Payload");
    if (!payload) return common::Error("missing or invalid Payload");
    auto object = rpcclient::ToPlainJson(*payload);
    if (!object) return object.error().Wrap("failed to send message");
    std::size_t bytes = 0;
    try {
      bytes = object->dump().size();
    } catch (const nlohmann::json::exception& e) {
      return common::Error(std::string("failed to send message: ") + e.what(), common::ErrorKind::kInvalid);
    }
    if (auto st = CheckPayloadSize(bytes); !st.ok()) return st.error().Wrap("failed to send message");
    if (auto st = d_.sendMessage(*to, *object, TextArg(args, "From")); !st.ok())
      return st.error().Wrap("failed to send message");
    return Map{{"Status", std::string("sent")}};
  }

  common::Result<Map> SignalSendJSON(const Map& args) {
    const auto* to = rpcclient::Get<std::string>(args, "To");
    if (!to) return common::Error("missing or invalid To");
    const auto* payload = rpcclient::Get<std::string>(args, "PayloadJSON");
    if (!payload) return common::Error("missing or invalid PayloadJSON");
    if (auto st = CheckPayloadSize(payload->size()); !st.ok()) return st.error().Wrap("failed to send message");
    if (auto st = d_.sendRaw(*to, *payload, TextArg(args, "From")); !st.ok())
      return st.error().Wrap("failed to send message");
    return Map{{"Status", std::string("sent")}};
  }

  common::Result<Map> SignalStatus() { return Map{{"Connected", d_.connected()}}; }

 private:
  // One prune at a time: a burst of requests starts no pile of tasks.
  void startPrune() {
    if (pruning_->exchange(true)) return;
    if (!d_.tasks->Start("alerts prune", [flag = pruning_](std::stop_token) {
          models::GetAlerts().PruneOld();
          *flag = false;
        }))
      *pruning_ = false;
  }

  DiagnosticsDeps d_;
  std::shared_ptr<std::atomic<bool>> pruning_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

void RegisterDiagnosticsMethods(daemonrpc::MethodTable& methods, DiagnosticsDeps deps) {
  // Shared by the registered handlers, which the table keeps as long as it lives.
  auto diag = std::make_shared<Diagnostics>(std::move(deps));
  auto add = [&methods, diag](const char* name, common::Result<Map> (Diagnostics::*fn)(const Map&),
                              Access access = Access::kOpen) {
    methods.Register(
        name, [diag, fn](const Map& args, const platform::PipeCaller&) { return ((*diag).*fn)(args); }, access);
  };
  methods.Register("Daemon.GetAlerts", [diag](const Map&, const platform::PipeCaller&) { return diag->GetAlerts(); });
  methods.Register("Daemon.ClearAlerts",
                   [](const Map&, const platform::PipeCaller&) { return Diagnostics::ClearAlerts(); });
  add("Daemon.SignalEcho", &Diagnostics::SignalEcho);
  add("Daemon.SignalSend", &Diagnostics::SignalSend, Access::kElevated);
  add("Daemon.SignalSendJSON", &Diagnostics::SignalSendJSON, Access::kElevated);
  methods.Register("Daemon.SignalStatus",
                   [diag](const Map&, const platform::PipeCaller&) { return diag->SignalStatus(); });
  methods.Register("Daemon.EnableRedirects", [](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
    return common::Error(kRedirectsReplaced);
  });
}

}  // namespace lumarest::daemonmethods
