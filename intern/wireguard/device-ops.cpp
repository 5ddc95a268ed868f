#include "intern/wireguard/device-ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "intern/common/clock.h"
#include "intern/common/task.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/host-net.h"
#include "intern/wireguard/peer-cache.h"
#include "pkg/peer/peer.h"

namespace lumarest::wireguard {

std::shared_mutex wgDeviceLock;

namespace {

using common::Error;
using std::chrono::seconds;

constexpr std::string_view kArea = "wireguard";
constexpr std::string_view kRoutes = "routes";

std::mutex& ClockMu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<common::Clock>& ClockPtr() {
  static std::shared_ptr<common::Clock> c = common::RealClock();
  return c;
}

seconds RoundSeconds(common::Duration d) { return std::chrono::round<seconds>(d); }

// A decimal text, 25 when it does not read as one.
int StringToInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 25;
  return v;
}

bool Recent(const DevicePeer* d, common::TimePoint now) {
  return d && d->LastHandshakeTime != common::TimePoint{} && now - d->LastHandshakeTime <= kRecentHandshakeAge;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void Append(std::vector<IPNet>& to, const std::vector<IPNet>& from) { to.insert(to.end(), from.begin(), from.end()); }

common::Status configureAllowedIPs(const std::string& ifname, const std::string& keyText, const std::vector<IPNet>& nets,
                                   bool keepaliveOff, bool replace) {
  std::unique_lock lock(wgDeviceLock);
  auto client = OpenDeviceClient();
  auto key = ParseKey(keyText);
  if (!key) return Error("failed to parse public key: " + key.error().Message(), common::ErrorKind::kInvalid);
  PeerChange pc;
  pc.PublicKey = *key;
  pc.UpdateOnly = true;  // an absent peer is not created
  pc.ReplaceAllowedIPs = replace;
  pc.AllowedIPs = nets;
  pc.PersistentKeepalive = keepaliveOff ? seconds(0) : kHubKeepalive;
  DeviceChange change;
  change.Peers.push_back(std::move(pc));
  auto st = client->ConfigureDevice(ifname, change);
  if (!st) {
    if (st.error().Is(common::ErrorKind::kNotExist)) {
      logging::Debugf(kRoutes, "SetAllowedIPs: no {} device (tunnel stopped), skipping peer {}", ifname,
                      KeyPrefix(keyText));
      return common::Ok();
    }
    logging::Errorf(kRoutes, "SetAllowedIPs: failed to configure device (peer={}, {} IPs): {}", KeyPrefix(keyText),
                    nets.size(), st.Message());
    return Error("failed to configure device: " + st.Message(), st.error().Kind());
  }
  NoteDeviceChange(ifname, change);
  logging::Tracef(kRoutes, "SetAllowedIPs: successfully set allowed IPs for peer {}", KeyPrefix(keyText));
  return common::Ok();
}

common::Status setAllowedIPs(const std::string& ifname, const std::string& keyText, const std::vector<IPNet>& nets,
                             bool keepaliveOff) {
  auto cached = GetWgPeerCacheManager().GetWgPeerCached(keyText);
  if (cached && ipNetsEqual(cached->AllowedIPs, nets) &&
      keepaliveOff == (cached->PersistentKeepaliveInterval == seconds(0))) {
    logging::Tracef(kArea, "SetAllowedIPs: {} unchanged ({} IPs), skipping", KeyPrefix(keyText), nets.size());
    return common::Ok();
  }
  logging::Debugf(kArea, "SetAllowedIPs: {} IPs for peer {}: {}", nets.size(), KeyPrefix(keyText), FormatIPNets(nets));
  return configureAllowedIPs(ifname, keyText, nets, keepaliveOff, true);
}

}  // namespace

common::Clock& Clock() {
  std::lock_guard lock(ClockMu());
  return *ClockPtr();
}

void SetClockForTest(std::shared_ptr<common::Clock> clock) {
  std::lock_guard lock(ClockMu());
  ClockPtr() = clock ? std::move(clock) : common::RealClock();
}

bool ipNetsEqual(const std::vector<IPNet>& a, const std::vector<IPNet>& b) { return IPNetsEqual(a, b); }

bool peerUnchanged(const DevicePeer& d, const PeerChange& e) {
  if (e.Endpoint && (!d.Endpoint || !(d.Endpoint->ip == e.Endpoint->ip) || d.Endpoint->port != e.Endpoint->port))
    return false;
  if (e.ReplaceAllowedIPs && !ipNetsEqual(d.AllowedIPs, e.AllowedIPs)) return false;
  if (e.PersistentKeepalive && *e.PersistentKeepalive != d.PersistentKeepaliveInterval) return false;
  return true;
}

std::string FormatSeconds(seconds d) {
  auto s = d.count();
  std::string sign;
  if (s < 0) sign = "-", s = -s;
  if (s < 60) return fmt::format("{}{}s", sign, s);
  if (s < 3600) return fmt::format("{}{}m{}s", sign, s / 60, s % 60);
  return fmt::format("{}{}h{}m{}s", sign, s / 3600, (s % 3600) / 60, s % 60);
}

common::Status WGConfigUpdate(const models::Config& cfg) {
  // Names are resolved before the device lock: a slow resolver must not hold up every device user.
  std::map<std::string, decltype(ResolveUDP(std::string()))> resolved;
  for (const auto& hub : cfg.Wireguard.Servers)
    if (!hub.Endpoint.empty()) resolved.try_emplace(hub.Endpoint, ResolveUDP(hub.Endpoint));
  for (const auto& p : cfg.Wireguard.Peers)
    if (!p.Endpoint.empty()) resolved.try_emplace(p.Endpoint, ResolveUDP(p.Endpoint));
  std::unique_lock lock(wgDeviceLock);
  auto client = OpenDeviceClient();
  const std::string ifname = config::WgInterface();
  // The route pass after this update reads the same peers, unless the update changes them.
  std::shared_ptr<const Device> dev = KeptDeviceRead(ifname);
  if (!dev) {
    const auto asked = DeviceChangesAsked();
    auto read = client->GetDevice(ifname);
    if (!read) return read.error();
    dev = std::make_shared<const Device>(std::move(*read));
    KeepDeviceRead(ifname, dev, asked);
  }
  const auto& wg = cfg.Wireguard;
  auto priv = ParseKey(wg.PrivateKey);
  if (!priv) return Error("error parsing private key: " + priv.error().Message(), common::ErrorKind::kInvalid);
  const bool keyDiffers = *priv != dev->PrivateKey;
  const auto now = Clock().Now();
  const bool relayHost = wg.Self && wg.Self->RelayHost;

  std::map<std::string, const DevicePeer*> byKey;
  for (const auto& p : dev->Peers) byKey[KeyString(p.PublicKey)] = &p;
  auto find = [&](const std::string& k) -> const DevicePeer* {
    auto it = byKey.find(k);
    return it == byKey.end() ? nullptr : it->second;
  };
  std::set<std::string> wanted;
  std::vector<PeerChange> changes;

  for (const auto& hub : wg.Servers) {
    if (hub.Endpoint.empty()) {
      logging::Debugf(kArea, "skipping hub {} - no endpoint", hub.Name);
      continue;
    }
    logging::Debugf(kArea, "configuring hub {} endpoint={}", hub.Name, hub.Endpoint);
    auto key = ParseKey(hub.PublicKey);
    if (!key) return Error("error parsing public key: " + key.error().Message(), common::ErrorKind::kInvalid);
    const std::string keyText = KeyString(*key);
    wanted.insert(keyText);
    const DevicePeer* d = find(keyText);
    PeerChange pc;
    pc.PublicKey = *key;
    pc.UpdateOnly = d != nullptr;
    if (const auto& ep = resolved.at(hub.Endpoint)) pc.Endpoint = *ep;
    pc.PersistentKeepalive = kHubKeepalive;
    auto nets = ParseIPList(hub.SecureIP + "/32");
    // Networks other components added to a hub survive, except on a relay host.
    if (relayHost || !d || nets.size() >= d->AllowedIPs.size()) {
      pc.ReplaceAllowedIPs = true;
      pc.AllowedIPs = std::move(nets);
    } else {
      logging::Tracef(kRoutes, "WGConfigUpdate: preserving hub AllowedIPs ({} IPs)", d->AllowedIPs.size());
    }
    if (d && peerUnchanged(*d, pc)) continue;
    changes.push_back(std::move(pc));
  }

  auto& states = models::GetPeerStateManager();
  for (const auto& p : wg.Peers) {
    if (p.ConnectedHub != common::TimePoint{} && now - p.ConnectedHub > kInactivePeerAge) {
      logging::Tracef(kArea, "Filtering inactive peer {} (last sync: {} ago)", p.Name,
                      FormatSeconds(RoundSeconds(now - p.ConnectedHub)));
      continue;
    }
    if (p.ConnectedHub == common::TimePoint{} && Lower(p.Name).find("hub") == std::string::npos) {
      logging::Tracef(kArea, "Filtering peer {} (no ConnectedHub timestamp)", p.Name);
      continue;
    }
    auto key = ParseKey(p.PublicKey);
    if (!key) {
      logging::Tracef(kArea, "error parsing public key for peer {}: {}", p.Name, key.error().Message());
      continue;
    }
    const std::string keyText = KeyString(*key);
    wanted.insert(keyText);
    const DevicePeer* d = find(keyText);
    PeerChange pc;
    pc.PublicKey = *key;
    pc.UpdateOnly = d != nullptr;

    if (!p.Endpoint.empty()) {
      if (const auto& ep = resolved.at(p.Endpoint)) {
        // The device keeps an endpoint it learned from a recent handshake; the local proxy's always wins.
        if (ep->ip.IsLoopback() || !d || d->LastHandshakeTime == common::TimePoint{} ||
            now - d->LastHandshakeTime > kEndpointOverwriteAge)
          pc.Endpoint = *ep;
      }
    }

    std::vector<IPNet> base = ParseIPList(p.SecureIP + "/32");
    for (const auto& vd : p.VirtualDevices)
      if (!vd.SecureIP.empty()) Append(base, ParseIPList(vd.SecureIP + "/32"));
    // A gateway's routes belong to its own list: a route made live while this update read the
    // device would otherwise be replaced away, and nothing would bring it back.
    if (p.NetworkGateway && cfg.Routes.Enabled)
      for (std::size_t i = 0; i < cfg.Routes.List.size(); ++i) {
        const auto& r = cfg.Routes.List[i];
        if (!r.Active() || (r.Gateway != p.NodeID && r.Gateway != p.Name)) continue;
        for (const auto& ip : cfg.Routes.OwnedIPs(i))
          for (const auto& n : ParseIPList(ip))
            if (n.prefix != 0 || r.Dest == models::kAllTrafficDest) Append(base, {n});
      }
    std::vector<IPNet> mesh;
    if (p.RelayHost && !wg.Network.empty() && !models::RelayDown(p.NodeID)) mesh = ParseIPList(wg.Network);
    auto withMesh = [&] {
      auto all = base;
      Append(all, mesh);
      return all;
    };
    const bool recent = Recent(d, now);
    auto [state, hasState] = states.GetPeerState(p.NodeID);
    const auto s = state.ConnectMethod;
    const bool notRelayed = !hasState || (s != models::kStateRelayed && s != models::kStateDead);
    bool keepaliveOff = false;

    if (relayHost) {
      pc.ReplaceAllowedIPs = true;
      pc.AllowedIPs = base;
      keepaliveOff = !peer::HubOnline(p.ConnectedHub, now);
      logging::Tracef(kRoutes, "WGConfigUpdate: relay host, /32 for {}", p.Name);
    } else if (recent && notRelayed && base.size() < d->AllowedIPs.size()) {
      logging::Tracef(kRoutes, "WGConfigUpdate: preserving peer {} AllowedIPs (has {} IPs, base {})", p.Name,
                      d->AllowedIPs.size(), base.size());
    } else if (recent && notRelayed) {
      pc.ReplaceAllowedIPs = true;
      pc.AllowedIPs = withMesh();
      logging::Tracef(kRoutes, "WGConfigUpdate: peer {} direct (handshake {} ago)", p.Name,
                      FormatSeconds(RoundSeconds(now - d->LastHandshakeTime)));
    } else if (d && d->LastHandshakeTime == common::TimePoint{} && !d->AllowedIPs.empty()) {
      logging::Tracef(kRoutes, "WGConfigUpdate: peer {} awaiting first handshake, preserving AllowedIPs", p.Name);
    } else if (hasState && (s == models::kStateDirect || s == models::kStateLocal || s == models::kStateRHost)) {
      pc.ReplaceAllowedIPs = true;
      pc.AllowedIPs = withMesh();
      logging::Tracef(kRoutes, "WGConfigUpdate: peer {} reachable ({}), setting base AllowedIPs", p.Name,
                      models::ConnectionStateString(s));
    } else if (p.RelayHost && !wg.Network.empty()) {
      pc.ReplaceAllowedIPs = true;
      pc.AllowedIPs = withMesh();
      logging::Tracef(kRoutes, "WGConfigUpdate: relay host {}, setting /32+/18 (no handshake)", p.Name);
    } else {
      pc.ReplaceAllowedIPs = true;
      logging::Tracef(kRoutes, "WGConfigUpdate: peer {} relay (no handshake)", p.Name);
    }

    if (pc.ReplaceAllowedIPs && pc.AllowedIPs.empty()) {
      pc.PersistentKeepalive = seconds(0);
    } else if (keepaliveOff) {
      pc.PersistentKeepalive = seconds(0);
    } else if (!p.PersistentKeepalive.empty()) {
      int v = StringToInt(p.PersistentKeepalive);
      if (v > 0) pc.PersistentKeepalive = seconds(v);
    }

    if (d && peerUnchanged(*d, pc)) {
      logging::Tracef(kArea, "WGConfigUpdate: peer {} unchanged, skipping set_peer", p.Name);
      continue;
    }
    changes.push_back(std::move(pc));
  }

  for (const auto& d : dev->Peers) {
    if (wanted.count(KeyString(d.PublicKey))) continue;
    PeerChange rm;
    rm.PublicKey = d.PublicKey;
    rm.Remove = true;
    changes.push_back(rm);
  }

  if (!keyDiffers && changes.empty()) {
    logging::Tracef(kArea, "WGConfigUpdate: device already matches config");
    return common::Ok();
  }
  DeviceChange change;
  if (keyDiffers) change.PrivateKey = *priv;
  change.Peers = std::move(changes);
  if (auto st = client->ConfigureDevice(ifname, change); !st) {
    logging::Tracef(kArea, "cannot configure device - {}", st.Message());
    return st;
  }
  NoteDeviceChange(ifname, change);
  return common::Ok();
}

common::Status SetAllowedIPs(const std::string& ifname, const std::string& publicKey, const std::vector<IPNet>& nets) {
  return setAllowedIPs(ifname, publicKey, nets, nets.empty());
}

common::Status AddAllowedIPsQuiet(const std::string& ifname, const std::string& publicKey,
                                  const std::vector<IPNet>& nets) {
  auto cached = GetWgPeerCacheManager().GetWgPeerCached(publicKey);
  if (cached && ContainsIPNets(cached->AllowedIPs, nets)) {
    logging::Tracef(kArea, "AddAllowedIPs: {} already holds {} IPs, skipping", KeyPrefix(publicKey), nets.size());
    return common::Ok();
  }
  logging::Debugf(kArea, "AddAllowedIPs: {} IPs for peer {}: {}", nets.size(), KeyPrefix(publicKey), FormatIPNets(nets));
  return configureAllowedIPs(ifname, publicKey, nets, true, false);
}

common::Status WgTool::PeerUpdate(const std::string& ifname, const models::Peer& peer) {
  auto cached = GetWgPeerCacheManager().GetWgPeerCached(peer.PublicKey);
  const bool keepaliveOff = cached && cached->AllowedIPs.empty();
  auto key = ParseKey(peer.PublicKey);
  if (!key) return key.error();
  PeerChange pc;
  pc.PublicKey = *key;
  if (!peer.Endpoint.empty()) {
    auto ep = ResolveUDP(peer.Endpoint);  // before the device lock
    if (!ep) return ep.error();
    pc.Endpoint = *ep;
  }
  std::unique_lock lock(wgDeviceLock);
  auto client = OpenDeviceClient();
  if (keepaliveOff) {
    pc.PersistentKeepalive = seconds(0);
  } else if (!peer.PersistentKeepalive.empty()) {
    const std::string& t = peer.PersistentKeepalive;
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || v < 0)
      return Error(fmt::format("time: invalid duration \"{}s\"", t), common::ErrorKind::kInvalid);
    pc.PersistentKeepalive = seconds(v);
  }
  DeviceChange change;
  change.Peers.push_back(std::move(pc));
  if (auto st = client->ConfigureDevice(ifname, change); !st) {
    logging::Debugf(kArea, "wgc.ConfigureDevice: {}", st.Message());
    return st;
  }
  NoteDeviceChange(ifname, change);
  return common::Ok();
}

