#include "cmd/lumarest/handlers/service-commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "cmd/lumarest/daemon/core/agent-deps.h"
#include "cmd/lumarest/daemon/core/service.h"
#include "cmd/lumarest/daemon/network/all-traffic.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/client/install-env.h"
#include "intern/client/tasks.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/platform/platform.h"
#include "intern/registry/registry.h"
#include "intern/util/util.h"
#include "intern/uuid/uuid.h"

namespace lumarest::handlers {

namespace fs = std::filesystem;

namespace {

std::mutex depsMu;
ServiceDeps serviceDeps;

ServiceDeps Deps() {
  std::lock_guard lock(depsMu);
  ServiceDeps d = serviceDeps;
  if (!d.control) d.control = [](const std::string& verb) { return daemon::Control({verb}); };
  if (!d.call)
    d.call = [](const std::string& method, const rpcclient::Map& args) {
      return screens::Client().ElevateCallAgent(method, args);
    };
  if (!d.tunnelControl) d.tunnelControl = client::TunnelControl;
  if (!d.cleanupBypass) d.cleanupBypass = daemon::tunnel::CleanupBypass;
  if (!d.setupNativeEnvironment) d.setupNativeEnvironment = [] { client::SetupNativeEnvironment(); };
  if (!d.teardownNativeEnvironment) d.teardownNativeEnvironment = [] { client::TeardownNativeEnvironment(); };
  if (!d.setupConfigDir) d.setupConfigDir = daemon::SetupConfigDir;
  if (!d.inContainer) d.inContainer = config::InContainer;
  if (!d.newUUID) d.newUUID = uuid::New;
  if (!d.storeIdentity) d.storeIdentity = [](const std::string& guid) { return registry::Store(guid); };
  if (!d.disableLogging) d.disableLogging = logging::DisableLogging;
  if (d.configDir.empty()) d.configDir = config::Dirs().configDir;
  if (d.logDir.empty()) d.logDir = config::Dirs().logDir;
  if (d.tempDir.empty()) d.tempDir = config::Dirs().tempDir;
  return d;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void PrintAgent(const std::string& state) { Print("Agent: " + state + "\n"); }

// A failed query reads as not installed.
std::string StatusWord(const ServiceDeps& d) {
  auto st = d.control("status");
  return st ? *st : std::string("Unknown");
}

// The status word after a verb. A service that is not installed answers with its status; any
// other failure is the caller's error.
common::Result<std::string> ControlAfter(const ServiceDeps& d, const std::string& verb, const std::string& before,
                                         const char* trouble) {
  auto r = d.control(verb);
  if (r) return r;
  if (before == "Unknown") return StatusWord(d);
  return common::Error(fmt::format(fmt::runtime(trouble), r.error().Message()), r.error().Kind());
}

common::Status TestExit(const ServiceDeps& d, const std::string& status, const char* failure) {
  if (status != "Running") return common::Error("agent is not running");
  Print("Waiting for sync to complete, then exiting daemon (WireGuard left intact)...\n");
  auto r = d.call("Daemon.TestExit", {});
  if (!r) return common::Error(fmt::format(fmt::runtime(failure), r.error().Message()), r.error().Kind());
  for (const char* key : {"Message", "Status"})
    if (auto* text = rpcclient::Get<std::string>(*r, key)) Print(*text + "\n");
  if (auto* warning = rpcclient::Get<std::string>(*r, "Warning")) Print("Warning: " + *warning + "\n");
  return {};
}

// The data folder must be the product's own: a root, a home folder or a folder of another name is
// never emptied, whatever the environment made of the path.
common::Status CheckProductFolder(const std::string& dir) {
  const fs::path p = fs::path(dir).lexically_normal();
  auto refuse = [&] { return common::Error(fmt::format("refusing to reset {}: not the product's data folder", dir)); };
  fs::path name = p.filename();
  if (name.empty()) name = p.parent_path().filename();
  if (p.empty() || p == p.root_path() || Lower(name.string()) != "lumarest") return refuse();
  for (const char* var : {"HOME", "USERPROFILE"}) {
    auto home = platform::GetEnv(var);
    if (home && !home->empty() && fs::path(*home).lexically_normal() == p) return refuse();
  }
  return {};
}

// Removes one entry: a link as a link, never what it points to; a folder with what is in it.
std::error_code RemoveEntry(const fs::path& path) {
  std::error_code ec;
  if (IsLink(path.string())) {
    fs::remove(path, ec);
    return ec;
  }
  if (fs::is_directory(fs::symlink_status(path, ec))) {
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (auto inner = RemoveEntry(it->path())) return inner;
    if (ec) return ec;
  }
  fs::remove(path, ec);
  return ec;
}

std::string ErrorText(const std::error_code& ec) { return ec.message(); }

struct Counts {
  int config = 0, log = 0, temp = 0;
};

common::Status CleanFolder(const ServiceDeps& d, const std::string& dir, Counts& counts) {
  const std::string label = dir == d.logDir ? "log" : "configuration";
  Print(fmt::format("Cleaning {} directory: {}\n", label, dir));
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    Print("  Directory does not exist, skipping\n");
    return {};
  }
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return common::Error(fmt::format("failed to read {} directory: {}", label, ErrorText(ec)));
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    std::error_code kind;
    const bool folder = !IsLink(e.path().string()) && fs::is_directory(fs::symlink_status(e.path(), kind));
    if (auto err = RemoveEntry(e.path())) {
      Print(fmt::format("  Failed to remove {} {}: {}\n", folder ? "directory" : "file", name, ErrorText(err)));
      return common::Error(ErrorText(err));
    }
    Print(fmt::format("  Removed {}: {}\n", folder ? "directory" : "file", name));
    if (dir == d.configDir) {
      ++counts.config;
    } else {
      ++counts.log;
    }
  }
  return {};
}

common::Status CleanTemp(const ServiceDeps& d, Counts& counts) {
  Print(fmt::format("Cleaning temporary files in: {}\n", d.tempDir));
  std::error_code ec;
  if (!fs::exists(d.tempDir, ec)) return {};
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(d.tempDir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return common::Error(fmt::format("failed to read temp directory: {}", ErrorText(ec)));
  std::sort(entries.begin(), entries.end());
  for (const auto& p : entries) {
    const std::string name = p.filename().string();
    if (name.rfind("lumarest", 0) != 0) continue;
    std::error_code rm;
    fs::remove(p, rm);  // a file, a link or an empty folder; never a folder's contents
    if (rm) {
      Print(fmt::format("  Failed to remove temp file {}: {}\n", name, ErrorText(rm)));
      return common::Error(ErrorText(rm));
    }
    Print(fmt::format("  Removed temp file: {}\n", name));
    ++counts.temp;
  }
  return {};
}

}  // namespace

void SetServiceDeps(ServiceDeps deps) {
  std::lock_guard lock(depsMu);
  serviceDeps = std::move(deps);
}

common::Status HandleAgent(const std::vector<std::string>& args) {
  const ServiceDeps d = Deps();
  const std::string status = StatusWord(d);
  const std::string shown = status == "Unknown" ? "Not Installed" : status;
  const std::string verb = args.empty() ? "" : Lower(args[0]);
  if (verb.empty() || verb == "status") {
    PrintAgent(shown);
    return {};
  }
  if (verb == "test-exit" || verb == "testexit") return TestExit(d, status, "failed to call test-exit: {}");
  if (verb == "restart") {
    if (status == "Running" || !d.call("Daemon.ExitForRestart", {})) {
      Print("Restarting agent...\n");
      auto r = ControlAfter(d, "restart", status, "trouble restarting service: {}");
      if (!r) return r.error();
      PrintAgent(*r);
      return {};
    }
    Print("Agent runs in the foreground; it exits now and its supervisor starts it again\n");
    return {};
  }
  auto on = util::YesNoToBool(verb);
  if (!on) return common::Error("'agent' requires: on/off, start/stop, restart, or status");
  if (*on) {
    if (status == "Running") return common::Error("agent is already running");
    Print("Starting agent...\n");
    auto r = ControlAfter(d, "start", status, "trouble starting service: {}");
    if (!r) return r.error();
    PrintAgent(*r);
    return {};
  }
  if (status == "Stopped") return common::Error("agent is not running");
  Print("Stopping agent...\n");
  auto r = ControlAfter(d, "stop", status, "trouble stopping service: {}");
  if (!r) return r.error();
  PrintAgent(*r);
  return {};
}

common::Status HandleExit(const std::vector<std::string>&) {
  const ServiceDeps d = Deps();
  return TestExit(d, StatusWord(d), "failed to exit daemon: {}");
}

common::Status HandleInstall(const std::vector<std::string>&) {
  const ServiceDeps d = Deps();
  const std::string status = StatusWord(d);
  if (status == "Unknown") {
    Print("Installing Lumarest Agent...\n");
    (void)d.setupConfigDir();
    (void)d.control("install");  // the status printed below shows the outcome
    auto r = d.control("start");
    if (!r) return common::Error("trouble starting service: " + r.error().Message(), r.error().Kind());
    Print("Lumarest daemon status is " + *r + "\n");
    d.setupNativeEnvironment();
    Print("Installation complete.\n");
    return {};
  }
  Print("Reinstalling Lumarest Agent...\n");
  if (status == "Running") {
    // Removing a service whose agent still runs would leave that agent behind.
    if (auto r = d.control("stop"); !r)
      return common::Error("trouble stopping service: " + r.error().Message(), r.error().Kind());
  }
  (void)d.control("uninstall");
  (void)d.control("install");
  auto r = d.control("start");
  if (!r) return common::Error("trouble starting service after reinstall: " + r.error().Message(), r.error().Kind());
  Print("Lumarest Agent reinstalled successfully.\n");
  Print("Lumarest daemon status is " + *r + "\n");
  return {};
}

common::Status HandleUninstall(const std::vector<std::string>& args) {
  if (!args.empty()) {
    Print("Usage: lumarest uninstall\n  Stops and removes the Lumarest service.\n");
    return {};
  }
  const ServiceDeps d = Deps();
  Print("Uninstalling Lumarest Agent...\n");
  d.tunnelControl("stop");
  if (StatusWord(d) == "Running") {
    Print("Stopping Lumarest Agent\n");
    if (auto r = d.control("stop"); !r)
      return common::Error("could not stop Agent: " + r.error().Message(), r.error().Kind());
  }
  if (StatusWord(d) != "Unknown") (void)d.control("uninstall");
  d.cleanupBypass();
  d.teardownNativeEnvironment();
  Print("Uninstall complete.\n");
  return {};
}

common::Status HandleRun(const std::vector<std::string>& args) {
  const ServiceDeps d = Deps();
  const bool exitMode = !args.empty() && Lower(args[0]) == "exit";
  if (exitMode) Print("Running in exit mode - will exit after initial sync (leaving WireGuard running)\n");
  models::Config cfg = daemon::ConfigCopy();
  logging::EnableLogging(config::Dirs().agentLogFile, logging::ParseLevel(cfg.LogLevel));
  logging::UpdateSettings(cfg.LogLevel, cfg.LogAreas);
  daemon::AppStateManager().SetAgent("Running");
  if (exitMode) platform::SetEnv(daemon::kExitAfterSyncEnv, "true");
  auto r = d.control("run");
  if (exitMode) {
    if (r) Print("Agent exited - WireGuard tunnel remains active\n");
    platform::UnsetEnv(daemon::kExitAfterSyncEnv);
  }
  if (!r) return r.error();
  return {};
}

common::Status HandleIdentity(const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "new" || args[1] != "yes") {
    Print(
        "Usage: lumarest identity new yes\n"
        "  Registers this device as a new one, with a new address and name record.\n"
        "  It stays logged in. Its previous record stays in the account, offline.\n");
    return {};
  }
  const ServiceDeps d = Deps();
  const std::string guid = d.newUUID();
  if (guid.empty()) return common::Error("could not store the new identity: no random source");
  if (auto st = d.storeIdentity(guid); !st.ok())
    return common::Error("could not store the new identity: " + st.Message(), st.error().Kind());
  if (d.inContainer()) {
    Print("This device has a new identity. Restart the container to use it.\n");
    return {};
  }
  if (StatusWord(d) == "Running") {
    if (auto r = d.control("stop"); !r)
      return common::Error("could not stop the Agent: " + r.error().Message(), r.error().Kind());
    if (auto r = d.control("start"); !r)
      return common::Error("could not start the Agent: " + r.error().Message(), r.error().Kind());
  }
  Print(
      "This device now has a new identity. It stays logged in.\n"
      "Its previous record stays in the account, offline. You can delete it in the portal.\n");
  return {};
}

