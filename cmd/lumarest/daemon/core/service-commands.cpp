#include "cmd/lumarest/daemon/core/service-commands.h"

#include <cstdio>

#include "cmd/lumarest/daemon/core/agent-deps.h"
#include "cmd/lumarest/daemon/core/service.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"

namespace lumarest::daemon {

namespace {

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void PrintAgent(const std::string& status) { std::printf("Agent: %s\n", status.c_str()); }

common::Status Agent(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "status" : Lower(args[0]);
  if (verb == "status") {
    auto st = Control({"status"});
    PrintAgent(!st || *st == "Unknown" ? "Not Installed" : *st);
    return {};
  }
  if (verb != "start" && verb != "stop" && verb != "restart")
    return common::Error("'agent' requires: on/off, start/stop, restart, or status");
  auto st = Control({verb});
  if (!st) return st.error();
  PrintAgent(*st);
  return {};
}

common::Status Run() {
  models::Config cfg = ConfigCopy();
  logging::EnableLogging(config::Dirs().agentLogFile, logging::ParseLevel(cfg.LogLevel));
  logging::UpdateSettings(cfg.LogLevel, cfg.LogAreas);
  AppStateManager().SetAgent("Running");
  auto st = Control({"run"});
  if (!st) return st.error();
  return {};
}

}  // namespace

bool IsServiceCommand(const std::string& word) {
  for (const char* w : {"agent", "start", "stop", "restart", "install", "uninstall", "run"})
    if (word == w) return true;
  return false;
}

common::Status RunServiceCommand(const std::string& word, const std::vector<std::string>& args) {
  if (word == "agent") return Agent(args);
  if (word == "start" || word == "stop" || word == "restart") return Agent({word});
  if (word == "run") return Run();
  if (word == "install") (void)SetupConfigDir();
  auto st = Control({word});
  if (!st) return st.error();
  std::printf("Lumarest daemon status is %s\n", st->c_str());
  return {};
}

}  // namespace lumarest::daemon