std::unique_ptr<WgTool> NewWgTool() { return std::make_unique<WgTool>(); }

common::Status UpdateSinglePeer(const models::Peer& peer) { return NewWgTool()->PeerUpdate(config::WgInterface(), peer); }

common::Status WGCheckAddress(const models::Config& cfg) {
  const std::string ifname = config::WgInterface();
  std::string old;
  if (auto a = GetAddress(ifname)) {
    old = *a;
  } else {
    logging::Tracef(kArea, "getting interface address: {}", a.error().Message());
  }
  const std::string& want = cfg.Wireguard.SecureIP;
  if (want.empty()) return Error("WGCheckAddress: SecureIP is empty in config - cannot set interface address");
  if (old == want) return common::Ok();
  logging::Tracef(kArea, "startup - wireguard - interface {} IP set to {}", ifname, want);
  if (!old.empty() && old.find('/') == std::string::npos) {
    if (auto st = DeleteAddress(ifname, old + "/32"); !st)
      logging::Tracef(kArea, "error deleting old IP address: {}", st.Message());
  }
  if (auto st = AddAddress(config::WgInterface(), want); !st) return Error(fmt::format("could not set IP of {}", ifname));
  return common::Ok();
}

common::Status WGCheckPort(const models::Config& cfg) {
  std::unique_lock lock(wgDeviceLock);
  auto client = OpenDeviceClient();
  DeviceChange change;
  const std::string& text = cfg.Wireguard.ListenPort;
  if (!text.empty()) {
    long long v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) {
      logging::Tracef(kArea, "Invalid listen port '{}', using auto-assignment: strconv.Atoi: parsing \"{}\": invalid syntax",
                      text, text);
    } else if (v < 1 || v > 65535) {
      logging::Tracef(kArea, "Port {} out of valid range, using auto-assignment", v);
    } else {
      logging::Tracef(kArea, "Setting WireGuard listen port to {}", v);
      change.ListenPort = static_cast<int>(v);
    }
  }
  return client->ConfigureDevice(config::WgInterface(), change);
}

