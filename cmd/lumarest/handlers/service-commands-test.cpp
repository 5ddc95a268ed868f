#include "cmd/lumarest/handlers/service-commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "cmd/lumarest/daemon/core/daemon-test-support.h"
#include "cmd/lumarest/handlers/command-table.h"
#include "intern/registry/registry.h"

namespace lumarest::handlers {
namespace {

namespace fs = std::filesystem;

// A service manager that keeps one service's state and records every verb, and the agent's
// requests; every call of the commands lands in one ordered trace.
struct Machine {
  std::string state = "Unknown";
  std::set<std::string> failing;
  std::map<std::string, rpcclient::Map> replies;  // absent: the agent does not answer
  std::vector<std::string> trace;

  common::Result<std::string> Control(const std::string& verb) {
    trace.push_back(verb);
    if (failing.count(verb)) return common::Error(verb + " failed");
    if (verb == "status") return state;
    const bool installed = state != "Unknown";
    if (verb == "install") {
      if (installed) return common::Error("The specified service already exists.", common::ErrorKind::kExists);
      state = "Stopped";
    } else if (verb == "uninstall") {
      if (!installed) return common::Error("no service", common::ErrorKind::kNotExist);
      state = "Unknown";
    } else if (verb == "start" || verb == "restart") {
      if (!installed) return common::Error("no service", common::ErrorKind::kNotExist);
      if (verb == "start" && state == "Running") return common::Error("already running");
      state = "Running";
    } else if (verb == "stop") {
      if (!installed) return common::Error("no service", common::ErrorKind::kNotExist);
      if (state != "Running") return common::Error("The service has not been started.");
      state = "Stopped";
    }
    return state;
  }

  ServiceDeps Deps(const fs::path& root) {
    ServiceDeps d;
    d.control = [this](const std::string& verb) { return Control(verb); };
    d.call = [this](const std::string& method, const rpcclient::Map&) -> common::Result<rpcclient::Map> {
      trace.push_back(method);
      auto it = replies.find(method);
      if (it == replies.end()) return common::Error("the agent is not running", common::ErrorKind::kNotExist);
      return it->second;
    };
    d.tunnelControl = [this](const std::string& word) { trace.push_back("tunnel " + word); };
    d.cleanupBypass = [this] { trace.push_back("cleanup bypass"); };
    d.setupNativeEnvironment = [this] { trace.push_back("setup environment"); };
    d.teardownNativeEnvironment = [this] { trace.push_back("teardown environment"); };
    d.setupConfigDir = [this] {
      trace.push_back("setup data folder");
      return common::Status();
    };
    d.inContainer = [] { return false; };
    d.disableLogging = [this] { trace.push_back("logging off"); };
    d.configDir = (root / "ProgramData" / "Lumarest").string();
    d.logDir = d.configDir;
    d.tempDir = (root / "Temp").string();
    return d;
  }
};

struct Outcome {
  std::string out;
  std::string error;  // empty: success
};

Outcome Invoke(const CommandHandler& handler, const std::vector<std::string>& words) {
  ::testing::internal::CaptureStdout();
  auto st = handler(words);
  Outcome o{::testing::internal::GetCapturedStdout(), st.ok() ? "" : st.Message()};
  return o;
}

class ServiceCommands : public daemon::testing::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    SetServiceDeps(machine_.Deps(root_));
  }
  void TearDown() override {
    SetServiceDeps({});
    ServiceFixture::TearDown();
  }
  Machine machine_;
};

TEST_F(ServiceCommands, AgentVerbsByServiceState) {
  struct Case {
    std::string state;
    std::vector<std::string> words;
    std::string out, error;
    std::vector<std::string> trace;
  } cases[] = {
      {"Unknown", {}, "Agent: Not Installed\n", "", {"status"}},
      {"Running", {"STATUS"}, "Agent: Running\n", "", {"status"}},
      // A service that is not installed is asked anyway and answers with its status.
      {"Unknown", {"stop"}, "Stopping agent...\nAgent: Unknown\n", "", {"status", "stop", "status"}},
      {"Unknown", {"start"}, "Starting agent...\nAgent: Unknown\n", "", {"status", "start", "status"}},
      {"Stopped", {" Up "}, "Starting agent...\nAgent: Running\n", "", {"status", "start"}},
      {"Running", {"0"}, "Stopping agent...\nAgent: Stopped\n", "", {"status", "stop"}},
      {"Running", {"on"}, "", "agent is already running", {"status"}},
      {"Stopped", {"off"}, "", "agent is not running", {"status"}},
      {"Running", {"maybe"}, "", "'agent' requires: on/off, start/stop, restart, or status", {"status"}},
      // A running service restarts through the manager without asking the agent.
      {"Running", {"restart"}, "Restarting agent...\nAgent: Running\n", "", {"status", "restart"}},
      // A stopped service and no agent answering: the manager starts it.
      {"Stopped",
       {"restart"},
       "Restarting agent...\nAgent: Running\n",
       "",
       {"status", "Daemon.ExitForRestart", "restart"}},
  };
  for (const auto& c : cases) {
    machine_.state = c.state;
    machine_.trace.clear();
    auto o = Invoke(HandleAgent, c.words);
    EXPECT_EQ(o.out, c.out) << c.state << " " << (c.words.empty() ? "" : c.words[0]);
    EXPECT_EQ(o.error, c.error) << c.state << " " << (c.words.empty() ? "" : c.words[0]);
    EXPECT_EQ(machine_.trace, c.trace) << c.state << " " << (c.words.empty() ? "" : c.words[0]);
  }
}

