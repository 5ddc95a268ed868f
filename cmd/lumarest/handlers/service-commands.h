#pragma once
// The service, identity and reset commands: they act on the service manager, the registry and
// the data folder from the command-line process itself.
#include <functional>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/rpcclient/value.h"

namespace lumarest::handlers {

// What the commands ask of the machine; an empty member is the real one.
struct ServiceDeps {
  // The service verbs ("status", "start", "stop", "restart", "install", "uninstall", "run").
  std::function<common::Result<std::string>(const std::string& verb)> control;
  // One request to the agent, the default time-out.
  std::function<common::Result<rpcclient::Map>(const std::string& method, const rpcclient::Map& args)> call;
  // Asks the agent to stop or start the tunnel; failures are not reported.
  std::function<void(const std::string& word)> tunnelControl;
  std::function<void()> cleanupBypass;
  std::function<void()> setupNativeEnvironment;
  std::function<void()> teardownNativeEnvironment;
  std::function<common::Status()> setupConfigDir;
  std::function<bool()> inContainer;
  std::function<std::string()> newUUID;
  std::function<common::Status(const std::string& guid)> storeIdentity;
  std::function<void()> disableLogging;
  std::string configDir, logDir, tempDir;  // empty: the process's folders
};
void SetServiceDeps(ServiceDeps deps);

common::Status HandleAgent(const std::vector<std::string>& args);
common::Status HandleExit(const std::vector<std::string>& args);
common::Status HandleInstall(const std::vector<std::string>& args);
common::Status HandleUninstall(const std::vector<std::string>& args);
common::Status HandleRun(const std::vector<std::string>& args);
common::Status HandleIdentity(const std::vector<std::string>& args);
common::Status HandleReset(const std::vector<std::string>& args);

// Whether the path itself is a symbolic link or (Windows) a junction or other reparse point.
bool IsLink(const std::string& path);

}  // namespace lumarest::handlers