common::Result<int> SetListenPort(const std::string& ifname, int port) {
  std::unique_lock lock(wgDeviceLock);
  auto client = OpenDeviceClient();
  DeviceChange change;
  change.ListenPort = port;
  if (auto st = client->ConfigureDevice(ifname, change); !st) return st.error();
  auto d = client->GetInterface(ifname);
  if (!d) return d.error();
  return d->ListenPort;
}

int GetListenPort(const std::string& ifname) {
  std::shared_lock lock(wgDeviceLock);
  auto d = OpenDeviceClient()->GetInterface(ifname);
  return d ? d->ListenPort : 0;
}

common::Result<std::string> GetLocalEndpoint(const std::string& ifname) {
  std::shared_lock lock(wgDeviceLock);
  auto d = OpenDeviceClient()->GetInterface(ifname);
  if (!d) return d.error();
  auto ip = GetAddressOutbound();
  return fmt::format("{}:{}", ip ? ip->String() : std::string("<nil>"), d->ListenPort);
}

common::Result<DevicePeer> GetPeer(const std::string& ifname, const std::string& publicKey) {
  std::shared_lock lock(wgDeviceLock);
  auto d = OpenDeviceClient()->GetDevice(ifname);
  if (!d) {
    logging::Debugf(kArea, "wgc.Device: {}", d.error().Message());
    return d.error();
  }
  for (auto& p : d->Peers)
    if (KeyString(p.PublicKey) == publicKey) return p;
  return Error("peer not found", common::ErrorKind::kNotExist);
}