TEST_F(ServiceCommands, AFailedServiceActionIsTheCommandsError) {
  machine_.state = "Stopped";
  machine_.failing = {"start"};
  EXPECT_EQ(Invoke(HandleAgent, {"start"}).error, "trouble starting service: start failed");
  machine_.state = "Running";
  machine_.failing = {"stop"};
  EXPECT_EQ(Invoke(HandleAgent, {"stop"}).error, "trouble stopping service: stop failed");
  machine_.failing = {"restart"};
  EXPECT_EQ(Invoke(HandleAgent, {"restart"}).error, "trouble restarting service: restart failed");
}

TEST_F(ServiceCommands, AForegroundAgentIsToldToExitForItsSupervisor) {
  machine_.state = "Stopped";
  machine_.replies["Daemon.ExitForRestart"] = rpcclient::Map{};
  auto o = Invoke(HandleAgent, {"restart"});
  EXPECT_EQ(o.out, "Agent runs in the foreground; it exits now and its supervisor starts it again\n");
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"status", "Daemon.ExitForRestart"}));
}

TEST_F(ServiceCommands, TestExitAndExitPrintTheAgentsReply) {
  machine_.state = "Running";
  machine_.replies["Daemon.TestExit"] =
      rpcclient::Map{{"Message", "Exit requested"}, {"Status", "ok"}, {"Warning", "tunnel left up"}};
  const std::string want =
      "Waiting for sync to complete, then exiting daemon (WireGuard left intact)...\nExit requested\nok\n"
      "Warning: tunnel left up\n";
  EXPECT_EQ(Invoke(HandleAgent, {"test-exit"}).out, want);
  EXPECT_EQ(Invoke(HandleExit, {}).out, want);
  // A reply without texts prints only the waiting line; texts of another kind count as absent.
  machine_.replies["Daemon.TestExit"] = rpcclient::Map{{"Message", std::int64_t{3}}};
  EXPECT_EQ(Invoke(HandleAgent, {"testexit"}).out,
            "Waiting for sync to complete, then exiting daemon (WireGuard left intact)...\n");

  machine_.replies.clear();
  EXPECT_EQ(Invoke(HandleAgent, {"test-exit"}).error, "failed to call test-exit: the agent is not running");
  EXPECT_EQ(Invoke(HandleExit, {}).error, "failed to exit daemon: the agent is not running");
  machine_.state = "Stopped";
  machine_.trace.clear();
  EXPECT_EQ(Invoke(HandleExit, {}).error, "agent is not running");
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"status"}));
}

TEST_F(ServiceCommands, AFreshInstallPreparesInstallsAndStarts) {
  auto o = Invoke(HandleInstall, {"ignored"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "Installing Lumarest Agent...\nLumarest daemon status is Running\nInstallation complete.\n");
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"status", "setup data folder", "install", "start",
                                                      "setup environment"}));
}

TEST_F(ServiceCommands, ASecondInstallReinstallsARunningService) {
  machine_.state = "Running";
  auto o = Invoke(HandleInstall, {});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out,
            "Reinstalling Lumarest Agent...\nLumarest Agent reinstalled successfully.\n"
            "Lumarest daemon status is Running\n");
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"status", "stop", "uninstall", "install", "start"}));

  machine_.state = "Stopped";
  machine_.failing = {"start"};
  EXPECT_EQ(Invoke(HandleInstall, {}).error, "trouble starting service after reinstall: start failed");
  machine_.state = "Unknown";
  EXPECT_EQ(Invoke(HandleInstall, {}).error, "trouble starting service: start failed");
}

