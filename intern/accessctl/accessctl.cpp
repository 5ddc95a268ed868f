#include "intern/accessctl/accessctl.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "intern/logging/logging.h"
#include "intern/windivfw/gateway.h"

namespace lumarest::accessctl {
namespace {

constexpr std::string_view kArea = "acl";
constexpr std::string_view kFirewallArea = "firewall";

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

// The first two dot-separated parts, or none for a node ID of fewer than two.
std::optional<std::string> GroupKey(std::string_view nodeID) {
  const auto first = nodeID.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = nodeID.find('.', first + 1);
  return std::string(nodeID.substr(0, second));
}

bool AnyRight(const ACLEntry& e) { return e.Device || e.Network; }

// A peer's overlay addresses: the field may hold a comma list.
std::vector<std::string> SplitAddresses(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    const auto part = Trim(text.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Insertion-ordered, without repeats or empty members.
class OrderedSet {
 public:
  void Add(const std::string& s) {
    if (!s.empty() && seen_.insert(s).second) items_.push_back(s);
  }
  std::vector<std::string> Take() { return std::move(items_); }
  std::size_t Size() const { return items_.size(); }

 private:
  std::unordered_set<std::string> seen_;
  std::vector<std::string> items_;
};

struct Known {
  std::unordered_set<std::string> peers;
  std::unordered_map<std::string, std::vector<std::string>> groups;  // members in peer order
};

Known KnownPeers(const std::vector<models::Peer>& peers, std::string_view selfNodeID) {
  Known k;
  for (const auto& p : peers) {
    if (p.NodeID.empty() || p.NodeID == selfNodeID) continue;
    if (!k.peers.insert(p.NodeID).second) continue;
    if (auto g = GroupKey(p.NodeID)) k.groups[*g].push_back(p.NodeID);
  }
  return k;
}

struct State {
  std::mutex gatewayMu;
  std::shared_ptr<ACLGateway> gateway;

  std::mutex snapshotMu;
  bool haveSnapshot = false;
  std::vector<std::string> prevDevice, prevNetwork;
};

State& S() {
  static State s;
  return s;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

void LogACLTransitions(const std::vector<std::string>& device, const std::vector<std::string>& network) {
  auto& s = S();
  std::lock_guard lock(s.snapshotMu);
  auto newDevice = Sorted(device), newNetwork = Sorted(network);
  if (s.haveSnapshot) {
    const auto report = [](std::string_view what, const std::vector<std::string>& before,
                           const std::vector<std::string>& after) {
      const auto [added, removed] = DiffSets(before, after);
      if (added.empty() && removed.empty()) return;
      logging::Infof(kArea, "{} set: +{} -{} (added: {}) (removed: {})", what, added.size(), removed.size(),
                     fmt::join(added, ","), fmt::join(removed, ","));
    };
    report("Device", s.prevDevice, newDevice);
    report("Network", s.prevNetwork, newNetwork);
  }
  s.prevDevice = std::move(newDevice);
  s.prevNetwork = std::move(newNetwork);
  s.haveSnapshot = true;
}

void UpdateFirewallACLs(const std::vector<std::string>& device, const std::vector<std::string>& network) {
  std::shared_ptr<ACLGateway> gw;
  {
    std::lock_guard lock(S().gatewayMu);
    gw = S().gateway;
  }
  if (!gw) {
    logging::Trace(kArea, "WinDivert gateway not running, skipping ACL update");
    return;
  }
  gw->UpdateNetworkACL(network);
  if (auto st = gw->UpdateACL(DeviceRules(device)); !st.ok()) {
    logging::Warnf(kFirewallArea, "Failed to update device ACL rules (network set already updated): {}", st.Message());
    return;
  }
  logging::Debugf(kFirewallArea, "ACL updated: device={} network={}", device.size(), network.size());
}

class GatewayAdapter final : public ACLGateway {
 public:
  explicit GatewayAdapter(std::shared_ptr<windivfw::Gateway> gw) : gw_(std::move(gw)) {}
  common::Status UpdateACL(const std::vector<windivfw::ACLRule>& rules) override { return gw_->UpdateACL(rules); }
  void UpdateNetworkACL(const std::vector<std::string>& allowed) override { gw_->UpdateNetworkACL(allowed); }

 private:
  std::shared_ptr<windivfw::Gateway> gw_;
};

}  // namespace

std::map<std::string, ACLEntry> ExpandACL(const std::vector<ACLEntry>& entries, const std::vector<models::Peer>& peers,
                                          std::string_view selfNodeID, std::string_view accountID) {
  const Known known = KnownPeers(peers, selfNodeID);
  const std::string wildcard = "all." + std::string(accountID);
  logging::Tracef(kArea, "ExpandACL: entries={} peers={} userGroups={}", entries.size(), peers.size(),
                  known.groups.size());

  std::map<std::string, ACLEntry> result;
  std::optional<ACLEntry> accountWide;
  std::vector<const ACLEntry*> groupEntries;
  std::vector<std::string> groupIDs;
  for (const auto& e : entries) {
    const std::string id(Trim(e.ID));
    if (id.empty()) continue;
    if (id == wildcard) {
      accountWide = e;
    } else if (known.groups.count(id)) {
      groupEntries.push_back(&e);
      groupIDs.push_back(id);
    } else if (id == selfNodeID) {
      continue;
    } else if (known.peers.count(id)) {
      result[id] = ACLEntry{id, e.Device, e.Network};
    } else {
      logging::Debugf(kArea, "ExpandACL: skipping unknown nodeID \"{}\"", id);
    }
  }
  // A peer's own entry first, then the first group entry naming its group.
  for (std::size_t i = 0; i < groupEntries.size(); ++i)
    for (const auto& member : known.groups.at(groupIDs[i]))
      if (!result.count(member)) result[member] = ACLEntry{member, groupEntries[i]->Device, groupEntries[i]->Network};
  if (accountWide)
    for (const auto& p : peers)
      if (known.peers.count(p.NodeID) && !result.count(p.NodeID))
        result[p.NodeID] = ACLEntry{p.NodeID, accountWide->Device, accountWide->Network};
  return result;
}

bool StaleDefaultACL(const std::vector<ACLEntry>& acl, std::string_view accountID) {
  if (acl.size() != 1 || accountID.empty()) return false;
  const std::string& id = acl.front().ID;
  const std::string acct(accountID);
  if (id == acct + "." + acct) return true;
  return id.rfind("all.", 0) == 0 && id != "all." + acct;
}

std::vector<ACLEntry> CompactACL(const std::vector<ACLEntry>& entries, const std::vector<models::Peer>& peers,
                                 std::string_view selfNodeID, std::string_view accountID) {
  const auto expanded = ExpandACL(entries, peers, selfNodeID, accountID);
  const std::string wildcard = "all." + std::string(accountID);

  std::vector<ACLEntry> leaves;
  std::vector<std::string> groupOrder;
  std::unordered_map<std::string, std::vector<ACLEntry>> groups;
  std::unordered_set<std::string> seen;
  for (const auto& p : peers) {
    if (p.NodeID.empty() || p.NodeID == selfNodeID || !seen.insert(p.NodeID).second) continue;
    ACLEntry leaf{p.NodeID, false, false};
    if (auto it = expanded.find(p.NodeID); it != expanded.end()) {
      leaf.Device = it->second.Device;
      leaf.Network = it->second.Network;
    }
    leaves.push_back(leaf);
    const std::string key = GroupKey(p.NodeID).value_or(p.NodeID);
    auto& g = groups[key];
    if (g.empty()) groupOrder.push_back(key);
    g.push_back(leaf);
  }

  const auto sameFlags = [](const ACLEntry& a, const ACLEntry& b) {
    return a.Device == b.Device && a.Network == b.Network;
  };
  std::vector<ACLEntry> out;
  const bool allSame =
      !leaves.empty() && std::all_of(leaves.begin(), leaves.end(), [&](const auto& l) { return sameFlags(l, leaves[0]); });
  if (allSame && AnyRight(leaves[0])) {
    out.push_back(ACLEntry{wildcard, leaves[0].Device, leaves[0].Network});
  } else {
    for (const auto& key : groupOrder) {
      const auto& g = groups.at(key);
      if (std::all_of(g.begin(), g.end(), [&](const auto& l) { return sameFlags(l, g[0]); })) {
        if (AnyRight(g[0])) out.push_back(ACLEntry{key, g[0].Device, g[0].Network});
      } else {
        for (const auto& l : g)
          if (AnyRight(l)) out.push_back(l);
      }
    }
  }

  // Entries for peers (or groups) that are not known yet keep their meaning for when they join.
  // A two-part ID is read as a group key, where the first entry decides; a node ID's last entry does.
  const Known known = KnownPeers(peers, selfNodeID);
  std::vector<ACLEntry> pending;
  std::unordered_map<std::string, std::size_t> pendingAt;
  for (const auto& e : entries) {
    const std::string id(Trim(e.ID));
    if (id.empty() || id == wildcard || id == selfNodeID || known.groups.count(id) || known.peers.count(id)) continue;
    const bool groupLike = GroupKey(id) == id;
    if (auto it = pendingAt.find(id); it != pendingAt.end()) {
      if (!groupLike) pending[it->second] = ACLEntry{id, e.Device, e.Network};
      continue;
    }
    pendingAt[id] = pending.size();
    pending.push_back(ACLEntry{id, e.Device, e.Network});
  }
  const auto grants = [&](const std::string& id) {
    const auto g = GroupKey(id);
    for (const auto& o : out)
      if (AnyRight(o) && (o.ID == wildcard || (g && *g != id && o.ID == *g))) return true;
    return false;
  };
  for (auto& p : pending)
    if (AnyRight(p) || grants(p.ID)) out.push_back(std::move(p));
  return out;
}

ACLIPs CalculateACLIPs(const models::Config& cfg) {
  OrderedSet device, network;
  const auto& wg = cfg.Wireguard;
  for (const auto& s : wg.Servers)
    for (const auto& ip : SplitAddresses(s.SecureIP)) {
      device.Add(ip);
      network.Add(ip);
      logging::Tracef(kArea, "+ infra server {} ({})", s.NodeID, ip);
    }
  for (const auto& p : wg.Peers) {
    if (!p.RelayHost) continue;
    for (const auto& ip : SplitAddresses(p.SecureIP)) {
      device.Add(ip);
      network.Add(ip);
      logging::Tracef(kArea, "+ infra relay {} ({})", p.NodeID, ip);
    }
  }
  static const models::ACL kNone;
  const auto expanded = ExpandACL(wg.Self ? wg.Self->ACL : kNone, wg.Peers, cfg.NodeID, cfg.AccountID);
  for (const auto& p : wg.Peers) {
    const auto it = expanded.find(p.NodeID);
    if (it == expanded.end()) {
      logging::Tracef(kArea, "- skipped {} ({}) - no matching ACL entry", p.NodeID, p.SecureIP);
      continue;
    }
    for (const auto& ip : SplitAddresses(p.SecureIP)) {
      if (it->second.Device) {
        device.Add(ip);
        logging::Tracef(kArea, "+ device {} ({})", p.NodeID, ip);
      }
      if (it->second.Network) {
        network.Add(ip);
        logging::Tracef(kArea, "+ network {} ({})", p.NodeID, ip);
      }
    }
  }
  logging::Debugf(kArea, "ACL IPs: device={} network={} (incl. infrastructure)", device.Size(), network.Size());
  return ACLIPs{device.Take(), network.Take()};
}

std::vector<std::string> AllPeerSecureIPs(const models::Config& cfg) {
  OrderedSet all;
  for (const auto* list : {&cfg.Wireguard.Servers, &cfg.Wireguard.Peers})
    for (const auto& p : *list)
      for (const auto& ip : SplitAddresses(p.SecureIP)) all.Add(ip);
  return all.Take();
}

std::vector<windivfw::ACLRule> DeviceRules(const std::vector<std::string>& device) {
  std::vector<windivfw::ACLRule> rules;
  rules.reserve(device.size() + 1);
  for (const auto& ip : device) rules.push_back({"acl-" + ip, "input", ip, "any", "any", 0, "allow"});
  rules.push_back({"drop-all", "input", "any", "any", "any", 0, "reject"});
  return rules;
}

std::pair<std::vector<std::string>, std::vector<std::string>> DiffSets(const std::vector<std::string>& before,
                                                                        const std::vector<std::string>& after) {
  const auto a = Sorted(before), b = Sorted(after);
  std::vector<std::string> added, removed;
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(removed));
  return {std::move(added), std::move(removed)};
}

std::shared_ptr<ACLGateway> WrapGateway(std::shared_ptr<windivfw::Gateway> gateway) {
  if (!gateway) return nullptr;
  return std::make_shared<GatewayAdapter>(std::move(gateway));
}

void SetWinDivertInstance(std::shared_ptr<ACLGateway> gateway) {
  std::lock_guard lock(S().gatewayMu);
  S().gateway = std::move(gateway);
}

void UpdateACLs(const models::Config& cfg) {
  const auto& self = cfg.Wireguard.Self;
  if (self && self->AccessControl) {
    const auto ips = CalculateACLIPs(cfg);
    LogACLTransitions(ips.device, ips.network);
    UpdateFirewallACLs(ips.device, ips.network);
    return;
  }
  logging::Trace(kArea, "Access control not enforced; populating sets with all peers (drop rules become no-ops)");
  const auto all = AllPeerSecureIPs(cfg);
  UpdateFirewallACLs(all, all);
}

void ResetForTest() {
  auto& s = S();
  {
    std::lock_guard lock(s.gatewayMu);
    s.gateway.reset();
  }
  std::lock_guard lock(s.snapshotMu);
  s.haveSnapshot = false;
  s.prevDevice.clear();
  s.prevNetwork.clear();
}

}  // namespace lumarest::accessctl
