#include "intern/wireguard/bypass.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <set>

#include "intern/logging/logging.h"
#include "intern/netwk/dial.h"

namespace lumarest::wireguard {

namespace {

constexpr std::string_view kArea = "routes";

std::string Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

std::uint32_t V4(const IPAddr& a) {
  return std::uint32_t(a.bytes[0]) << 24 | std::uint32_t(a.bytes[1]) << 16 | std::uint32_t(a.bytes[2]) << 8 |
         a.bytes[3];
}

std::uint32_t MaskOf(int prefix) { return prefix <= 0 ? 0 : prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1); }

// The IPv4 address a destination text names, mapped IPv6 addresses as their IPv4 form; none for
// names, IPv6 and the addresses no route should ever carry.
std::optional<IPAddr> RoutableV4(const std::string& text) {
  std::string host, port;
  if (!netwk::SplitHostPort(text, host, port)) host = text;
  auto a = IPAddr::Parse(host);
  if (!a) return std::nullopt;
  if (!a->v4) {
    bool mapped = std::all_of(a->bytes.begin(), a->bytes.begin() + 10, [](auto b) { return b == 0; }) &&
                  a->bytes[10] == 0xff && a->bytes[11] == 0xff;
    if (!mapped) return std::nullopt;
    IPAddr v4;
    std::copy(a->bytes.begin() + 12, a->bytes.end(), v4.bytes.begin());
    a = v4;
  }
  std::uint32_t v = V4(*a);
  if (v == 0 || (v >> 24) == 127) return std::nullopt;                 // unspecified, loopback
  if ((v >> 28) == 0xe) return std::nullopt;                            // multicast
  if ((v >> 16) == 0xa9fe) return std::nullopt;                         // link-local
  if (v == 0xffffffffu) return std::nullopt;                            // limited broadcast
  return a;
}

}  // namespace

std::optional<winUplink> ChooseUplink(const std::vector<winRoute>& table, const std::map<std::string, int>& addrIndex,
                                      const std::string& tunnelAddress) {
  std::optional<winUplink> best;
  int bestMetric = 0;
  for (const auto& r : table) {
    if (r.Dest != "0.0.0.0" || r.Mask != "0.0.0.0" || r.Gateway == "On-link") continue;
    if (!tunnelAddress.empty() && r.Iface == tunnelAddress) continue;
    auto it = addrIndex.find(r.Iface);
    if (it == addrIndex.end()) continue;
    if (!best || r.Metric < bestMetric || (r.Metric == bestMetric && it->second < best->idx)) {
      best = winUplink{r.Gateway, it->second};
      bestMetric = r.Metric;
    }
  }
  return best;
}

UplinkBypass::UplinkBypass(AllTrafficDeps deps, std::function<std::vector<std::string>()> allTrafficServers)
    : deps_(deps.Filled()), servers_(std::move(allTrafficServers)) {}

UplinkBypass::~UplinkBypass() { StopInbound(); }

std::optional<winUplink> UplinkBypass::CurrentUplink() const {
  std::lock_guard lock(valuesMu_);
  if (!uplink_) return std::nullopt;
  return *uplink_;
}

void UplinkBypass::SetMeshNetwork(const std::string& cidr) {
  auto n = IPNet::ParseCIDR(cidr);
  if (!n || !n->addr.v4) return;
  std::lock_guard lock(valuesMu_);
  mesh_ = std::make_shared<const IPNet>(*n);
}