TEST_F(ServiceCommands, UninstallStopsARunningServiceBeforeRemovingIt) {
  machine_.state = "Running";
  auto o = Invoke(HandleUninstall, {});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "Uninstalling Lumarest Agent...\nStopping Lumarest Agent\nUninstall complete.\n");
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"tunnel stop", "status", "stop", "status", "uninstall",
                                                      "cleanup bypass", "teardown environment"}));
  EXPECT_EQ(machine_.state, "Unknown");

  // An agent that will not stop keeps its service: nothing is removed under it.
  machine_.state = "Running";
  machine_.failing = {"stop"};
  machine_.trace.clear();
  EXPECT_EQ(Invoke(HandleUninstall, {}).error, "could not stop Agent: stop failed");
  EXPECT_EQ(machine_.state, "Running");
  EXPECT_EQ(std::count(machine_.trace.begin(), machine_.trace.end(), "uninstall"), 0);
}

TEST_F(ServiceCommands, UninstallWithoutAServiceStillCleansUp) {
  auto o = Invoke(HandleUninstall, {});
  EXPECT_EQ(o.out, "Uninstalling Lumarest Agent...\nUninstall complete.\n");
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"tunnel stop", "status", "status", "cleanup bypass",
                                                      "teardown environment"}));
  machine_.trace.clear();
  EXPECT_EQ(Invoke(HandleUninstall, {"now"}).out, "Usage: lumarest uninstall\n  Stops and removes the Lumarest service.\n");
  EXPECT_TRUE(machine_.trace.empty());
}

TEST_F(ServiceCommands, IdentityStoresANewIdentifierAndRestartsARunningAgent) {
  const std::string usage =
      "Usage: lumarest identity new yes\n"
      "  Registers this device as a new one, with a new address and name record.\n"
      "  It stays logged in. Its previous record stays in the account, offline.\n";
  // The machine's registry may already hold an identifier (under Wine it outlives a test): a usage
  // answer leaves whatever is there as it was.
  const auto before = registry::GetCwGUID();
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"new"}, {"NEW", "YES"}, {"new", "yes", "x"}}) {
    EXPECT_EQ(Invoke(HandleIdentity, words).out, usage);
    const auto now = registry::GetCwGUID();
    EXPECT_EQ(now.ok(), before.ok());
    if (now.ok() && before.ok()) {
      EXPECT_EQ(*now, *before);
    }
  }
  machine_.state = "Running";
  machine_.trace.clear();
  auto o = Invoke(HandleIdentity, {"new", "yes"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out,
            "This device now has a new identity. It stays logged in.\n"
            "Its previous record stays in the account, offline. You can delete it in the portal.\n");
  auto stored = platform::ReadRegValue(platform::SystemRegistry(), platform::RegHive::kLocalMachine,
                                       R"(SOFTWARE\Corbelwick)", "GUID");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(std::regex_match(stored->text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                        "[0-9a-f]{12}")))
      << stored->text;
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"status", "stop", "start"}));

  // A stopped agent picks the identifier up at its next start; a second run makes another one.
  machine_.state = "Stopped";
  machine_.trace.clear();
  ASSERT_EQ(Invoke(HandleIdentity, {"new", "yes"}).error, "");
  EXPECT_NE(registry::GetCwGUID().value_or(""), stored->text);
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"status"}));
}

void Write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST_F(ServiceCommands, ResetEmptiesTheSharedDataFolderAndTheProductsTempFiles) {
  const fs::path data = root_ / "ProgramData" / "Lumarest";
  const fs::path temp = root_ / "Temp";
  const fs::path outside = root_ / "elsewhere";
  fs::remove_all(data);
  Write(data / "config.json");
  Write(data / "lumarest.log");
  Write(data / "backup" / "old" / "config.json");
  Write(outside / "keep.txt");
  // A link to a folder outside (Windows: only where the process may make links).
  std::error_code linkErr;
  fs::create_directory_symlink(outside, data / "linked", linkErr);
  const bool linked = !linkErr;
  Write(temp / "lumarest-ui.log");
  Write(temp / "lumarest-upgrade.cmd");
  Write(temp / "LumarestInstaller.exe");
  Write(temp / "other.txt");
  machine_.state = "Running";

  EXPECT_EQ(Invoke(HandleReset, {"YES"}).out,
            "Usage: lumarest reset yes\n  Deletes the configuration, the login and the logs of this computer.\n");
  EXPECT_TRUE(fs::exists(data / "config.json"));

  machine_.trace.clear();
  auto o = Invoke(HandleReset, {"yes"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "Resetting Lumarest configuration...\n"
                   "Stopping Lumarest Agent\n"
                   "Cleaning log directory: " + data.string() + "\n"
                   "  Removed directory: backup\n"
                   "  Removed file: config.json\n"
                   + std::string(linked ? "  Removed file: linked\n" : "") +
                   "  Removed file: lumarest.log\n"
                   "Cleaning log directory: " + data.string() + "\n"
                   "Cleaning temporary files in: " + temp.string() + "\n"
                   "  Removed temp file: lumarest-ui.log\n"
                   "  Removed temp file: lumarest-upgrade.cmd\n"
                   "\nReset complete:\n"
                   "  • Configuration files removed: " + std::to_string(linked ? 4 : 3) + "\n"
                   "  • Log files removed: 0\n"
                   "  • Temporary files removed: 2\n"
                   "\nLumarest has been reset to default configuration\n"
                   "  Run 'lumarest login' to authenticate again\n");
  EXPECT_TRUE(fs::is_empty(data));
  // The link went, not what it pointed to.
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(temp / "LumarestInstaller.exe"));
  EXPECT_TRUE(fs::exists(temp / "other.txt"));
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"status", "tunnel stop", "stop", "cleanup bypass",
                                                      "logging off", "start"}));
}