std::string LastHandshakeAge(const std::string& ifname, const std::string& publicKey) {
  auto key = ParseKey(publicKey);
  if (!key) return "err";
  auto d = OpenDeviceClient()->GetDevice(ifname);
  if (!d) return "failed to get device configuration: " + d.error().Message();
  for (const auto& p : d->Peers) {
    if (p.PublicKey != *key) continue;
    if (p.LastHandshakeTime == common::TimePoint{}) return "never";
    return FormatSeconds(std::chrono::floor<seconds>(Clock().Now() - p.LastHandshakeTime));
  }
  return "peer not found";
}

void NudgeWireGuard(const std::string& tunnelAddress) {
  common::BackgroundTasks().Start("NudgeWireGuard", [tunnelAddress](std::stop_token stop) {
    const std::string target = tunnelAddress + ":1";
    logging::Debugf(kArea, "nudge: sending {} packets to {}", 3, target);
    for (int i = 0; i < 3; ++i) {
      auto ep = UdpEndpoint::Parse(target);
      common::Status st =
          ep ? SendNudgeDatagram(*ep) : common::Status(Error(fmt::format("dial udp {}: invalid address", target)));
      if (!st) {
        logging::Debugf(kArea, "nudge: dial {} failed: {}", target, st.Message());
        return;
      }
      if (i < 2 && !common::RealClock()->SleepFor(std::chrono::milliseconds(50), stop)) return;
    }
  });
}

}  // namespace lumarest::wireguard
