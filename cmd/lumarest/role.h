#pragma once
// The agent executable's three roles, chosen once at start.
#include <string>
#include <vector>

namespace lumarest::entry {

enum class Role { kTunnelService, kService, kCommandLine };

// args excludes the program name. The exact "/service NAME" form wins over everything.
Role ChooseRole(const std::vector<std::string>& args, bool inService);
// The agent variant of the configuration manager (creates a missing config.json) is made first in a
// service process, for the exact word "run" and for "sync" in any case.
bool WantsAgentConfigVariant(const std::vector<std::string>& args, bool inService);

}  // namespace lumarest::entry