bool UplinkBypass::OnLocalNetwork(const IPAddr& addr) {
  const std::uint32_t v = V4(addr);
  std::shared_ptr<const IPNet> mesh;
  {
    std::lock_guard lock(valuesMu_);
    mesh = mesh_;
  }
  if (mesh && ((V4(mesh->addr) ^ v) & MaskOf(mesh->prefix)) == 0) return true;
  auto adapters = deps_.Adapters();
  if (!adapters) return false;
  for (const auto& ad : *adapters)
    for (const auto& a : ad.addresses) {
      if (a.ip.size() != 4 || a.prefix >= 32) continue;
      std::uint32_t mine = std::uint32_t(a.ip[0]) << 24 | std::uint32_t(a.ip[1]) << 16 | std::uint32_t(a.ip[2]) << 8 | a.ip[3];
      if (((mine ^ v) & MaskOf(a.prefix)) == 0) return true;
    }
  return false;
}

bool UplinkBypass::RouteHostExists(const std::string& dest, const winUplink& uplink) {
  for (const auto& r : deps_.RoutePrint())
    if (r.Dest == dest && r.Mask == "255.255.255.255" && r.Gateway == uplink.gw) return true;
  return false;
}

void UplinkBypass::RouteDestLocked(const std::string& dest) {
  auto uplink = CurrentUplink();
  if (!uplink) return;
  auto addr = IPAddr::Parse(dest);
  if (!addr || OnLocalNetwork(*addr)) return;
  auto servers = servers_ ? servers_() : std::vector<std::string>{};
  if (std::find(servers.begin(), servers.end(), dest) != servers.end()) return;
  auto r = deps_.Netsh({"interface", "ipv4", "add", "route", "prefix=" + dest + "/32",
                        "interface=" + std::to_string(uplink->idx), "nexthop=" + uplink->gw, "store=active"});
  if (r.status.ok() || RouteHostExists(dest, *uplink)) {
    dests_[dest] = true;
    return;
  }
  logging::Debugf(kArea, "all-traffic: host route {} via {}: {}: {}", dest, uplink->gw, r.status.Message(),
                  Trimmed(r.output));
}

void UplinkBypass::BypassDest(const std::vector<std::string>& dests) {
  for (const auto& text : dests) {
    auto addr = RoutableV4(text);
    if (!addr) continue;
    const std::string a = addr->String();
    std::lock_guard lock(bypassMu_);
    auto it = dests_.find(a);
    if (it == dests_.end() && dests_.size() < kMaxBypassDests) it = dests_.emplace(a, false).first;
    if (!active_.load() || (it != dests_.end() && it->second)) continue;
    // A full table still routes a new destination, which is then entered as routed.
    RouteDestLocked(a);
  }
}

bool UplinkBypass::RouteInbound(const std::string& address) {
  {
    std::lock_guard lock(bypassMu_);
    if (dests_.count(address)) return false;
    if (dests_.size() >= kMaxInboundDests) return false;
  }
  BypassDest({address});
  std::lock_guard lock(bypassMu_);
  return dests_.count(address) > 0;
}

void UplinkBypass::ForgetDest(const std::string& address) {
  auto uplink = CurrentUplink();
  std::lock_guard lock(bypassMu_);
  auto it = dests_.find(address);
  if (it == dests_.end()) return;
  if (it->second && uplink)
    (void)deps_.Netsh({"interface", "ipv4", "delete", "route", "prefix=" + address + "/32",
                       "interface=" + std::to_string(uplink->idx), "nexthop=" + uplink->gw, "store=active"});
  dests_.erase(it);
}

std::optional<winUplink> UplinkBypass::FindUplink() {
  std::string tunnel = deps_.InterfaceAddress(deps_.WgInterface()).value_or("");
  std::map<std::string, int> addrIndex;
  if (auto adapters = deps_.Adapters()) {
    for (const auto& ad : *adapters)
      for (const auto& a : ad.addresses)
        if (a.ip.size() == 4) addrIndex.emplace(fmt::format("{}.{}.{}.{}", a.ip[0], a.ip[1], a.ip[2], a.ip[3]), ad.index);
  }
  return ChooseUplink(deps_.RoutePrint(), addrIndex, tunnel);
}

