#include "cmd/lumarest/handlers/acl-commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "cmd/lumarest/handlers/output.h"
#include "cmd/lumarest/handlers/words.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/accessctl/accessctl.h"
#include "intern/common/quote.h"
#include "intern/models/config-manager.h"

namespace lumarest::handlers {

namespace {

using Args = std::vector<std::string>;
using models::ACLEntry;
using Effective = std::map<std::string, ACLEntry>;

constexpr auto kACLTimeout = std::chrono::seconds(10);

// The trimmed, non-empty parts of a comma list.
std::vector<std::string> Parts(const std::string& word) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = word.find(',', start);
    std::string part = Trim(std::string_view(word).substr(start, comma == std::string::npos ? comma : comma - start));
    if (!part.empty()) out.push_back(std::move(part));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

models::Config Config() { return models::GetConfigManagerClient().GetConfigCopyClient(); }

std::string Wildcard(const models::Config& cfg) { return "all." + cfg.AccountID; }

struct Targets {
  bool all = false;
  std::vector<std::string> ids;
};

common::Result<Targets> resolveTargets(const std::string& spec, const models::Config& cfg) {
  Targets t;
  const auto parts = Parts(spec);
  for (const auto& part : parts) {
    auto id = resolveACLID(part, cfg.Wireguard.Peers, cfg.AccountID);
    if (!id) return id.error();
    if (*id == Wildcard(cfg)) {
      t.all = true;
    } else if (std::find(t.ids.begin(), t.ids.end(), *id) == t.ids.end()) {
      t.ids.push_back(*id);
    }
  }
  if (t.all && !t.ids.empty())
    return common::Error("'all' cannot be combined with specific peers; use 'all' alone or list peers explicitly");
  if (!t.all && t.ids.empty()) return common::Error("no peers specified");
  return t;
}

std::string scopeSuffix(const Scope& s) {
  if (s.device && !s.network) return " (device only)";
  if (s.network && !s.device) return " (network only)";
  return "";
}

common::Status sendACL(const models::ACL& acl, const std::string& message) {
  auto r = screens::Client().ElevateCallAgentWithTimeout("Daemon.SetACL", {{"ACL", rpcclient::Value(acl)}},
                                                         kACLTimeout);
  if (!r) return common::Error(fmt::format("failed to update ACL: {}", r.error().Message()));
  if (!message.empty()) Out() << message << "\n" << std::flush;
  return {};
}

// NodeIDs with at least one flag, sorted.
std::vector<std::string> GrantedIDs(const models::Config& cfg) {
  std::vector<std::string> ids;
  for (const auto& [id, e] : effectiveStateMap(cfg))
    if (e.Device || e.Network) ids.push_back(id);
  return ids;  // the map is sorted by ID already
}

std::string JoinedBySpace(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, " ")); }

common::Status handleACLList(const Args& args) {
  const models::Config cfg = Config();
  const Effective state = effectiveStateMap(cfg);
  if (state.empty()) {
    Out() << "(no peers in account)\n" << std::flush;
    return {};
  }
  auto scope = parseScope(args);
  if (!scope) return scope.error();
  const bool filtered = !args.empty();
  std::size_t width = 24;
  for (const auto& [id, e] : state) width = std::max(width, id.size());
  std::string text = fmt::format("{:<{}}  {:<7}  {:<7}\n", "Peer", width, "Device", "Network");
  int rows = 0;
  for (const auto& [id, e] : state) {
    if (filtered && ((scope->device && !e.Device) || (scope->network && !e.Network))) continue;
    text += fmt::format("{:<{}}  {:<7}  {:<7}\n", id, width, e.Device ? "yes" : "-", e.Network ? "yes" : "-");
    ++rows;
  }
  if (filtered && rows == 0) text += "(no matching entries)\n";
  Out() << text << std::flush;
  return {};
}

common::Status handleACLExpanded(const Args&) {
  const auto ids = GrantedIDs(Config());
  if (!ids.empty()) Out() << JoinedBySpace(ids) << "\n" << std::flush;
  return {};
}

common::Status handleACLIP(const Args&) {
  const models::Config cfg = Config();
  std::vector<std::string> ips;
  for (const auto& id : GrantedIDs(cfg))
    for (const auto& p : cfg.Wireguard.Peers)
      if (p.NodeID == id) {
        if (!p.SecureIP.empty()) ips.push_back(p.SecureIP);
        break;
      }
  std::sort(ips.begin(), ips.end());
  if (!ips.empty()) Out() << JoinedBySpace(ips) << "\n" << std::flush;
  return {};
}

common::Status handleACLStatus(const Args&) {
  const models::Config cfg = Config();
  const bool on = cfg.Wireguard.Self && cfg.Wireguard.Self->AccessControl;
  Out() << (on ? "Access control: enabled\n" : "Access control: disabled\n") << std::flush;
  return {};
}

common::Status handleACLEnable(bool on) {
  auto r = screens::Client().ElevateCallAgentWithTimeout("Daemon.SetAccessControl", {{"Enabled", on}}, kACLTimeout);
  if (!r) return common::Error(fmt::format("failed to set access control: {}", r.error().Message()));
  Out() << (on ? "Access control: enabled\n" : "Access control: disabled\n") << std::flush;
  return {};
}