TEST_F(ServiceCommands, ResetOfAStoppedAgentTouchesNoServiceAndAFailedRestartIsOnlyReported) {
  const fs::path data = root_ / "ProgramData" / "Lumarest";
  Write(data / "config.json");
  machine_.state = "Stopped";
  machine_.trace.clear();
  auto o = Invoke(HandleReset, {"yes"});
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(machine_.trace, (std::vector<std::string>{"status", "logging off"}));
  EXPECT_EQ(o.out.find("Removed temp file"), std::string::npos) << o.out;  // no temp folder: skipped silently

  machine_.state = "Running";
  machine_.failing = {"start"};
  o = Invoke(HandleReset, {"yes"});
  EXPECT_EQ(o.error, "");
  EXPECT_NE(o.out.find("  Could not start the Agent again: start failed\n"), std::string::npos) << o.out;
}

TEST_F(ServiceCommands, ResetRefusesAFolderThatIsNotTheProductsOwn) {
  const fs::path home = root_ / "home" / "Lumarest";
  fs::create_directories(home);
  platform::SetEnv("HOME", home.string());
  for (const std::string& dir : std::vector<std::string>{"/", (root_ / "ProgramData").string(), home.string()}) {
    ServiceDeps d = machine_.Deps(root_);
    d.configDir = d.logDir = dir;
    SetServiceDeps(d);
    machine_.trace.clear();
    auto o = Invoke(HandleReset, {"yes"});
    EXPECT_EQ(o.error, "refusing to reset " + dir + ": not the product's data folder");
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(machine_.trace.empty());
  }
  platform::UnsetEnv("HOME");
  EXPECT_TRUE(fs::exists(root_ / "ProgramData"));
}

// The real service verbs against the simulated service manager of this test's own root.
TEST_F(ServiceCommands, NotInstalledAgainstTheServiceManager) {
  SetServiceDeps(ServiceDeps{.call = machine_.Deps(root_).call,
                             .tunnelControl = [](const std::string&) {},
                             .cleanupBypass = [] {},
                             .configDir = (root_ / "ProgramData" / "Lumarest").string(),
                             .logDir = (root_ / "ProgramData" / "Lumarest").string(),
                             .tempDir = (root_ / "Temp").string()});
  EXPECT_EQ(Invoke(HandleAgent, {}).out, "Agent: Not Installed\n");
  auto stop = Invoke(HandleAgent, {"stop"});
  EXPECT_EQ(stop.error, "");
  EXPECT_EQ(stop.out, "Stopping agent...\nAgent: Unknown\n");
  auto un = Invoke(HandleUninstall, {});
  EXPECT_EQ(un.error, "");
  EXPECT_EQ(un.out, "Uninstalling Lumarest Agent...\nUninstall complete.\n");
}

TEST_F(ServiceCommands, TheCommandTableRunsTheServiceCommands) {
  machine_.state = "Stopped";
  EXPECT_EQ(Invoke(CommandTable().at("agent").Handler, {}).out, "Agent: Stopped\n");
  EXPECT_EQ(Invoke(CommandTable().at("start").Handler, {}).out, "Starting agent...\nAgent: Running\n");
  EXPECT_EQ(Invoke(CommandTable().at("exit").Handler, {}).error, "failed to exit daemon: the agent is not running");
  EXPECT_EQ(Invoke(CommandTable().at("identity").Handler, {}).out.rfind("Usage: lumarest identity new yes\n", 0), 0u);
  EXPECT_EQ(Invoke(CommandTable().at("reset").Handler, {}).out.rfind("Usage: lumarest reset yes\n", 0), 0u);
  EXPECT_EQ(Invoke(CommandTable().at("uninstall").Handler, {"x"}).out.rfind("Usage: lumarest uninstall\n", 0), 0u);
}

}  // namespace
}  // namespace lumarest::handlers
