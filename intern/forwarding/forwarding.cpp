#include "intern/forwarding/forwarding.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "intern/atomic/atomic.h"
#include "intern/common/bounded-json.h"
#include "intern/config/paths.h"
#include "intern/firewall/tool-output.h"
#include "intern/logging/logging.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"

namespace lumarest::forwarding {

using common::Error;
using nlohmann::json;
using platform::ServiceStartType;

namespace {

constexpr std::string_view kArea = "firewall";

std::mutex depsMu;
Deps injected;

Deps Current() {
  Deps d;
  {
    std::lock_guard lock(depsMu);
    d = injected;
  }
  if (!d.run)
    d.run = [](const std::string& tool, const std::vector<std::string>& args, const platform::ToolOptions& options) {
      return platform::RunTool(platform::JoinPath(config::Dirs().system32Dir, tool), args, options);
    };
  if (d.toolTimeout.count() <= 0) d.toolTimeout = kToolTimeout;
  if (!d.registry) d.registry = &platform::SystemRegistry();
  if (!d.services) d.services = [] { return platform::ConnectServiceManager(); };
  if (d.stateFile.empty()) d.stateFile = platform::JoinPath(config::Dirs().configDir, kStateFileName);
  if (!d.tunnelName) d.tunnelName = [] { return config::WgInterface(); };
  return d;
}

// One run's outcome: the output, and the error text of a run that failed or exited non-zero.
struct Run {
  std::string output;
  std::string error;
  bool ok() const { return error.empty(); }
};

Run RunTool(const Deps& d, const std::string& tool, const std::vector<std::string>& args) {
  auto r = d.run(tool, args, platform::ToolOptions{.timeout = d.toolTimeout, .combineOutput = true});
  if (!r.ok()) return Run{.output = "", .error = r.error().Message()};
  Run out{.output = r->out, .error = ""};
  if (r->exitCode != 0) out.error = fmt::format("exit status {}", r->exitCode);
  return out;
}

std::string Netsh(const Deps& d, const std::vector<std::string>& args) {
  auto r = RunTool(d, "netsh.exe", args);
  return r.ok() ? r.output : std::string();
}

std::string IdxByName(const Deps& d, const std::string& name) {
  auto idx = firewall::InterfaceIdxByName(Netsh(d, {"interface", "ipv4", "show", "interface"}), name);
  return idx.ok() ? *idx : std::string();
}

std::string NameByIP(const Deps& d, const std::string& ip) {
  auto name = firewall::InterfaceNameByIP(Netsh(d, {"interface", "ipv4", "show", "address"}), ip);
  return name.ok() ? *name : std::string();
}

std::string DefaultOutbound(const Deps& d) {
  auto r = RunTool(d, "route.exe", {"print", "0.0.0.0"});
  if (!r.ok()) return {};
  auto ip = firewall::DefaultRouteInterfaceIP(r.output);
  if (!ip.ok() || ip->empty()) return {};
  return NameByIP(d, *ip);
}

// The "Forwarding" word that netsh shows for the interface, or none when it cannot be read.
std::optional<std::string> InterfaceForwarding(const Deps& d, const std::string& idx) {
  auto r = RunTool(d, "netsh.exe", {"interface", "ipv4", "show", "interface", idx});
  if (!r.ok()) return std::nullopt;
  auto m = firewall::NetshListToMap(r.output);
  if (!m.ok()) return std::nullopt;
  auto it = m->find("Forwarding");
  if (it == m->end()) return std::nullopt;
  return it->second;
}

// ---- the record of what was there before

json LoadRecord(const Deps& d) {
  std::ifstream in(d.stateFile, std::ios::binary);
  if (!in) return json();
  std::string text;
  text.resize(kMaxStateFileBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto parsed = common::ParseJson(text, {.maxBytes = kMaxStateFileBytes});
  if (!parsed.ok() || !parsed->is_object()) {
    // Unreadable, it cannot be put back: a fresh record is made from what is there now.
    logging::Warnf(kArea, "forwarding record {} unreadable, starting a new one: {}", d.stateFile,
                   parsed.ok() ? std::string("not an object") : parsed.error().Message());
    return json::object();
  }
  return *parsed;
}

common::Status SaveRecord(const Deps& d, const json& record) {
  auto st = atomic::WriteStateFile(d.stateFile, record.dump(1));
  if (!st.ok()) logging::Warnf(kArea, "cannot save the forwarding record: {}", st.Message());
  return st;
}

json CaptureRouter(const Deps& d) {
  auto key = d.registry->OpenKey(platform::RegHive::kLocalMachine, kTcpipParametersKey, platform::kRegQuery);
  if (!key.ok()) return {{"known", false}};
  auto v = (*key)->GetValue(kRouterValue);
  if (v.ok() && v->type == platform::RegType::kDword) return {{"known", true}, {"present", true}, {"value", v->dword}};
  if (!v.ok() && v.error().Is(common::ErrorKind::kNotExist)) return {{"known", true}, {"present", false}};
  return {{"known", false}};
}

json CaptureService(const Deps& d) {
  auto m = d.services();
  if (!m.ok()) return {{"known", false}};
  auto svc = (*m)->Open(kRoutingService);
  if (!svc.ok()) return {{"known", false}};
  auto type = (*svc)->StartType();
  auto state = (*svc)->Query();
  if (!type.ok() || !state.ok()) return {{"known", false}};
  return {{"known", true}, {"startType", static_cast<int>(*type)}, {"running", *state == platform::kServiceRunning}};
}

std::mutex recordMu;  // one change or restore of the host's forwarding at a time

const char* StartTypeWord(ServiceStartType t) {
  switch (t) {
    case ServiceStartType::kBoot: return "boot";
    case ServiceStartType::kSystem: return "system";
    case ServiceStartType::kAuto: return "automatic";
    case ServiceStartType::kDemand: return "manual";
    case ServiceStartType::kDisabled: return "disabled";
  }
  return "unknown";
}

common::Status ServiceAction(const Deps& d, bool start) {
  auto m = d.services();
  if (!m.ok()) return m.error();
  const std::string name = kRoutingService;
  auto svc = (*m)->Open(name);
  if (!svc.ok()) return Error(fmt::format("service {} does not exist", name));
  auto type = (*svc)->StartType();
  if (!type.ok()) return Error(fmt::format("service {} has no config", name));
  auto state = (*svc)->Query();
  if (!state.ok()) return Error(fmt::format("service {} has no status", name));
  if (start) {
    if (*state == platform::kServiceRunning) return {};
    if (*type == ServiceStartType::kDisabled) {
      // Someone switched it off on purpose: the per-interface settings still forward.
      logging::Warnf(kArea, "service {} is disabled, leaving it so", name);
      return Error(fmt::format("service {} is disabled", name));
    }
    if (*type != ServiceStartType::kAuto) (void)(*svc)->SetStartType(ServiceStartType::kAuto);
    if (!(*svc)->Start().ok()) return Error(fmt::format("service {} did not start", name));
    return {};
  }
  if (*state == platform::kServiceStopped) return {};
  if (*type != ServiceStartType::kDemand) (void)(*svc)->SetStartType(ServiceStartType::kDemand);
  if (!(*svc)->Control(platform::kServiceControlStop).ok()) return Error(fmt::format("service {} did not stop", name));
  return {};
}

common::Status RegistrySet(const Deps& d, bool on) {
  auto key = d.registry->OpenKey(platform::RegHive::kLocalMachine, kTcpipParametersKey, platform::kRegSet);
  if (!key.ok()) return key.error();
  platform::RegValue v{.type = platform::RegType::kDword, .text = "", .multi = {}, .dword = on ? 1u : 0u};
  if (auto st = (*key)->SetValue(kRouterValue, v); !st.ok()) return st;
  logging::Debugf(kArea, "Set IPEnableRouter registry to {}", on ? 1 : 0);
  return {};
}

common::Result<bool> CheckForwarding(const Deps& d) {
  const std::string idx = IdxByName(d, d.tunnelName());
  // Without an index there is no interface to ask about.
  if (idx.empty()) return false;
  auto r = RunTool(d, "netsh.exe", {"interface", "ipv4", "show", "interface", idx});
  if (!r.ok()) return Error(r.error);
  auto m = firewall::NetshListToMap(r.output);
  if (!m.ok()) return m.error();
  auto it = m->find("Forwarding");
  return it != m->end() && it->second == "enabled";
}

void SetInterface(const Deps& d, const std::string& idx, const std::string& name, const char* failure) {
  auto r = RunTool(d, "netsh.exe",
                   {"interface", "ipv4", "set", "interface", idx, "forwarding=enabled", "weakhostsend=enabled",
                    "weakhostreceive=enabled"});
  if (!r.ok()) logging::Warnf(kArea, fmt::runtime(failure), name, r.error, r.output);
}

// Notes an interface's forwarding before the first change of it.
bool CaptureInterface(const Deps& d, json& record, const std::string& name, const std::string& idx) {
  json& ifs = record["Interfaces"];
  if (!ifs.is_object()) ifs = json::object();
  if (ifs.contains(name)) return false;
  auto word = InterfaceForwarding(d, idx);
  if (!word) return false;
  ifs[name] = *word;
  return true;
}

}  // namespace

void SetDepsForTest(Deps deps) {
  std::lock_guard lock(depsMu);
  injected = std::move(deps);
}

std::string getIdxByName(const std::string& name) { return IdxByName(Current(), name); }
std::string getInterfaceNameByIP(const std::string& ip) { return NameByIP(Current(), ip); }
std::string getDefaultOutboundInterface() { return DefaultOutbound(Current()); }

std::map<std::string, std::string> netshListToMap(const std::string& text) {
  auto m = firewall::NetshListToMap(text);
  return m.ok() ? *m : std::map<std::string, std::string>{};
}

common::Status SetIPForwardingRegistry(bool on) { return RegistrySet(Current(), on); }
common::Status ForwardingService(bool start) { return ServiceAction(Current(), start); }
common::Result<bool> IsIPForwardingEnabled() { return CheckForwarding(Current()); }

common::Result<bool> IPForwardingEnable(bool enable) {
  const Deps d = Current();
  if (!enable) return CheckForwarding(d);
  std::lock_guard lock(recordMu);
  json record = LoadRecord(d);
  bool changed = !record.is_object();
  if (changed) record = json::object();
  if (!record.contains("Router") || !record["Router"].value("known", false)) {
    record["Router"] = CaptureRouter(d);
    changed = true;
  }
  if (!record.contains("Service") || !record["Service"].value("known", false)) {
    record["Service"] = CaptureService(d);
    changed = true;
  }
  if (changed) (void)SaveRecord(d, record);

  if (auto st = RegistrySet(d, true); !st.ok()) logging::Warnf(kArea, "Failed to set IPEnableRouter registry: {}", st.Message());
  (void)ServiceAction(d, true);

  const std::string tunnel = d.tunnelName();
  const std::string tunnelIdx = IdxByName(d, tunnel);
  if (tunnelIdx.empty()) return Error(fmt::format("interface {} not found", tunnel), common::ErrorKind::kNotExist);
  const std::string outName = DefaultOutbound(d);
  const std::string outIdx = !outName.empty() && outName != tunnel ? IdxByName(d, outName) : std::string();

  bool noted = CaptureInterface(d, record, tunnel, tunnelIdx);
  if (!outIdx.empty()) noted = CaptureInterface(d, record, outName, outIdx) || noted;
  if (noted) (void)SaveRecord(d, record);

  SetInterface(d, tunnelIdx, tunnel, "Failed to set forwarding on {}: {}, output: {}");
  if (!outIdx.empty()) SetInterface(d, outIdx, outName, "Failed to set weakhost on {}: {}, output: {}");
  return CheckForwarding(d);
}

bool ForwardingRecorded() { return platform::FileExists(Current().stateFile); }

void EndForwarding() {
  const Deps d = Current();
  std::lock_guard lock(recordMu);
  if (!platform::FileExists(d.stateFile)) return;
  json record = LoadRecord(d);
  logging::Infof(kArea, "IP forwarding no longer needed: restoring the earlier settings");

  if (record.contains("Interfaces") && record["Interfaces"].is_object()) {
    for (const auto& [name, word] : record["Interfaces"].items()) {
      if (!word.is_string() || word.get<std::string>() == "enabled") continue;
      const std::string idx = IdxByName(d, name);
      if (idx.empty()) continue;  // gone with the tunnel: nothing forwards there any more
      auto r = RunTool(d, "netsh.exe", {"interface", "ipv4", "set", "interface", idx, "forwarding=disabled"});
      if (!r.ok()) logging::Warnf(kArea, "Failed to restore forwarding on {}: {}, output: {}", name, r.error, r.output);
    }
  }

  const json router = record.value("Router", json::object());
  if (router.is_object() && router.value("known", false)) {
    auto key = d.registry->OpenKey(platform::RegHive::kLocalMachine, kTcpipParametersKey, platform::kRegAll);
    common::Status st = key.ok() ? common::Status{} : common::Status(key.error());
    if (key.ok()) {
      if (router.value("present", false)) {
        const auto was = router.value("value", 0u);
        st = (*key)->SetValue(kRouterValue,
                              platform::RegValue{.type = platform::RegType::kDword, .text = "", .multi = {}, .dword = was});
      } else {
        st = (*key)->DeleteValue(kRouterValue);
        if (!st.ok() && st.error().Is(common::ErrorKind::kNotExist)) st = {};
      }
    }
    if (!st.ok()) logging::Warnf(kArea, "Failed to restore IPEnableRouter registry: {}", st.Message());
  }

  const json service = record.value("Service", json::object());
  if (service.is_object() && service.value("known", false)) {
    const int t = service.value("startType", static_cast<int>(ServiceStartType::kDemand));
    const bool wasRunning = service.value("running", false);
    auto m = d.services();
    auto svc = m.ok() ? (*m)->Open(kRoutingService) : common::Result<std::unique_ptr<platform::Service>>(m.error());
    if (!svc.ok()) {
      logging::Warnf(kArea, "Failed to restore service {}: {}", kRoutingService, svc.error().Message());
    } else if (t >= 0 && t <= static_cast<int>(ServiceStartType::kDisabled)) {
      const auto was = static_cast<ServiceStartType>(t);
      auto now = (*svc)->StartType();
      if (now.ok() && *now != was) {
        if (auto st = (*svc)->SetStartType(was); !st.ok())
          logging::Warnf(kArea, "Failed to set service {} back to {} start: {}", kRoutingService, StartTypeWord(was),
                         st.Message());
      }
      auto state = (*svc)->Query();
      if (!wasRunning && state.ok() && *state != platform::kServiceStopped)
        if (auto r = (*svc)->Control(platform::kServiceControlStop); !r.ok())
          logging::Warnf(kArea, "Failed to stop service {}: {}", kRoutingService, r.error().Message());
    }
  }

  if (auto st = platform::RemoveFile(d.stateFile); !st.ok() && !st.error().Is(common::ErrorKind::kNotExist))
    logging::Warnf(kArea, "cannot remove the forwarding record: {}", st.Message());
}

}  // namespace lumarest::forwarding
