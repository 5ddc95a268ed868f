#include "intern/wireguard/driver-layout.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace lumarest::wireguard::driver {

namespace {

using common::Error;
using common::ErrorKind;

constexpr std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t(7); }
static_assert(Align8(kInterfaceSize) == kInterfaceSize && Align8(kPeerSize) == kPeerSize &&
              Align8(kAllowedIPSize) == kAllowedIPSize);

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Error Invalid(const std::string& what) { return Error("invalid driver configuration: " + what, ErrorKind::kInvalid); }

void PutEndpoint(std::uint8_t* p, const UdpEndpoint& ep) {
  Put16(p + sockaddr::kFamily, ep.ip.v4 ? kAfInet : kAfInet6);
  p[sockaddr::kPort] = static_cast<std::uint8_t>(ep.port >> 8);
  p[sockaddr::kPort + 1] = static_cast<std::uint8_t>(ep.port);
  if (ep.ip.v4) std::memcpy(p + sockaddr::kV4Addr, ep.ip.bytes.data(), 4);
  else std::memcpy(p + sockaddr::kV6Addr, ep.ip.bytes.data(), 16);
}

IPNet Masked(IPAddr addr, int prefix) {
  const int bits = addr.v4 ? 32 : 128;
  for (int i = 0; i < bits / 8; ++i) {
    const int keep = std::clamp(prefix - 8 * i, 0, 8);
    addr.bytes[i] &= static_cast<std::uint8_t>(0xFF00u >> keep);
  }
  return IPNet{addr, prefix};
}

}  // namespace

common::Result<std::vector<std::uint8_t>> EncodeChange(const DeviceChange& change) {
  auto invalid = [](const std::string& what) { return Error("invalid device change: " + what, ErrorKind::kInvalid); };
  if (change.ListenPort && (*change.ListenPort < 0 || *change.ListenPort > 65535))
    return invalid("listen port " + std::to_string(*change.ListenPort));
  std::size_t size = kInterfaceSize;
  for (const auto& p : change.Peers) {
    if (p.PersistentKeepalive && (p.PersistentKeepalive->count() < 0 || p.PersistentKeepalive->count() > 65535))
      return invalid("keepalive " + std::to_string(p.PersistentKeepalive->count()));
    for (const auto& n : p.AllowedIPs)
      if (n.prefix < 0 || n.prefix > (n.addr.v4 ? 32 : 128)) return invalid("allowed address " + n.String());
    size += kPeerSize + p.AllowedIPs.size() * kAllowedIPSize;
  }
  if (size > std::numeric_limits<std::uint32_t>::max()) return invalid("too many peers");

  std::vector<std::uint8_t> buf(size, 0);
  std::uint32_t flags = 0;
  if (change.PrivateKey) {
    flags |= kIfcHasPrivateKey;
    std::memcpy(buf.data() + ifc::kPrivateKey, change.PrivateKey->data(), 32);
  }
  if (change.ListenPort) {
    flags |= kIfcHasListenPort;
    Put16(buf.data() + ifc::kListenPort, static_cast<std::uint16_t>(*change.ListenPort));
  }
  if (change.ReplacePeers) flags |= kIfcReplacePeers;
  Put32(buf.data() + ifc::kFlags, flags);
  Put32(buf.data() + ifc::kPeersCount, static_cast<std::uint32_t>(change.Peers.size()));

  std::size_t off = kInterfaceSize;
  for (const auto& p : change.Peers) {
    std::uint8_t* rec = buf.data() + off;
    std::uint32_t pf = kPeerHasPublicKey;
    std::memcpy(rec + peer::kPublicKey, p.PublicKey.data(), 32);
    if (p.Remove) pf |= kPeerRemove;
    if (p.UpdateOnly) pf |= kPeerUpdateOnly;
    if (p.Endpoint) {
      pf |= kPeerHasEndpoint;
      PutEndpoint(rec + peer::kEndpoint, *p.Endpoint);
    }
    if (p.PersistentKeepalive) {
      pf |= kPeerHasKeepalive;
      Put16(rec + peer::kKeepalive, static_cast<std::uint16_t>(p.PersistentKeepalive->count()));
    }
    if (p.ReplaceAllowedIPs) pf |= kPeerReplaceAllowedIPs;
    Put32(rec + peer::kFlags, pf);
    Put32(rec + peer::kAllowedIPsCount, static_cast<std::uint32_t>(p.AllowedIPs.size()));
    off += kPeerSize;
    for (const auto& n : p.AllowedIPs) {
      std::uint8_t* a = buf.data() + off;
      std::memcpy(a + allowed::kAddress, n.addr.bytes.data(), n.addr.v4 ? 4 : 16);
      Put16(a + allowed::kFamily, n.addr.v4 ? kAfInet : kAfInet6);
      a[allowed::kCidr] = static_cast<std::uint8_t>(n.prefix);
      off += kAllowedIPSize;
    }
  }
  return buf;
}