common::Status handleACLReset(const Args& args) {
  if (!args.empty())
    return common::Error(fmt::format(
        "acl reset takes no arguments (got {}); use 'acl set <peers> <flags>' to target specific peers",
        common::Quote(fmt::format("{}", fmt::join(args, " ")))));
  Effective state = effectiveStateMap(Config());
  for (auto& [id, e] : state) e.Device = e.Network = true;
  return sendACL(emitFromEffective(state), "ACL reset (all peers granted device + network)");
}

common::Status handleACLClear(const Args& args) {
  if (!args.empty())
    return common::Error(fmt::format(
        "acl clear takes no arguments (got {}); use 'acl remove <peers> <flags>' to target specific peers",
        common::Quote(fmt::format("{}", fmt::join(args, " ")))));
  return sendACL(models::ACL{}, "ACL cleared (no peer access)");
}

enum class Verb { kSet, kAdd, kRemove };

common::Status handleACLChange(Verb verb, const Args& args) {
  static const char* const kUsage[] = {"set", "add", "remove"};
  const char* name = kUsage[static_cast<int>(verb)];
  if (args.empty())
    return common::Error(fmt::format("usage: lumarest acl {} <peer|all|comma-list> [device|network|both]", name));
  auto scope = parseScope(Args(args.begin() + 1, args.end()));
  if (!scope) return scope.error();
  const models::Config cfg = Config();
  auto targets = resolveTargets(args[0], cfg);
  if (!targets) return targets.error();
  Effective state = effectiveStateMap(cfg);
  auto change = [&](const std::string& id) {
    auto it = state.find(id);
    switch (verb) {
      case Verb::kSet:
        state[id] = ACLEntry{id, scope->device, scope->network};
        break;
      case Verb::kAdd: {
        ACLEntry& e = state.try_emplace(id, ACLEntry{id, false, false}).first->second;
        e.Device = e.Device || scope->device;
        e.Network = e.Network || scope->network;
        break;
      }
      case Verb::kRemove:
        if (it == state.end()) break;
        if (scope->device) it->second.Device = false;
        if (scope->network) it->second.Network = false;
        break;
    }
  };
  if (targets->all) {
    std::vector<std::string> ids;
    for (const auto& [id, e] : state) ids.push_back(id);
    for (const auto& id : ids) change(id);
  } else {
    for (const auto& id : targets->ids) change(id);
  }
  static const char* const kDone[] = {"Set", "Added", "Removed"};
  const std::string who = targets->all ? std::string("all peers") : fmt::format("{}", fmt::join(targets->ids, ", "));
  return sendACL(emitFromEffective(state),
                 fmt::format("{} {}{}", kDone[static_cast<int>(verb)], who, scopeSuffix(*scope)));
}

common::Status handleACLHelp(const Args&) {
  Out() << ACLHelpText() << std::flush;
  return {};
}

}  // namespace

common::Result<Scope> parseScope(const Args& words) {
  Scope s;
  if (words.empty() || Trim(words[0]).empty()) return Scope{true, true};
  for (const auto& part : Parts(Lower(Trim(words[0])))) {
    if (part == "both") {
      s.device = s.network = true;
    } else if (part == "device") {
      s.device = true;
    } else if (part == "network") {
      s.network = true;
    } else {
      return common::Error(fmt::format("unknown scope {} (expected device, network, both, or device,network)",
                                       common::Quote(part)));
    }
  }
  if (!s.device && !s.network) return common::Error("scope must include device or network");
  return s;
}

std::string normalizeACLID(const std::string& token, const std::string& accountID) {
  if (token.find('.') != std::string::npos) return token;
  return token + "." + accountID;
}

common::Result<std::string> resolveACLID(const std::string& token, const std::vector<models::Peer>& peers,
                                         const std::string& accountID) {
  const std::string part = Trim(token);
  if (part.empty()) return common::Error("empty peer specifier");
  const std::string id = normalizeACLID(part, accountID);
  if (id == "all." + accountID) return id;
  for (const auto& p : peers)
    if (p.NodeID == id) return id;
  return common::Error(fmt::format(
      "'{}' is not a peer in this account (use 'lumarest status' to list peers; 'all' for the wildcard)", part));
}

std::map<std::string, ACLEntry> effectiveStateMap(const models::Config& cfg) {
  const models::ACL stored = cfg.Wireguard.Self ? cfg.Wireguard.Self->ACL : models::ACL{};
  const auto expanded = accessctl::ExpandACL(stored, cfg.Wireguard.Peers, cfg.NodeID, cfg.AccountID);
  Effective out;
  for (const auto& p : cfg.Wireguard.Peers) {
    if (p.NodeID == cfg.NodeID) continue;
    ACLEntry e{p.NodeID, false, false};
    if (auto it = expanded.find(p.NodeID); it != expanded.end()) {
      e.Device = it->second.Device;
      e.Network = it->second.Network;
    }
    out[p.NodeID] = e;
  }
  return out;
}

