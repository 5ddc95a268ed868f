#include "cmd/lumarest/daemon/account/device-settings.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "cmd/lumarest/daemon/account/pending-fields.h"
#include "cmd/lumarest/daemon/core/service.h"
#include "cmd/lumarest/daemon/download/config-download.h"
#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "intern/accessctl/accessctl.h"
#include "intern/common/clock.h"
#include "intern/common/quote.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/json-record.h"
#include "intern/models/peer-state.h"
#include "intern/routes/routes.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/secrets.h"

namespace lumarest::daemon {

namespace {

using rpcclient::Map;
using Reply = common::Result<Map>;

struct Context {
  DeviceSettingsDeps deps;

  // Runs the local reconcile on an owned task: the reply does not wait for firewall work.
  void Reconcile() const {
    common::TaskGroup& tasks = deps.tasks ? *deps.tasks : common::BackgroundTasks();
    auto fn = deps.reconcileLocal ? deps.reconcileLocal : [] { upkeep::ReconcileLocal(); };
    if (!tasks.Start("reconcile local", [fn](std::stop_token) { fn(); }))
      logging::Debugf("daemon", "reconcile local: not started, the agent is stopping");
  }
  void Sync() const {
    if (deps.triggerSync) {
      deps.triggerSync();
    } else {
      TriggerSync();
    }
  }
};

const bool* BoolArg(const Map& args, const char* key) { return rpcclient::Get<bool>(args, key); }

models::Self& EnsureSelf(models::Config& cfg) {
  if (!cfg.Wireguard.Self) cfg.Wireguard.Self.emplace();
  return *cfg.Wireguard.Self;
}

// The "config" reply: the configuration as "Daemon.GetConfig" gives it, secrets left empty.
Reply ConfigReply(models::Config cfg) {
  rpcclient::ClearSecrets(cfg);
  try {
    return Map{{"config", models::json::ToText(cfg, -1)}};
  } catch (const std::exception& e) {
    return common::Error(fmt::format("error marshalling config: {}", e.what()));
  }
}

// The requested list in any form the reader takes; more than kMaxACLEntries is refused whole.
common::Result<models::ACL> ACLArg(const Map& args) {
  auto it = args.find("ACL");
  if (it == args.end()) return models::ACL{};
  models::ACL acl;
  if (const auto* boxed = it->second.As<models::ACL>()) {
    acl = *boxed;
  } else {
    auto plain = rpcclient::ToPlainJson(it->second);
    if (!plain) return common::Error(fmt::format("ACL: {}", plain.error().Message()));
    if (plain->is_array() && plain->size() > kMaxACLEntries)
      return common::Error(fmt::format("ACL: {} entries, at most {}", plain->size(), kMaxACLEntries));
    auto parsed = models::ParseACLValue(nlohmann::ordered_json(*plain));
    if (!parsed) return common::Error(fmt::format("ACL: {}", parsed.error().Message()));
    acl = std::move(*parsed);
  }
  if (acl.size() > kMaxACLEntries)
    return common::Error(fmt::format("ACL: {} entries, at most {}", acl.size(), kMaxACLEntries));
  return acl;
}

// The setters' frame: ConfigLock in write mode from the re-read to the reply, with nothing in it
// that waits on the network (the post goes to the poster).
Reply SetCloak(const Context& c, const Map& args) {
  const bool* on = BoolArg(args, "Cloak");
  if (!on) return common::Error("error converting cloak setting");
  {
    auto& mgr = models::GetConfigManager();
    models::Config* live = mgr.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    (void)mgr.LoadWhileLocked();
    models::Self& self = EnsureSelf(*live);
    logging::Infof("daemon", "Cloak setting changed: {} -> {}", self.Cloak, *on);
    self.Cloak = *on;
    if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
    configChangedLocally.store(true);
    ChangeField("cloak", *on, ApplyCloak(*on));
  }
  c.Sync();
  return Map{{"Cloak", *on}};
}

Reply SetGateway(const Context& c, const Map& args) {
  const bool* on = BoolArg(args, "Gateway");
  if (!on) return common::Error("error converting gateway setting");
  Reply reply = Map{};
  {
    auto& mgr = models::GetConfigManager();
    models::Config* live = mgr.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    (void)mgr.LoadWhileLocked();
    const bool was = live->Wireguard.Self && live->Wireguard.Self->NetworkGateway;
    if (auto st = routes::CheckGatewayAllTraffic(was, *on, live->Routes, live->Routes); !st.ok()) return st.error();
    EnsureSelf(*live).NetworkGateway = *on;
    if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
    configChangedLocally.store(true);
    ChangeField("networkgateway", *on, ApplyNetworkGateway(*on));
    reply = ConfigReply(*live);
  }
  c.Reconcile();
  return reply;
}

Reply SetACL(const Context& c, const Map& args) {
  auto parsed = ACLArg(args);
  if (!parsed) return parsed.error();
  Reply reply = Map{};
  {
    auto& mgr = models::GetConfigManager();
    models::Config* live = mgr.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    (void)mgr.LoadWhileLocked();
    models::ACL posted = std::move(*parsed);
    if (live->Wireguard.Self) {
      auto compact = accessctl::CompactACL(posted, live->Wireguard.Peers, live->NodeID, live->AccountID);
      posted = models::ACL(compact.begin(), compact.end());
      live->Wireguard.Self->ACL = posted;
    }
    if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
    configChangedLocally.store(true);
    ChangeField("acl", ACLFieldValue(posted), ApplyACL(posted));
    reply = ConfigReply(*live);
  }
  c.Reconcile();
  return reply;
}

const char* AccessMessage(bool on) { return on ? "Access control enabled" : "Access control disabled"; }

Reply SetAccessControl(const Context& c, const Map& args) {
  const bool* on = BoolArg(args, "Enabled");
  if (!on) return common::Error("invalid Enabled parameter");
  {
    auto& mgr = models::GetConfigManager();
    models::Config* live = mgr.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    std::optional<models::ACL> replaced;
    auto& self = live->Wireguard.Self;
    if (*on && self && accessctl::StaleDefaultACL(self->ACL, live->AccountID)) {
      models::ACL fresh{models::ACLEntry{"all." + live->AccountID, true, true}};
      logging::Infof("acl", "Replacing stale default ACL {} with {}", common::Quote(self->ACL.front().ID),
                     common::Quote(fresh.front().ID));
      self->ACL = fresh;
      replaced = std::move(fresh);
    }
    if (self) self->AccessControl = *on;
    live->AccessControl = *on;
    if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
    configChangedLocally.store(true);
    // The poster keeps this order: the server has the fitting list before it enforces it.
    if (replaced) ChangeField("acl", ACLFieldValue(*replaced), ApplyACL(*replaced));
    ChangeField("accesscontrol", *on, ApplyAccessControl(*on));
  }
  logging::Infof("daemon", "Access control setting saved: {}", *on);
  c.Reconcile();
  return Map{{"Enabled", *on}, {"Message", std::string(AccessMessage(*on))}};
}

Reply GetAccessControl(const Map&, const platform::PipeCaller&) {
  const auto cfgSnapshot = models::GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  const bool on = cfg.Wireguard.Self ? cfg.Wireguard.Self->AccessControl : cfg.AccessControl;
  return Map{{"Enabled", on}, {"Message", std::string(AccessMessage(on))}};
}

Reply ForceRelayRetest(const Map& args, const platform::PipeCaller&) {
  const std::string* searchArg = rpcclient::Get<std::string>(args, "search");
  const std::string search = searchArg ? *searchArg : std::string();
  const auto cfgSnapshot = models::GetConfigSnapshot();
  const models::Config& cfg = *cfgSnapshot;
  auto& store = models::GetPeerStateManager();
  const common::TimePoint now = common::RealClock()->Now();
  std::int64_t count = 0;
  for (const auto& peer : cfg.Wireguard.Peers) {
    if (peer.NodeID.empty() || peer.NodeID.find(search) == std::string::npos) continue;
    // Only a stored state counts; the modify below would make one for a peer without.
    if (!store.GetPeerState(peer.NodeID).second) continue;
    bool changed = false;
    store.ModifyPeerState(peer.NodeID, [&](models::PeerState& s, bool found) {
      if (!found || s.ConnectMethod != models::kStateRelayed) return;
      s.DirectCheckNext = now;
      s.DirectCheckFailed = 0;
      changed = true;
    });
    if (!changed) continue;
    logging::Infof("relay", "Forced relay retest for peer {}", peer.NodeID);
    ++count;
  }
  return Map{{"count", count}};
}

Reply SetLegacyWireGuard(const Map& args, const platform::PipeCaller&) {
  const std::string* word = rpcclient::Get<std::string>(args, "Enable");
  if (!word) return common::Error("invalid enable value");
  const bool on = *word == "true" || *word == "on" || *word == "enable";
  {
    auto& mgr = models::GetConfigManager();
    models::Config* live = mgr.GetConfigInstance();
    std::unique_lock lock(models::ConfigLock);
    live->LegacyWireGuard = on;
    if (auto st = mgr.SaveWhileLocked(); !st.ok()) return st.error();
  }
  logging::Infof("daemon", "Legacy WireGuard mode {}", on ? "enabled" : "disabled");
  return Map{{"LegacyWireGuard", on},
             {"Success", true},
             {"Message", std::string("Restart required for changes to take effect")}};
}

}  // namespace

void RegisterDeviceSettingsMethods(daemonrpc::MethodTable& methods, DeviceSettingsDeps deps) {
  using daemonrpc::Access;
  auto c = std::make_shared<const Context>(Context{std::move(deps)});
  // Open: the desktop program switches these for its user.
  methods.Register("Daemon.SetCloak", [c](const Map& a, const platform::PipeCaller&) { return SetCloak(*c, a); });
  methods.Register("Daemon.SetGateway", [c](const Map& a, const platform::PipeCaller&) { return SetGateway(*c, a); });
  methods.Register("Daemon.SetACL", [c](const Map& a, const platform::PipeCaller&) { return SetACL(*c, a); });
  methods.Register("Daemon.SetAccessControl",
                   [c](const Map& a, const platform::PipeCaller&) { return SetAccessControl(*c, a); });
  methods.Register("Daemon.GetAccessControl", GetAccessControl);
  methods.Register("Daemon.ForceRelayRetest", ForceRelayRetest, Access::kElevated);
  methods.Register(
      "Daemon.SetLegacyFirewall",
      [](const Map&, const platform::PipeCaller&) -> Reply {
        return common::Error("legacy firewall only available on EdgeNode");
      },
      Access::kElevated);
  methods.Register("Daemon.SetLegacyWireGuard", SetLegacyWireGuard, Access::kElevated);
}

}  // namespace lumarest::daemon