common::Result<Device> DecodeDevice(std::span<const std::uint8_t> buf, const std::string& name) {
  if (buf.size() < kInterfaceSize) return Invalid("short interface record");
  const std::uint8_t* base = buf.data();
  Device d;
  d.Name = name;
  const std::uint32_t flags = Get32(base + ifc::kFlags);
  if (flags & kIfcHasPrivateKey) std::memcpy(d.PrivateKey.data(), base + ifc::kPrivateKey, 32);
  if (flags & kIfcHasPublicKey) std::memcpy(d.PublicKey.data(), base + ifc::kPublicKey, 32);
  if (flags & kIfcHasListenPort) d.ListenPort = Get16(base + ifc::kListenPort);
  const std::uint32_t peers = Get32(base + ifc::kPeersCount);
  // Each peer takes at least one record: a count past that cannot be honest.
  if (peers > (buf.size() - kInterfaceSize) / kPeerSize) return Invalid("peer count past the buffer");
  d.Peers.reserve(peers);

  std::size_t off = kInterfaceSize;
  for (std::uint32_t i = 0; i < peers; ++i) {
    if (buf.size() - off < kPeerSize) return Invalid("short peer record");
    const std::uint8_t* rec = base + off;
    off += kPeerSize;
    const std::uint32_t pf = Get32(rec + peer::kFlags);
    DevicePeer p;
    std::memcpy(p.PublicKey.data(), rec + peer::kPublicKey, 32);
    if (pf & kPeerHasPresharedKey) std::memcpy(p.PresharedKey.data(), rec + peer::kPresharedKey, 32);
    if (pf & kPeerHasKeepalive) p.PersistentKeepaliveInterval = std::chrono::seconds(Get16(rec + peer::kKeepalive));
    if (pf & kPeerHasEndpoint) {
      const std::uint8_t* sa = rec + peer::kEndpoint;
      const std::uint16_t family = Get16(sa + sockaddr::kFamily);
      UdpEndpoint ep;
      ep.port = static_cast<std::uint16_t>((sa[sockaddr::kPort] << 8) | sa[sockaddr::kPort + 1]);
      if (family == kAfInet) {
        ep.ip.v4 = true;
        std::memcpy(ep.ip.bytes.data(), sa + sockaddr::kV4Addr, 4);
        p.Endpoint = ep;
      } else if (family == kAfInet6) {
        ep.ip.v4 = false;
        std::memcpy(ep.ip.bytes.data(), sa + sockaddr::kV6Addr, 16);
        p.Endpoint = ep;
      } else if (family != 0) {
        return Invalid("endpoint address family " + std::to_string(family));
      }
    }
    p.TransmitBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(Get64(rec + peer::kTxBytes), INT64_MAX));
    p.ReceiveBytes = static_cast<std::int64_t>(std::min<std::uint64_t>(Get64(rec + peer::kRxBytes), INT64_MAX));
    const std::uint64_t hs = Get64(rec + peer::kLastHandshake);
    if (hs > kUnixEpochFiletime) {
      const std::uint64_t since = hs - kUnixEpochFiletime;
      const std::uint64_t secs = since / 10'000'000u;
      // Past the year 2200 is not a handshake time; it would not fit the clock's range either.
      if (secs > 7'258'118'400ull) return Invalid("handshake time out of range");
      p.LastHandshakeTime = common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(
          std::chrono::seconds(secs) + std::chrono::nanoseconds((since % 10'000'000u) * 100)));
    }
    // 0 means the latest protocol, which is the only one there is.
    const std::uint32_t version = (pf & kPeerHasProtocolVersion) ? Get32(rec + peer::kProtocolVersion) : 0;
    p.ProtocolVersion = version == 0 ? 1 : static_cast<int>(std::min<std::uint32_t>(version, 255));

    const std::uint32_t count = Get32(rec + peer::kAllowedIPsCount);
    if (count > (buf.size() - off) / kAllowedIPSize) return Invalid("allowed-address count past the buffer");
    p.AllowedIPs.reserve(count);
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint8_t* a = base + off;
      off += kAllowedIPSize;
      const std::uint16_t family = Get16(a + allowed::kFamily);
      const int cidr = a[allowed::kCidr];
      IPAddr addr;
      if (family == kAfInet) {
        if (cidr > 32) return Invalid("IPv4 prefix length " + std::to_string(cidr));
        std::memcpy(addr.bytes.data(), a + allowed::kAddress, 4);
      } else if (family == kAfInet6) {
        if (cidr > 128) return Invalid("IPv6 prefix length " + std::to_string(cidr));
        addr.v4 = false;
        std::memcpy(addr.bytes.data(), a + allowed::kAddress, 16);
      } else {
        return Invalid("allowed-address family " + std::to_string(family));
      }
      p.AllowedIPs.push_back(Masked(addr, cidr));
    }
    d.Peers.push_back(std::move(p));
  }
  return d;
}

std::string FindDriverInterface(const std::vector<InterfaceCandidate>& candidates, const std::string& adapterGuid) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return s;
  };
  if (adapterGuid.empty()) return {};
  const std::string want = lower(adapterGuid);
  for (const auto& c : candidates) {
    if (lower(c.netCfgInstanceId) != want) continue;
    const bool wireguard = std::any_of(c.hardwareIds.begin(), c.hardwareIds.end(),
                                       [&](const std::string& id) { return lower(id) == "wireguard"; });
    if (wireguard && !c.path.empty()) return c.path;
  }
  return {};
}

}  // namespace lumarest::wireguard::driver
