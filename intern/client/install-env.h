#pragma once
// What an installation adds to Windows outside the agent's service, and its removal: the start
// entry that launches the desktop program at logon, and the product's firewall rules. Run by the
// command line's install and uninstall, in its own process; every failure is only logged.
#include <functional>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/platform/process.h"
#include "intern/platform/registry.h"

namespace lumarest::client {

inline constexpr const char* kStartEntry = "Lumarest Load Systray";
inline constexpr const char* kFirewallGroup = "Lumarest";
inline constexpr const char* kIPv6BlockRule = "Lumarest Route IPv6 Block";

// What the wrappers ask of the host; an empty member is the real one.
struct InstallEnvDeps {
  platform::Registry* registry = nullptr;
  std::function<common::Result<std::string>(const std::string& script)> powershell;
  std::function<common::Result<platform::ToolResult>(const std::string& path, const std::vector<std::string>& args,
                                                     const platform::ToolOptions& options)>
      run;
  // Removes the rules named "Lumarest..." (they carry no group).
  std::function<void()> removeProductRules;
  std::string uiExe;
  std::string system32Dir;
};

void SetupNativeEnvironment(const InstallEnvDeps& deps = {});
void TeardownNativeEnvironment(const InstallEnvDeps& deps = {});
// An error only when removing failed and rules of the group can still be listed.
common::Status deleteFirewallGroupRules(const std::string& group, const InstallEnvDeps& deps = {});

}  // namespace lumarest::client
