#include "intern/wireguard/all-traffic.h"

#include <fmt/format.h>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/netwk/dial.h"
#include "intern/platform/dns-cache.h"
#include "intern/wireguard/bypass.h"
#include "intern/wireguard/dns-publish.h"
#include "intern/wireguard/host-net.h"

namespace lumarest::wireguard {

namespace {

constexpr std::string_view kArea = "routes";

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::string Trimmed(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

AllTrafficDeps AllTrafficDeps::Filled() const {
  AllTrafficDeps d = *this;
  if (!d.Netsh) d.Netsh = [](const std::vector<std::string>& args) { return netsh(args); };
  if (!d.RoutePrint) d.RoutePrint = [] { return routePrint(); };
  if (!d.InterfaceIndex) d.InterfaceIndex = GetInterfaceIndexByName;
  if (!d.InterfaceAddress) d.InterfaceAddress = GetAddress;
  if (!d.Adapters) d.Adapters = platform::Adapters;
  if (!d.FlushDnsCache) d.FlushDnsCache = platform::FlushDnsCache;
  if (!d.WgInterface) d.WgInterface = config::WgInterface;
  if (!d.AdapterDNS) d.AdapterDNS = AdapterDNSServers;
  if (!d.Registry) d.Registry = &platform::SystemRegistry();
  if (!d.Clock) d.Clock = common::RealClock();
  return d;
}

bool HalvesOn(const AllTrafficDeps& deps, const std::string& ifname) {
  auto ip = deps.InterfaceAddress(ifname);
  if (!ip) return false;
  bool low = false, high = false;
  for (const auto& r : deps.RoutePrint()) {
    if (r.Iface != *ip || r.Mask != "128.0.0.0") continue;
    low = low || r.Dest == "0.0.0.0";
    high = high || r.Dest == "128.0.0.0";
  }
  return low && high;
}

bool BackstopIn(const std::vector<winRoute>& table) {
  int n = 0;
  for (const auto& r : table)
    if (r.Iface == "127.0.0.1" && r.Mask == "128.0.0.0" && (r.Dest == "0.0.0.0" || r.Dest == "128.0.0.0")) ++n;
  return n == 2;
}

AllTraffic::AllTraffic(AllTrafficDeps deps, std::shared_ptr<UplinkBypass> bypass)
    : deps_(deps.Filled()), bypass_(std::move(bypass)) {
  if (!bypass_) bypass_ = std::make_shared<UplinkBypass>(deps_, [this] { return AllTrafficServers(); });
}

AllTraffic::~AllTraffic() { StopWatching(); }

std::vector<std::string> AllTraffic::AllTrafficServers() const {
  std::lock_guard lock(valuesMu_);
  if (servers_ && !servers_->empty()) return *servers_;
  return defaultAllTrafficDNS;
}

std::string AllTraffic::Iface() const {
  std::lock_guard lock(valuesMu_);
  return iface_ ? *iface_ : "";
}

void AllTraffic::SetAllTraffic(bool on, const std::string& ifname, const std::vector<std::string>& servers) {
  {
    std::lock_guard lock(valuesMu_);
    iface_ = std::make_shared<const std::string>(ifname);
    servers_ = std::make_shared<const std::vector<std::string>>(servers);
  }
  wanted_.store(on);
  if (on) {
    if (HalvesOn(deps_, ifname)) SetNRPT(AllTrafficServers());
    return;
  }
  if (bypass_->Active()) {
    DeleteAllTraffic();
    return;
  }
  // A backstop left by an earlier run would keep the host cut off; looked for once per process.
  if (!backstopChecked_.exchange(true) && HasBackstop()) DeleteAllTraffic();
}

void AllTraffic::AddAllTraffic(const std::string& ifname) {
  auto index = deps_.InterfaceIndex(ifname);
  if (!index) {
    logging::Warnf(kArea, "all-traffic: {}: {}", ifname, index.error().Message());
    return;
  }
  bypass_->StartBypass();
  SetBackstop(true);
  for (const auto& half : tunnelHalves) {
    auto r = deps_.Netsh({"interface", "ipv4", "add", "route", "prefix=" + half, "interface=" + std::to_string(*index),
                          "nexthop=0.0.0.0", "metric=0", "store=active"});
    if (!r.status.ok() && !HalvesOn(deps_, ifname))
      logging::Warnf(kArea, "all-traffic: route {} on {}: {}: {}", half, ifname, r.status.Message(), Trimmed(r.output));
  }
  SetNRPT(AllTrafficServers());
  logging::Infof(kArea, "all-traffic: {} on {}", Join(tunnelHalves, " + "), ifname);
}

void AllTraffic::DeleteAllTraffic() {
  std::lock_guard lock(routingWatchMu_);
  wanted_.store(false);
  DeleteTunnelHalves();
  SetBackstop(false);
  RemoveNRPT();
  bypass_->StopBypass();
}

void AllTraffic::CleanupBypass() {
  wanted_.store(false);
  DeleteAllTraffic();
}

void AllTraffic::DeleteTunnelHalves() {
  std::string ifname = Iface();
  if (ifname.empty()) ifname = deps_.WgInterface();
  auto index = deps_.InterfaceIndex(ifname);
  if (!index) return;
  for (const auto& half : tunnelHalves)
    (void)deps_.Netsh(
        {"interface", "ipv4", "delete", "route", "prefix=" + half, "interface=" + std::to_string(*index), "store=active"});
}

int AllTraffic::LoopbackIndex() {
  if (auto adapters = deps_.Adapters())
    for (const auto& a : *adapters)
      if (a.loopback) return a.index;
  return 1;
}

void AllTraffic::SetBackstop(bool on) {
  for (const auto& half : tunnelHalves) {
    std::vector<std::string> args = {"interface", "ipv4", on ? "add" : "delete", "route", "prefix=" + half,
                                     "interface=" + std::to_string(LoopbackIndex()), "nexthop=0.0.0.0", "store=active"};
    if (on) args.push_back("metric=9000");
    (void)deps_.Netsh(args);
  }
}

bool AllTraffic::HasBackstop() { return BackstopIn(deps_.RoutePrint()); }

std::string AllTraffic::NrptServers() {
  auto v = platform::ReadRegValue(*deps_.Registry, platform::RegHive::kLocalMachine, kNrptKey, "GenericDNSServers");
  if (!v) return "";
  return v->text;
}

void AllTraffic::SetNRPT(const std::vector<std::string>& servers) {
  const std::string joined = Join(servers, ";");
  if (NrptServers() == joined) return;
  auto key = deps_.Registry->CreateKey(platform::RegHive::kLocalMachine, kNrptKey, platform::kRegAll);
  if (!key) {
    logging::Warnf(kArea, "all-traffic DNS: {}", key.error().Message());
    return;
  }
  auto& k = **key;
  (void)k.SetValue("Name", {.type = platform::RegType::kMultiSz, .multi = {"."}});
  (void)k.SetValue("GenericDNSServers", {.type = platform::RegType::kSz, .text = joined});
  (void)k.SetValue("ConfigOptions", {.type = platform::RegType::kDword, .dword = 8});
  (void)k.SetValue("Version", {.type = platform::RegType::kDword, .dword = 2});
  (void)k.SetValue("Comment", {.type = platform::RegType::kSz, .text = "Lumarest all-traffic"});
  (void)deps_.FlushDnsCache();
  logging::Infof(kArea, "all-traffic: DNS {}", Join(servers, " "));
}

void AllTraffic::RemoveNRPT() {
  if (NrptServers().empty()) return;
  (void)deps_.Registry->DeleteKey(platform::RegHive::kLocalMachine, kNrptKey);
  (void)deps_.FlushDnsCache();
  logging::Infof(kArea, "all-traffic off: DNS follows the network again");
}

AllTraffic::Mode AllTraffic::State() {
  std::string ifname = Iface();
  if (wanted_.load() && !ifname.empty() && HalvesOn(deps_, ifname)) return Mode::kOn;
  if (HasBackstop()) return Mode::kBlocked;
  return Mode::kOff;
}

AllTraffic::PassResult AllTraffic::WatchPass() {
  std::lock_guard lock(routingWatchMu_);
  PassResult out;
  std::string ifname = Iface();
  if (!wanted_.load() || ifname.empty()) return out;
  if (!HalvesOn(deps_, ifname)) {
    out.halvesMissing = true;
    return out;
  }
  auto now = bypass_->FindUplink();
  if (!now) return out;
  auto current = bypass_->CurrentUplink();
  if (current && *current == *now && bypass_->Active()) {
    bypass_->RestoreDests(*now);
    return out;
  }
  if (current && !(*current == *now)) {
    out.uplinkChanged = true;
    logging::Infof(kArea, "all-traffic: uplink changed from {} to {}", current->gw, now->gw);
    bypass_->StopBypass();
  }
  bypass_->StartBypass();
  return out;
}

void AllTraffic::WatchRouting(std::function<void()> restoreHook, std::function<void()> uplinkHook,
                              common::TaskGroup* group) {
  std::lock_guard lock(watcherMu_);
  if (watching_) return;
  watching_ = true;
  if (HasBackstop()) {
    logging::Infof(kArea,
                   "all-traffic: blocked since the last run; the daemon's own traffic leaves via the uplink until the "
                   "tunnel is up");
    bypass_->StartBypass();
  }
  RemoveNRPT();
  auto loop = [this, restore = std::move(restoreHook), uplink = std::move(uplinkHook)](std::stop_token st) {
    WatchLoop(st, restore, uplink);
  };
  if (group) {
    if (!group->Start("routingWatch", std::move(loop))) watching_ = false;
    return;
  }
  watcher_ = std::jthread(std::move(loop));
}

void AllTraffic::StopWatching() {
  std::jthread w;
  {
    std::lock_guard lock(watcherMu_);
    w = std::move(watcher_);
  }
  if (w.joinable()) {
    w.request_stop();
    w.join();
  }
}

void AllTraffic::WatchLoop(std::stop_token stop, std::function<void()> restoreHook, std::function<void()> uplinkHook) {
  while (deps_.Clock->SleepFor(kRoutingWatchTick, stop)) {
    auto pass = WatchPass();
    if (pass.halvesMissing) {
      logging::Infof(kArea, "all-traffic: tunnel route missing, restoring");
      if (restoreHook) restoreHook();
    } else if (pass.uplinkChanged) {
      if (uplinkHook) uplinkHook();
    }
    rounds_.fetch_add(1);
  }
}

namespace {

std::mutex& InstanceMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<AllTraffic>& Instance() {
  static auto* p = new std::shared_ptr<AllTraffic>();
  return *p;
}
std::shared_ptr<AllTraffic> Current() {
  std::lock_guard lock(InstanceMu());
  auto& p = Instance();
  if (!p) p = std::make_shared<AllTraffic>(AllTrafficDeps{}, nullptr);
  return p;
}

}  // namespace

AllTraffic& TheAllTraffic() { return *Current(); }

void SetAllTrafficForTest(std::unique_ptr<AllTraffic> at) {
  std::shared_ptr<AllTraffic> old;
  {
    std::lock_guard lock(InstanceMu());
    old = std::move(Instance());
    Instance() = std::move(at);
  }
  if (old) old->StopWatching();
}

void InstallAllTrafficHooks() {
  AllTrafficHooks h;
  h.AddAllTraffic = [](const std::string& ifname) { Current()->AddAllTraffic(ifname); };
  h.DeleteAllTraffic = [] { Current()->DeleteAllTraffic(); };
  h.SetAllTraffic = [](bool on, const std::string& ifname, const std::vector<std::string>& dns) {
    Current()->SetAllTraffic(on, ifname, dns);
  };
  h.SetMeshNetwork = [](const std::string& net) { Current()->Bypass().SetMeshNetwork(net); };
  h.BypassDest = [](const std::string& dest) { Current()->Bypass().BypassDest({dest}); };
  SetAllTrafficHooks(std::move(h));
  netwk::SetUplinkDNSFunc([] { return Current()->Bypass().UplinkDNS(); });
  netwk::SetBypassDialControl(
      [](const std::string& network, const std::string& address) { Current()->Bypass().DialControl(network, address); });
}

}  // namespace lumarest::wireguard
