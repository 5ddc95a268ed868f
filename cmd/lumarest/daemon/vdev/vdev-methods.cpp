#include "cmd/lumarest/daemon/vdev/vdev-methods.h"

#include <algorithm>
#include <map>

#include "cmd/lumarest/daemon/rpc/rpc-events.h"
#include "cmd/lumarest/daemon/vdev/scan-cache.h"
#include "cmd/lumarest/daemon/vdev/scan-network.h"
#include "cmd/lumarest/daemon/vdev/server-request.h"
#include "cmd/lumarest/daemon/vdev/silent.h"
#include "intern/discovery/parse.h"
#include "intern/discovery/scan.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::daemonvdev {

namespace {

constexpr const char* kArea = "daemon";

std::string Text(const Map& args, const char* key) {
  const auto* v = rpcclient::Get<std::string>(args, key);
  return v ? *v : std::string();
}

std::string WholeSeconds(common::TimePoint t) {
  return models::json::FormatTime(std::chrono::floor<std::chrono::seconds>(t));
}

common::Error NotLocal(const std::string& target) {
  return common::Error("TargetIP " + target + " is local to this device; vdevs must point at LAN devices, not this host");
}

common::Error NotIPv4(const std::string& target) {
  return common::Error("TargetIP " + target + " is not a dotted IPv4 address", common::ErrorKind::kInvalid);
}

// A device is published through this host's NAT: only one on a LAN of this host, never an
// arbitrary address nor one in the overlay network.
common::Status CheckOnHostLAN(const Env& env, const models::Config& cfg, const std::string& target) {
  const auto ip = discovery::ParseIPv4(target);
  bool ok = false;
  if (ip) {
    auto list = env.adapters ? env.adapters() : common::Result<std::vector<platform::Adapter>>(common::Error("none"));
    ok = list.ok() && discovery::OnHostLAN(*ip, *list);
    for (const auto& n : wireguard::ParseIPList(cfg.Wireguard.Network))
      if (auto overlay = discovery::ParseSubnet(n.String()); overlay.ok() && overlay->Contains(*ip)) ok = false;
  }
  if (ok) return common::Ok();
  return common::Error("TargetIP " + target +
                           " is not on a network of this computer; vdevs must point at devices on this host's LAN",
                       common::ErrorKind::kDenied);
}

// The MAC the ARP table lists for the address, asking the host once more when it has none yet.
std::string MACFromARP(const Env& env, const std::string& target) {
  (void)env.arpCacheUpdate();
  std::string mac = env.arpGetMAC(target);
  if (mac.empty()) {
    (void)env.arpCacheUpdate();
    mac = env.arpGetMAC(target);
  }
  return mac;
}

void Later(const Env& env, const std::string& name, std::function<void()> fn) {
  if (!env.tasks->Start(name, [fn = std::move(fn)](std::stop_token) { fn(); }))
    logging::Debugf(kArea, "{}: not started, the agent is stopping", name);
}

void FillRecordReply(Map& reply, const models::Config& cfg, const models::VirtualDevice& d) {
  reply["SecureIP"] = d.SecureIP;
  reply["Name"] = d.Name;
  reply["Description"] = d.Description;
  reply["TargetIP"] = d.TargetIP;
  reply["MAC"] = d.MAC;
  reply["Ports"] = d.Ports;
  reply["DefaultPort"] = d.DefaultPort;
  reply["DefaultService"] = d.DefaultService;
  reply["FQDN"] = vdevFQDN(cfg, d.Name);
  reply["Success"] = true;
}

// Writes the fields a request sets onto the stored device with rec's SecureIP, under the store's
// lock: what changed meanwhile (enabled by the gateway push, a device removed) is kept.
common::Status UpdateByKey(models::DevicesManager& dm, const models::VirtualDevice& rec) {
  bool found = false;
  auto st = dm.Modify([&](std::vector<models::VirtualDevice>& list) {
    for (auto& d : list) {
      if (d.SecureIP != rec.SecureIP) continue;
      found = true;
      d.Name = rec.Name;
      d.Description = rec.Description;
      d.TargetIP = rec.TargetIP;
      d.MAC = rec.MAC;
      d.Ports = rec.Ports;
      d.DefaultPort = rec.DefaultPort;
      d.DefaultService = rec.DefaultService;
      return true;
    }
    return false;
  });
  if (!st.ok()) return common::Error("saving device: " + st.Message());
  if (!found) return common::Error("virtual device '" + rec.Name + "' not found", common::ErrorKind::kNotExist);
  return {};
}

common::Result<Map> vdevUpdate(const Env& env, const models::Config& cfg, const models::VirtualDevice& existing,
                               const std::string& name, const std::string& description, const std::string& target,
                               const std::string& mac, const std::string& ports, Map reply) {
  models::DevicesManager* dm = env.devices();
  for (const auto& d : dm->GetDevices())
    if (d.SecureIP != existing.SecureIP && d.Name == name)
      return common::Error("name '" + name + "' already exists locally");
  models::VirtualDevice rec = existing;
  rec.Description = description;
  rec.TargetIP = target;
  rec.Ports = ports;
  std::tie(rec.DefaultPort, rec.DefaultService) = services::DefaultPortService(ports, env.portDefs());
  if (target == existing.TargetIP) {
    if (!mac.empty()) rec.MAC = mac;
  } else {
    rec.MAC = MACFromARP(env, target);
  }
  if (auto st = updateVDevOnServer(cfg, existing.SecureIP, name, description, env.newClient); !st.ok())
    return st.error().Wrap("server update failed");
  rec.Name = name;
  if (auto st = UpdateByKey(*dm, rec); !st.ok()) return st.error();
  logging::Infof(kArea, "VDev updated: {} -> {} (SecureIP: {}, Ports: {})", rec.Name, rec.TargetIP, rec.SecureIP,
                 rec.Ports);
  FillRecordReply(reply, cfg, rec);
  reply["Updated"] = true;
  env.emitEvent(daemonrpc::kEventVdevChanged);
  Later(env, "vdevUpdate reconcile", env.reconcileLocal);
  return reply;
}

}  // namespace

