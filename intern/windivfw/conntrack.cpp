#include "intern/windivfw/conntrack.h"

#include <algorithm>

namespace lumarest::windivfw {

ConnTrack::ConnTrack(std::uint16_t startPort, std::uint16_t endPort, std::uint16_t startICMPID, std::uint16_t endICMPID,
                     std::vector<std::uint16_t> reservedPorts)
    : startPort_(startPort),
      endPort_(endPort),
      nextPort_(startPort),
      startICMPID_(startICMPID),
      endICMPID_(endICMPID),
      nextICMPID_(startICMPID) {
  const std::size_t n = std::size_t(endPort) - startPort + 1;
  reserved_.assign(n, false);
  for (auto p : reservedPorts)
    if (p >= startPort && p <= endPort) reserved_[p - startPort] = true;
  usable_ = std::size_t(std::count(reserved_.begin(), reserved_.end(), false));
  for (auto& s : ports_) s.assign(n, std::nullopt);
  icmpIDs_.assign(std::size_t(endICMPID) - startICMPID + 1, std::nullopt);
}

bool ConnTrack::SourceFullLocked(std::uint32_t src) const {
  auto it = perSource_.find(src);
  return it != perSource_.end() && it->second >= kMaxFlowsPerSource;
}

void ConnTrack::AddPeerLocked(Flow& f, std::uint32_t remote) {
  for (std::size_t i = 0; i < f.npeers; ++i)
    if (f.peers[i] == remote) return;
  if (f.npeers < kTCPPeersPerFlow) {
    f.peers[f.npeers++] = remote;
    return;
  }
  f.peers[f.nextPeer] = remote;
  f.nextPeer = static_cast<std::uint8_t>((f.nextPeer + 1) % kTCPPeersPerFlow);
}

std::uint16_t ConnTrack::AllocatePort(std::uint8_t proto, std::uint32_t local, std::uint16_t localPort,
                                      std::uint32_t secureIP, std::uint32_t remote, common::TimePoint now) {
  std::lock_guard lock(mu_);
  const FlowKey key{local, secureIP, localPort, proto};
  if (auto it = flows_.find(key); it != flows_.end()) {
    Flow& f = it->second;
    f.e.LastSeen = now;
    if (f.e.State == 1) f.e.State = 2;
    if (proto == 6) AddPeerLocked(f, remote);
    return f.e.NATPort;
  }
  const int space = Space(proto);
  if (used_[space] >= usable_ || SourceFullLocked(local)) return 0;
  auto& slots = ports_[space];
  const std::size_t n = slots.size();
  std::size_t i = std::size_t(nextPort_ - startPort_);
  // A free port exists (the counter says so): the walk ends within one lap.
  while (slots[i] || reserved_[i]) i = (i + 1) % n;
  const auto port = static_cast<std::uint16_t>(startPort_ + i);
  nextPort_ = static_cast<std::uint16_t>(startPort_ + (i + 1) % n);

  Flow f;
  f.e.Protocol = proto;
  f.e.LocalIP = local;
  f.e.LocalPort = localPort;
  f.e.RemoteIP = secureIP;
  f.e.State = 1;
  f.e.LastSeen = now;
  f.e.HasNAT = true;
  f.e.NATPort = port;
  f.e.OriginalIP = local;
  if (secureIP != 0) {
    f.e.HasDNAT = true;
    f.e.OrigDstIP = secureIP;
  }
  if (proto == 6) AddPeerLocked(f, remote);
  flows_.emplace(key, f);
  slots[i] = key;
  ++used_[space];
  ++perSource_[local];
  return port;
}

std::uint16_t ConnTrack::AllocateICMPID(std::uint32_t local, std::uint16_t id, common::TimePoint now) {
  std::lock_guard lock(mu_);
  const std::uint64_t inner = InnerIcmpKey(local, id);
  if (auto it = icmpReverse_.find(inner); it != icmpReverse_.end()) {
    it->second.last = now;
    return it->second.id;
  }
  if (icmpUsed_ >= icmpIDs_.size() || SourceFullLocked(local)) return 0;
  const std::size_t n = icmpIDs_.size();
  std::size_t i = std::size_t(nextICMPID_ - startICMPID_);
  while (icmpIDs_[i]) i = (i + 1) % n;
  const auto natID = static_cast<std::uint16_t>(startICMPID_ + i);
  nextICMPID_ = static_cast<std::uint16_t>(startICMPID_ + (i + 1) % n);
  icmpIDs_[i] = inner;
  ++icmpUsed_;
  icmpReverse_[inner] = IcmpSlot{natID, now};
  ++perSource_[local];
  return natID;
}

std::uint16_t ConnTrack::AllocateICMPIDWithDst(std::uint32_t local, std::uint16_t id, std::uint32_t translatedDst,
                                               std::uint32_t secureIP, common::TimePoint now) {
  const std::uint16_t natID = AllocateICMPID(local, id, now);
  if (natID == 0 || translatedDst == 0 || secureIP == 0) return natID;
  std::lock_guard lock(mu_);
  const FlowKey key{local, translatedDst, id, 1};
  auto [it, fresh] = flows_.try_emplace(key);
  Flow& f = it->second;
  if (fresh) {
    f.e.Protocol = 1;
    f.e.LocalIP = local;
    f.e.LocalPort = id;
    f.e.RemoteIP = translatedDst;
    f.e.State = 1;
  } else if (f.e.State == 1) {
    f.e.State = 2;
  }
  f.e.LastSeen = now;
  f.e.OriginalIP = local;
  f.e.NATPort = natID;
  f.e.HasDNAT = true;
  f.e.OrigDstIP = f.e.OrigDstIP ? f.e.OrigDstIP : secureIP;
  return natID;
}

ConnTrack::Lookup ConnTrack::LookupByNATPort(std::uint8_t proto, std::uint16_t natPort, std::uint32_t remote,
                                             common::TimePoint now, Translation& out) {
  if (natPort < startPort_ || natPort > endPort_) return Lookup::kNone;
  std::lock_guard lock(mu_);
  const auto& slot = ports_[Space(proto)][natPort - startPort_];
  if (!slot) return Lookup::kNone;
  auto it = flows_.find(*slot);
  if (it == flows_.end() || it->second.e.Protocol != proto) return Lookup::kNone;
  Flow& f = it->second;
  if (proto == 6 &&
      std::find(f.peers.begin(), f.peers.begin() + f.npeers, remote) == f.peers.begin() + f.npeers)
    return Lookup::kForeign;
  f.e.LastSeen = now;
  out = Translation{f.e.LocalIP, f.e.LocalPort, f.e.HasDNAT, f.e.OrigDstIP};
  return Lookup::kFound;
}

std::optional<std::pair<std::uint32_t, std::uint16_t>> ConnTrack::LookupByICMPID(std::uint16_t natID) const {
  if (natID < startICMPID_ || natID > endICMPID_) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto& slot = icmpIDs_[natID - startICMPID_];
  if (!slot) return std::nullopt;
  return std::make_pair(static_cast<std::uint32_t>(*slot >> 16), static_cast<std::uint16_t>(*slot & 0xffff));
}

std::optional<Translation> ConnTrack::LookupByDNAT(std::uint8_t proto, std::uint32_t remote, std::uint16_t remotePort,
                                                   std::uint32_t local, std::uint16_t localPort,
                                                   common::TimePoint now) {
  if (remotePort != 0) return std::nullopt;  // every flow is keyed with remote port 0
  std::lock_guard lock(mu_);
  auto it = flows_.find(FlowKey{local, remote, localPort, proto});
  if (it == flows_.end() || !it->second.e.HasDNAT) return std::nullopt;
  it->second.e.LastSeen = now;
  const auto& e = it->second.e;
  return Translation{e.LocalIP, e.LocalPort, e.HasDNAT, e.OrigDstIP};
}

std::uint64_t ConnTrack::FragKey(bool out, std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::uint16_t id) {
  // Direction, protocol and IP ID in the top, the two addresses folded below: collisions only
  // make a later fragment follow the wrong first, and the addresses are checked on use.
  std::uint64_t k = std::uint64_t(out) << 63 | std::uint64_t(proto) << 48 | std::uint64_t(id) << 32;
  return k ^ (std::uint64_t(src) * 0x9e3779b1u) ^ dst;
}

void ConnTrack::NoteFragment(bool outbound, std::uint32_t src, std::uint32_t dst, std::uint8_t proto,
                             std::uint16_t ipID, std::uint32_t newSrc, std::uint32_t newDst, common::TimePoint now) {
  std::lock_guard lock(mu_);
  if (fragments_.size() >= kMaxFragments) {
    std::erase_if(fragments_, [&](const auto& kv) { return kv.second.expires <= now; });
    if (fragments_.size() >= kMaxFragments) return;
  }
  fragments_[FragKey(outbound, src, dst, proto, ipID)] = FragValue{src, dst, newSrc, newDst, now + kFragmentTimeout};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ConnTrack::FragmentAddresses(
    bool outbound, std::uint32_t src, std::uint32_t dst, std::uint8_t proto, std::uint16_t ipID,
    common::TimePoint now) const {
  std::lock_guard lock(mu_);
  auto it = fragments_.find(FragKey(outbound, src, dst, proto, ipID));
  if (it == fragments_.end() || it->second.expires <= now || it->second.src != src || it->second.dst != dst)
    return std::nullopt;
  return std::make_pair(it->second.newSrc, it->second.newDst);
}

void ConnTrack::EraseLocked(std::unordered_map<FlowKey, Flow, FlowHash>::iterator it) {
  const ConnEntry& e = it->second.e;
  if (e.HasNAT && e.NATPort >= startPort_ && e.NATPort <= endPort_) {
    auto& slot = ports_[Space(e.Protocol)][e.NATPort - startPort_];
    if (slot && *slot == it->first) {
      slot.reset();
      --used_[Space(e.Protocol)];
    }
    if (auto ps = perSource_.find(e.LocalIP); ps != perSource_.end() && --ps->second == 0) perSource_.erase(ps);
  }
  flows_.erase(it);
}

void ConnTrack::Cleanup(common::TimePoint now) {
  std::lock_guard lock(mu_);
  for (auto it = flows_.begin(); it != flows_.end();) {
    const ConnEntry& e = it->second.e;
    const common::Duration limit = e.Protocol == 1 ? common::Duration(kICMPTimeout)
                                   : e.Protocol == 6 ? common::Duration(kTCPTimeout)
                                                     : common::Duration(kUDPTimeout);
    auto next = std::next(it);
    if (now - e.LastSeen > limit) EraseLocked(it);
    it = next;
  }
  for (auto it = icmpReverse_.begin(); it != icmpReverse_.end();) {
    if (now - it->second.last > kICMPTimeout) {
      icmpIDs_[it->second.id - startICMPID_].reset();
      --icmpUsed_;
      const auto local = static_cast<std::uint32_t>(it->first >> 16);
      if (auto ps = perSource_.find(local); ps != perSource_.end() && --ps->second == 0) perSource_.erase(ps);
      it = icmpReverse_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(fragments_, [&](const auto& kv) { return kv.second.expires <= now; });
}

ConnStats ConnTrack::Stats() const {
  std::lock_guard lock(mu_);
  ConnStats s;
  for (const auto& [k, f] : flows_) {
    ++s.total;
    s.tcp += f.e.Protocol == 6;
    s.udp += f.e.Protocol == 17;
    s.icmp += f.e.Protocol == 1;
    s.snat += f.e.HasNAT;
    s.dnat += f.e.HasDNAT;
  }
  return s;
}

std::vector<ConnEntry> ConnTrack::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<ConnEntry> out;
  out.reserve(flows_.size());
  for (const auto& [k, f] : flows_) out.push_back(f.e);
  return out;
}

}  // namespace lumarest::windivfw
