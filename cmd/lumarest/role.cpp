#include "cmd/lumarest/role.h"

namespace lumarest::entry {

Role ChooseRole(const std::vector<std::string>& args, bool inService) {
  if (args.size() == 2 && args[0] == "/service") return Role::kTunnelService;
  if (inService) return Role::kService;
  return Role::kCommandLine;
}

bool WantsAgentConfigVariant(const std::vector<std::string>& args, bool inService) {
  if (inService) return true;
  if (args.empty()) return false;
  // sync runs one sync in its own process when no agent serves the pipe.
  std::string word = args[0];
  for (auto& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return args[0] == "run" || word == "sync";
}

}  // namespace lumarest::entry