bool IsNameLabel(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLabel || name.front() == '-' || name.back() == '-') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string vdevFQDN(const models::Config& cfg, const std::string& name) {
  if (!cfg.Wireguard.Self || cfg.Wireguard.Self->PrivateDNS.empty()) return {};
  return name + "." + cfg.Wireguard.Self->PrivateDNS;
}

common::Result<Map> VDevAdd(const Map& args, const Env& env) {
  // 1
  const auto* given = rpcclient::Get<std::string>(args, "TargetIP");
  if (!given || given->empty()) return common::Error("missing or invalid TargetIP");
  std::string target = *given;
  std::string name = Text(args, "Name");
  std::string description = Text(args, "Description");
  std::string mac = Text(args, "MAC");

  // 2: the scan cache
  const std::string cachePath = env.scanCachePath();
  const common::TimePoint now = env.clock->Now();
  if (!wireguard::IPAddr::Parse(target)) {
    auto hit = lookupIPFromCacheByName(cachePath, now, target);
    if (!hit)
      return common::Error("device '" + target +
                           "' not found in scan cache\nRun 'lumarest vdevice scan' first, or specify: vdevice add <ip> "
                           "[name] [desc]");
    if (name.empty()) name = target;
    if (description.empty()) description = hit->vendor;
    target = hit->value;
  } else if (name.empty()) {
    auto hit = lookupDeviceFromCache(cachePath, now, target);
    if (!hit)
      return common::Error("device " + target +
                           " not found in scan cache\nRun 'lumarest vdevice scan' first, or specify: vdevice add <ip> "
                           "<name> [desc]");
    name = hit->value;
    if (description.empty()) description = hit->vendor;
  }
  if (!IsDottedIPv4(target)) return NotIPv4(target);
  if (!IsNameLabel(name))
    return common::Error("invalid name '" + name + "': a name is one DNS label of a-z, 0-9 and \"-\" (at most 63)",
                         common::ErrorKind::kInvalid);

  // 3, 4
  if (env.isLocalIP(target)) return NotLocal(target);
  const models::Config cfg = env.configCopy();
  if (auto st = CheckOnHostLAN(env, cfg, target); !st.ok()) return st.error();
  if (!cfg.Authenticated) return common::Error("not authenticated, run: lumarest login");

  // 5-7: is the host there?
  auto pinged = env.ping(target);
  const bool answered = pinged.ok() && *pinged;
  if (mac.empty()) mac = MACFromARP(env, target);
  const auto defs = env.portDefs();
  const std::string ports = env.scanPorts(target, services::Ports(defs));
  const bool silent = ports.empty() && !answered;
  Map reply;
  if (silent) {
    reply["Warning"] = kSilentWarning;
    logging::Warnf(kArea, "VDev {} -> {}: target does not answer from this device", name, target);
  }

  // 8: an existing device is re-pointed or renamed
  models::DevicesManager* dm = env.devices();
  const auto devices = dm->GetDevices();
  auto found = devices.end();
  if (!mac.empty())
    found = std::find_if(devices.begin(), devices.end(),
                         [&](const models::VirtualDevice& d) { return !d.MAC.empty() && d.MAC == mac; });
  if (found == devices.end())
    found = std::find_if(devices.begin(), devices.end(), [&](const models::VirtualDevice& d) { return d.Name == name; });
  if (found == devices.end())
    found = std::find_if(devices.begin(), devices.end(),
                         [&](const models::VirtualDevice& d) { return d.TargetIP == target; });
  if (found != devices.end()) {
    setVDevSilent(found->SecureIP, silent);
    return vdevUpdate(env, cfg, *found, name, description, target, mac, ports, std::move(reply));
  }

  // 9, 10: a new one
  auto alloc = allocateVDevOnServer(cfg, name, description, env.newClient);
  if (!alloc) return alloc.error();
  models::VirtualDevice rec;
  rec.SecureIP = alloc->SecureIP;
  rec.Name = alloc->Name.empty() ? name : alloc->Name;
  rec.Description = alloc->Description;
  rec.TargetIP = target;
  rec.MAC = mac;
  rec.Ports = ports;
  std::tie(rec.DefaultPort, rec.DefaultService) = services::DefaultPortService(ports, defs);
  rec.Enabled = true;
  rec.CreatedAt = env.clock->Now();
  if (auto st = dm->AddDevice(rec); !st.ok()) return common::Error("saving device: " + st.Message());

  // 11-13
  logging::Infof(kArea, "VDev added: {} -> {} (SecureIP: {}, Ports: {})", name, target, rec.SecureIP, rec.Ports);
  setVDevSilent(rec.SecureIP, silent);
  FillRecordReply(reply, cfg, rec);
  reply["CreatedAt"] = WholeSeconds(rec.CreatedAt);
  reply["Updated"] = false;
  env.emitEvent(daemonrpc::kEventVdevChanged);
  Later(env, "VDevAdd follow-up", [env] {
    env.rebuildFirewall();
    env.syncVDevNAT();
    env.triggerSync();
  });
  return reply;
}

