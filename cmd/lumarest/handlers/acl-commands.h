#pragma once
// accesscontrol (and acl): this device's access list shown and edited by effective per-peer
// flags; every change sends the whole new list to the agent.
#include <map>
#include <string>
#include <vector>

#include "cmd/lumarest/handlers/command-table.h"
#include "intern/common/result.h"
#include "intern/models/config.h"

namespace lumarest::handlers {

common::Status HandleAccessControl(const std::vector<std::string>& args);

// Which flags a sub-command touches or a listing filters on.
struct Scope {
  bool device = false;
  bool network = false;
};
// From the first word only; none (or a blank one) is both.
common::Result<Scope> parseScope(const std::vector<std::string>& words);
// A part without a dot completed with "." and the account ID.
std::string normalizeACLID(const std::string& token, const std::string& accountID);
// The completed ID when it is the account's wildcard or a peer's NodeID.
common::Result<std::string> resolveACLID(const std::string& token, const std::vector<models::Peer>& peers,
                                         const std::string& accountID);
// Every other peer's effective flags under the stored list.
std::map<std::string, models::ACLEntry> effectiveStateMap(const models::Config& cfg);
// The entries with a flag set, by ID.
models::ACL emitFromEffective(const std::map<std::string, models::ACLEntry>& state);

common::Result<const CommandHandler*> findACLSubcommand(const std::string& word);
SubcommandMap BuildACLSubcommands();
std::string ACLHelpText();

}  // namespace lumarest::handlers