models::ACL emitFromEffective(const std::map<std::string, ACLEntry>& state) {
  models::ACL out;
  for (const auto& [id, e] : state)
    if (e.Device || e.Network) out.push_back(e);
  return out;
}

std::string ACLHelpText() {
  return "Access control management commands:\n"
         "\n"
         "  accesscontrol                          Show access control status (default)\n"
         "  accesscontrol help                     Show this help message\n"
         "  accesscontrol show [scope]             List effective per-peer Device/Network flags\n"
         "  accesscontrol status                   Show access control status\n"
         "  accesscontrol enable                   Enable access control enforcement\n"
         "  accesscontrol disable                  Disable access control enforcement\n"
         "  accesscontrol set <peers> [scope]      Set named peers' flags exactly to <scope>\n"
         "  accesscontrol add <peers> [scope]      Grant flags to named peers (other flag unchanged)\n"
         "  accesscontrol remove <peers> [scope]   Revoke flags from named peers (other flag unchanged)\n"
         "  accesscontrol clear                    Set every peer's flags to (false, false)\n"
         "  accesscontrol reset                    Set every peer's flags to (true, true)\n"
         "\n"
         "Peer targets are clamped to peers in the current account:\n"
         "  bob              Match a peer named bob (NodeID or Name)\n"
         "  bob.<account>    Exact NodeID; must exist in your peer list\n"
         "  all              Cascade across every peer in the account\n"
         "  bob,alice        Comma-list of peers\n"
         "  Mixing 'all' with specific peers is rejected; use one or the other.\n"
         "  Unknown peers and cross-account references are rejected.\n"
         "\n"
         "Scope (optional, default: both flags):\n"
         "  device              Device flag (host-bound traffic)\n"
         "  network             Network flag (forwarded traffic)\n"
         "  both                Both flags (canonical default)\n"
         "  device,network      Both flags (symmetric form, order-insensitive)\n"
         "\n"
         "Verbs operate on effective per-peer state, mirroring the GUI tree:\n"
         "  set     Make those peers' effective flags exactly equal to <scope>.\n"
         "          Equivalent to ticking/unticking the named column checkboxes.\n"
         "  add     Set the named flag(s) to true on those peers; other flag unchanged.\n"
         "          No-op if the flag is already true (e.g. via wildcard).\n"
         "  remove  Set the named flag(s) to false on those peers; other flag unchanged.\n"
         "          Works whether the peer was covered by direct, user-group, or wildcard.\n"
         "  show    Three-column table of effective state. Optional scope filters rows.\n"
         "  clear   Wipe access for every peer (deny-all when AccessControl is on).\n"
         "  reset   Grant full access to every peer (compacted to a wildcard on save).\n"
         "\n"
         "On-disk JSON is normalised by the daemon: the canonical shape is a wildcard\n"
         "when peers are uniform, per-user-group when groups agree, otherwise per-leaf.\n"
         "'show' always displays effective state regardless of underlying shape.\n"
         "\n"
         "Aliases: acl, show=list, on=enable, off=disable, del/rm=remove\n";
}

SubcommandMap BuildACLSubcommands() {
  const CommandHandler list = handleACLList, remove = [](const Args& a) { return handleACLChange(Verb::kRemove, a); };
  const CommandHandler on = [](const Args&) { return handleACLEnable(true); };
  const CommandHandler off = [](const Args&) { return handleACLEnable(false); };
  return SubcommandMap{
      {"list", list},
      {"show", list},
      {"expanded", handleACLExpanded},
      {"ip", handleACLIP},
      {"reset", handleACLReset},
      {"clear", handleACLClear},
      {"set", [](const Args& a) { return handleACLChange(Verb::kSet, a); }},
      {"add", [](const Args& a) { return handleACLChange(Verb::kAdd, a); }},
      {"remove", remove},
      {"delete", remove},
      {"del", remove},
      {"rm", remove},
      {"enable", on},
      {"on", on},
      {"disable", off},
      {"off", off},
      {"status", handleACLStatus},
      {"help", handleACLHelp},
  };
}

common::Result<const CommandHandler*> findACLSubcommand(const std::string& typed) {
  const std::string word = Lower(typed);
  const auto& table = ACLSubcommands();
  if (auto it = table.find(word); it != table.end()) return &it->second;
  std::vector<std::string> candidates;
  const CommandHandler* found = nullptr;
  for (const auto& [key, handler] : table)
    if (key.compare(0, word.size(), word) == 0 && key.size() >= word.size()) {
      candidates.push_back(key);
      found = &handler;
    }
  if (candidates.size() > 1)
    return common::Error(fmt::format("ambiguous subcommand '{}': could be {}", word, fmt::join(candidates, ", ")));
  return candidates.empty() ? nullptr : found;
}

common::Status HandleAccessControl(const Args& args) {
  if (args.empty()) return handleACLStatus({});
  auto handler = findACLSubcommand(args[0]);
  if (!handler) return handler.error();
  if (!*handler) return handleACLHelp({});
  return (**handler)(Args(args.begin() + 1, args.end()));
}

}  // namespace lumarest::handlers