common::Result<Map> VDevList(const Map&, const Env& env) {
  models::DevicesManager* dm = env.devices();
  (void)dm->Load();
  const auto devices = dm->GetDevices();
  const models::Config cfg = env.configCopy();
  std::map<std::string, std::string> preview;
  if (cfg.Wireguard.Self)
    for (const auto& v : cfg.Wireguard.Self->VirtualDevices)
      if (!v.SecureIP.empty() && !v.PreviewPorts.empty()) preview.emplace(v.SecureIP, v.PreviewPorts);
  for (const auto& d : devices)
    if (!d.Ports.empty()) preview.emplace(d.SecureIP, d.Ports);
  std::vector<Map> list;
  list.reserve(devices.size());
  for (const auto& d : devices) {
    auto p = preview.find(d.SecureIP);
    list.push_back(Map{{"SecureIP", d.SecureIP},
                       {"Name", d.Name},
                       {"Description", d.Description},
                       {"FQDN", vdevFQDN(cfg, d.Name)},
                       {"TargetIP", d.TargetIP},
                       {"MAC", d.MAC},
                       {"Ports", d.Ports},
                       {"PreviewPorts", p == preview.end() ? std::string() : p->second},
                       {"DefaultPort", d.DefaultPort},
                       {"DefaultService", d.DefaultService},
                       {"Enabled", d.Enabled},
                       {"NotResponding", vdevIsSilent(d.SecureIP)},
                       {"CreatedAt", WholeSeconds(d.CreatedAt)}});
  }
  Map reply;
  reply["Count"] = list.size();
  reply["Devices"] = std::move(list);
  reply["Success"] = true;
  return reply;
}

