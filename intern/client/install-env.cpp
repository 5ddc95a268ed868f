#include "intern/client/install-env.h"

#include <cctype>

#include "intern/config/paths.h"
#include "intern/firewall/firewall.h"
#include "intern/logging/logging.h"
#include "intern/platform/platform.h"
#include "intern/powershell/powershell.h"
#include "intern/registry/registry.h"

namespace lumarest::client {

namespace {

constexpr const char* kArea = "cli";

InstallEnvDeps WithDefaults(InstallEnvDeps d) {
  if (!d.registry) d.registry = &platform::SystemRegistry();
  if (!d.powershell) d.powershell = powershell::Exec;
  if (!d.run) d.run = platform::RunTool;
  if (!d.removeProductRules) d.removeProductRules = [] { (void)firewall::Firewall().RemoveAllRules(); };
  if (d.uiExe.empty()) d.uiExe = config::Dirs().uiExe;
  if (d.system32Dir.empty()) d.system32Dir = config::Dirs().system32Dir;
  return d;
}

// The group goes into a PowerShell script: only plain names get there.
bool PlainName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == ' ' || c == '-' || c == '_')) return false;
  return true;
}

}  // namespace

void SetupNativeEnvironment(const InstallEnvDeps& given) {
  const InstallEnvDeps d = WithDefaults(given);
  if (auto st = registry::AddRun(kStartEntry, registry::RunCommandLine(d.uiExe), *d.registry); !st.ok())
    logging::Debugf(kArea, "Trouble adding to registry: {}", st.Message());
}

common::Status deleteFirewallGroupRules(const std::string& group, const InstallEnvDeps& given) {
  if (!PlainName(group)) return common::Error("invalid firewall group name", common::ErrorKind::kInvalid);
  const InstallEnvDeps d = WithDefaults(given);
  auto removed = d.powershell("Remove-NetFirewallRule -Group \"" + group + "\" -ErrorAction SilentlyContinue");
  if (removed.ok()) return {};
  auto left = d.powershell("Get-NetFirewallRule -Group \"" + group + "\" -ErrorAction SilentlyContinue");
  if (left.ok() && left->find_first_not_of(" \t\r\n") != std::string::npos)
    return common::Error("failed to remove rules in group '" + group + "': " + removed.error().Message());
  return {};
}

void TeardownNativeEnvironment(const InstallEnvDeps& given) {
  const InstallEnvDeps d = WithDefaults(given);
  (void)registry::DeleteRun(kStartEntry, *d.registry);
  (void)deleteFirewallGroupRules(kFirewallGroup, d);
  (void)d.run(platform::JoinPath(d.system32Dir, "netsh.exe"),
              {"advfirewall", "firewall", "delete", "rule", std::string("name=") + kIPv6BlockRule}, {});
  // An agent that ended without its stop sequence leaves its rules, which have no group.
  d.removeProductRules();
}

}  // namespace lumarest::client
