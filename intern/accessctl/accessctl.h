#pragma once
// Access lists: what each peer may reach (this computer, its local network), the shortest list
// that grants the same, and the two address sets the packet gateway enforces.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/windivfw/acl.h"

namespace lumarest::windivfw {
class Gateway;
}

namespace lumarest::accessctl {

using models::ACLEntry;

// Node ID -> effective rights, for each peer some entry covers.
std::map<std::string, ACLEntry> ExpandACL(const std::vector<ACLEntry>& entries, const std::vector<models::Peer>& peers,
                                          std::string_view selfNodeID, std::string_view accountID);

// The shortest list that expands to the same per-peer rights. Entries that name no peer known yet
// are kept, so that a peer keeps its rights when it joins after the list was set.
std::vector<ACLEntry> CompactACL(const std::vector<ACLEntry>& entries, const std::vector<models::Peer>& peers,
                                 std::string_view selfNodeID, std::string_view accountID);

// A list the server once made as a default and that no longer fits the account: its one entry
// names the account twice ("<acct>.<acct>") or is a wildcard of some other account.
bool StaleDefaultACL(const std::vector<ACLEntry>& acl, std::string_view accountID);

struct ACLIPs {
  std::vector<std::string> device;
  std::vector<std::string> network;
};
ACLIPs CalculateACLIPs(const models::Config& cfg);
std::vector<std::string> AllPeerSecureIPs(const models::Config& cfg);

// One allow rule per device address, then "drop-all".
std::vector<windivfw::ACLRule> DeviceRules(const std::vector<std::string>& device);

// Sorted (added, removed).
std::pair<std::vector<std::string>, std::vector<std::string>> DiffSets(const std::vector<std::string>& before,
                                                                        const std::vector<std::string>& after);

// What the access sets are pushed to; the packet gateway in the agent, a fake in tests.
class ACLGateway {
 public:
  virtual ~ACLGateway() = default;
  virtual common::Status UpdateACL(const std::vector<windivfw::ACLRule>& rules) = 0;
  virtual void UpdateNetworkACL(const std::vector<std::string>& allowed) = 0;
};

// The running packet gateway as an ACLGateway.
std::shared_ptr<ACLGateway> WrapGateway(std::shared_ptr<windivfw::Gateway> gateway);

// Called when the gateway is created (or with none when it fails or stops).
void SetWinDivertInstance(std::shared_ptr<ACLGateway> gateway);

// Computes both sets from the configuration and pushes them; everyone is allowed while access
// control is off.
void UpdateACLs(const models::Config& cfg);

// Forgets the gateway and the last enforced sets.
void ResetForTest();

}  // namespace lumarest::accessctl