common::Result<models::VirtualDevice> RemoveVDev(const std::string& key, const Env& env) {
  const std::string k = AsciiLower(key);
  models::DevicesManager* dm = env.devices();
  const auto devices = dm->GetDevices();
  // The central service may capitalise a name: names match in any letter case.
  auto it = std::find_if(devices.begin(), devices.end(), [&](const models::VirtualDevice& d) {
    return AsciiLower(d.Name) == k || d.TargetIP == k || d.SecureIP == k;
  });
  if (it == devices.end()) return common::Error("virtual device '" + k + "' not found", common::ErrorKind::kNotExist);
  const models::VirtualDevice removed = *it;
  if (auto st = dm->RemoveDevice(removed.SecureIP); !st.ok()) return common::Error("removing device: " + st.Message());
  logging::Infof(kArea, "VDev removed: {} (SecureIP: {})", removed.Name, removed.SecureIP);
  env.emitEvent(daemonrpc::kEventVdevChanged);
  const models::Config cfg = env.configCopy();
  if (cfg.Wireguard.Self && !cfg.Wireguard.Self->PrivateDNS.empty())
    env.forgetHostPrefs(removed.Name, cfg.Wireguard.Self->PrivateDNS);
  Later(env, "VDevRemove release", [env, cfg, ip = removed.SecureIP] {
    if (auto st = deallocateVDevOnServer(cfg, ip, env.newClient); !st.ok())
      logging::Warnf(kArea, "VDev deallocate on server failed for {}: {} (reconcile will retry)", ip, st.Message());
  });
  Later(env, "VDevRemove follow-up", [env] {
    env.rebuildFirewall();
    env.syncVDevNAT();
  });
  return removed;
}

common::Result<Map> VDevRemove(const Map& args, const Env& env) {
  const auto* name = rpcclient::Get<std::string>(args, "Name");
  if (!name || name->empty()) return common::Error("missing or invalid Name");
  auto removed = RemoveVDev(*name, env);
  if (!removed) return removed.error();
  return Map{{"Name", removed->Name}, {"SecureIP", removed->SecureIP}, {"Success", true}};
}

common::Result<Map> VDevUpdate(const Map& args, const Env& env) {
  const auto* oldName = rpcclient::Get<std::string>(args, "OldName");
  if (!oldName || oldName->empty()) return common::Error("missing or invalid OldName");
  const auto* target = rpcclient::Get<std::string>(args, "TargetIP");
  if (!target || target->empty()) return common::Error("missing or invalid TargetIP");
  if (!IsDottedIPv4(*target)) return NotIPv4(*target);
  if (env.isLocalIP(*target)) return NotLocal(*target);
  if (auto st = CheckOnHostLAN(env, env.configCopy(), *target); !st.ok()) return st.error();
  const std::string description = Text(args, "Description");
  const std::string key = AsciiLower(*oldName);
  models::DevicesManager* dm = env.devices();
  const auto devices = dm->GetDevices();
  auto it = std::find_if(devices.begin(), devices.end(), [&](const models::VirtualDevice& d) { return d.Name == key; });
  if (it == devices.end()) return common::Error("virtual device '" + key + "' not found", common::ErrorKind::kNotExist);
  models::VirtualDevice rec = *it;
  rec.TargetIP = *target;
  rec.Description = description;
  if (auto st = UpdateByKey(*dm, rec); !st.ok()) return st.error();
  logging::Infof(kArea, "VDev updated: {} (TargetIP: {}, Description: {})", rec.Name, rec.TargetIP, rec.Description);
  Later(env, "VDevUpdate reconcile", env.reconcileLocal);
  return Map{{"Name", rec.Name},
             {"TargetIP", rec.TargetIP},
             {"Description", rec.Description},
             {"SecureIP", rec.SecureIP},
             {"Success", true}};
}

void RegisterVDevMethods(daemonrpc::MethodTable& methods,
                         std::function<void(const std::string& deviceName, const std::string& privateDNS)> forget) {
  SetForgetHostPrefs(std::move(forget));
  RegisterScanNetwork(methods, [](const std::string& subnet, const std::vector<Map>& devices) {
    const Env env = CurrentEnv();
    saveScanCache(env.scanCachePath(), env.clock->Now(), subnet, devices);
  });
  using Fn = common::Result<Map> (*)(const Map&, const Env&);
  auto bind = [](Fn fn) {
    return [fn](const Map& args, const platform::PipeCaller&) { return fn(args, CurrentEnv()); };
  };
  methods.Register("Daemon.VDevAdd", bind(VDevAdd));
  methods.Register("Daemon.VDevList", bind(VDevList));
  methods.Register("Daemon.VDevRemove", bind(VDevRemove));
  methods.Register("Daemon.VDevUpdate", bind(VDevUpdate), daemonrpc::Access::kElevated);
}

}  // namespace lumarest::daemonvdev