common::Status HandleReset(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "yes") {
    Print("Usage: lumarest reset yes\n  Deletes the configuration, the login and the logs of this computer.\n");
    return {};
  }
  const ServiceDeps d = Deps();
  for (const auto& dir : {d.configDir, d.logDir})
    if (auto st = CheckProductFolder(dir); !st.ok()) return st;
  Print("Resetting Lumarest configuration...\n");
  const bool wasRunning = StatusWord(d) == "Running";
  if (wasRunning) {
    Print("Stopping Lumarest Agent\n");
    d.tunnelControl("stop");
    if (auto r = d.control("stop"); !r)
      return common::Error("could not stop Agent: " + r.error().Message(), r.error().Kind());
    d.cleanupBypass();
  }
  d.disableLogging();
  Counts counts;
  for (const auto& dir : {d.configDir, d.logDir})
    if (auto st = CleanFolder(d, dir, counts); !st.ok()) return st;
  if (auto st = CleanTemp(d, counts); !st.ok()) return st;
  Print(fmt::format(
      "\nReset complete:\n  • Configuration files removed: {}\n  • Log files removed: {}\n"
      "  • Temporary files removed: {}\n",
      counts.config, counts.log, counts.temp));
  if (wasRunning) {
    if (auto r = d.control("start"); !r) Print("  Could not start the Agent again: " + r.error().Message() + "\n");
  }
  Print("\nLumarest has been reset to default configuration\n  Run 'lumarest login' to authenticate again\n");
  return {};
}

}  // namespace lumarest::handlers