bool UplinkBypass::StartBypass() {
  auto uplink = FindUplink();
  if (!uplink) {
    logging::Warnf(kArea, "all-traffic: no uplink default route; the daemon's traffic is not routed around the tunnel yet");
    return false;
  }
  {
    std::lock_guard lock(valuesMu_);
    uplink_ = std::make_shared<const winUplink>(*uplink);
  }
  if (!active_.exchange(true))
    logging::Infof(kArea, "all-traffic: the daemon's own traffic leaves via {} (interface {})", uplink->gw, uplink->idx);
  {
    std::lock_guard lock(bypassMu_);
    for (auto& [dest, routed] : dests_)
      if (!routed) RouteDestLocked(dest);
  }
  StartInbound(uplink->idx);
  return true;
}

void UplinkBypass::StopBypass() {
  if (!active_.exchange(false)) return;
  StopInbound();
  auto uplink = CurrentUplink();
  int removed = 0;
  {
    std::lock_guard lock(bypassMu_);
    for (auto& [dest, routed] : dests_) {
      if (routed && uplink) {
        (void)deps_.Netsh({"interface", "ipv4", "delete", "route", "prefix=" + dest + "/32",
                           "interface=" + std::to_string(uplink->idx), "nexthop=" + uplink->gw, "store=active"});
        ++removed;
      }
      routed = false;
    }
  }
  logging::Infof(kArea, "all-traffic: {} host routes removed; the daemon's traffic follows the routing table", removed);
}

void UplinkBypass::RestoreDests(const winUplink& uplink) {
  std::set<std::string> present;
  for (const auto& r : deps_.RoutePrint())
    if (r.Mask == "255.255.255.255" && r.Gateway == uplink.gw) present.insert(r.Dest);
  int again = 0;
  {
    std::lock_guard lock(bypassMu_);
    for (auto& [dest, routed] : dests_) {
      if (!routed || present.count(dest)) continue;
      routed = false;
      RouteDestLocked(dest);
      ++again;
    }
  }
  if (again > 0) logging::Infof(kArea, "all-traffic: {} host routes were missing, added again", again);
}

std::vector<std::string> UplinkBypass::UplinkDNS() {
  auto uplink = CurrentUplink();
  if (!active_.load() || !uplink) return {};
  return deps_.AdapterDNS(uplink->idx);
}

void UplinkBypass::DialControl(const std::string&, const std::string& address) { BypassDest({address}); }

void UplinkBypass::SetInboundWatch(std::shared_ptr<InboundWatch> watch) {
  std::lock_guard lock(inboundMu_);
  if (inbound_ && inboundOn_) inbound_->Stop();
  inboundOn_ = false;
  inbound_ = std::move(watch);
}

void UplinkBypass::StartInbound(int ifIndex) {
  std::lock_guard lock(inboundMu_);
  if (inboundOn_ && inboundIfIdx_ == ifIndex) return;
  if (inbound_ && inboundOn_) inbound_->Stop();
  inboundOn_ = false;
  if (!inbound_) {
    // Said once: without a packet source nothing changes between calls.
    if (!noInboundSaid_)
      logging::Warnf(kArea, "all-traffic: connections from other subnets: {} (their replies go into the tunnel)",
                     "no packet source for inbound connections");
    noInboundSaid_ = true;
    return;
  }
  common::Status st = inbound_->Start(ifIndex);
  if (!st.ok()) {
    logging::Warnf(kArea, "all-traffic: connections from other subnets: {} (their replies go into the tunnel)",
                   st.Message());
    return;
  }
  inboundOn_ = true;
  inboundIfIdx_ = ifIndex;
}

void UplinkBypass::StopInbound() {
  std::lock_guard lock(inboundMu_);
  if (inbound_ && inboundOn_) inbound_->Stop();
  inboundOn_ = false;
}

std::map<std::string, bool> UplinkBypass::Dests() const {
  std::lock_guard lock(bypassMu_);
  return dests_;
}

}  // namespace lumarest::wireguard
