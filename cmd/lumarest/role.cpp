#include "cmd/lumarest/role.h"

namespace lumarest::entry {

Role ChooseRole(const std::vector<std::string>& args, bool inService) {
  if (args.size() == 2 && args[0] == "/service") return Role::kTunnelService;
  if (inService) return Role::kService;
  return Role::kCommandLine;
}

bool WantsAgentConfigVariant(const std::vector<std::string>& args, bool inService) {
  return inService || (!args.empty() && args[0] == "run");
}

}  // namespace lumarest::entry
