#pragma once
// The agent's alert list ("Daemon.GetAlerts", "Daemon.ClearAlerts"), the signal channel's test
// bench ("Daemon.SignalEcho", "Daemon.SignalSend", "Daemon.SignalSendJSON", "Daemon.SignalStatus")
// and the retired "Daemon.EnableRedirects".
//
// The two send methods put any payload on the hub channel in this device's name, so they need an
// elevated caller; an echo and the status stay open. A payload longer than the channel takes is
// refused before it is queued.
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"

namespace lumarest::daemonmethods {

inline constexpr const char* kRedirectsReplaced =
    "redirects feature has been replaced with routes - use UpdateRoutes instead";

struct DiagnosticsDeps {
  // The alert window's "now"; unset: the real clock.
  std::shared_ptr<common::Clock> clock;
  // Where the background prune runs; unset: the process's background tasks.
  common::TaskGroup* tasks = nullptr;
  // The signal client; unset: the process's.
  std::function<common::Status(const std::string& dest, const std::string& data)> sendEcho;
  std::function<common::Status(const std::string& to, const nlohmann::json& object, const std::string& from)>
      sendMessage;
  std::function<common::Status(const std::string& to, const std::string& payload, const std::string& from)> sendRaw;
  std::function<bool()> connected;
};

void RegisterDiagnosticsMethods(daemonrpc::MethodTable& methods, DiagnosticsDeps deps = {});

}  // namespace lumarest::daemonmethods
