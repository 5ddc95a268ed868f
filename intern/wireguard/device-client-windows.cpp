// The WireGuard driver through its adapter library (wireguard.dll in the install folder), which
// exchanges one configuration buffer per call: an interface block, then each peer block followed
// by its allowed-address blocks, every block 8-byte aligned.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "intern/config/paths.h"
#include "intern/platform/platform.h"
#include "intern/platform/wide.h"
#include "intern/wireguard/adapters-windows.h"
#include "intern/wireguard/device.h"

namespace lumarest::wireguard {

namespace {

using common::Error;
using common::ErrorKind;

enum : DWORD {
  kIfcHasPublicKey = 1,
  kIfcHasPrivateKey = 2,
  kIfcHasListenPort = 4,
  kIfcReplacePeers = 8,
};
enum : DWORD {
  kPeerHasPublicKey = 1,
  kPeerHasPresharedKey = 2,
  kPeerHasKeepalive = 4,
  kPeerHasEndpoint = 8,
  kPeerReplaceAllowedIPs = 32,
  kPeerRemove = 64,
  kPeerUpdateOnly = 128,
};

struct alignas(8) IfcBlock {
  DWORD flags;
  WORD listenPort;
  BYTE privateKey[32];
  BYTE publicKey[32];
  DWORD peersCount;
};

struct alignas(8) PeerBlock {
  DWORD flags;
  DWORD reserved;
  BYTE publicKey[32];
  BYTE presharedKey[32];
  WORD persistentKeepalive;
  SOCKADDR_INET endpoint;
  DWORD64 txBytes;
  DWORD64 rxBytes;
  DWORD64 lastHandshake;  // 100 ns units since 1601-01-01
  DWORD allowedIPsCount;
};

struct alignas(8) AllowedIPBlock {
  union {
    IN_ADDR v4;
    IN6_ADDR v6;
  } address;
  ADDRESS_FAMILY family;
  BYTE cidr;
};

using Adapter = void*;
using OpenFn = Adapter(WINAPI*)(LPCWSTR);
using CloseFn = void(WINAPI*)(Adapter);
using GetFn = BOOL(WINAPI*)(Adapter, IfcBlock*, DWORD*);
using SetFn = BOOL(WINAPI*)(Adapter, const IfcBlock*, DWORD);

struct Library {
  HMODULE module = nullptr;
  OpenFn open = nullptr;
  CloseFn close = nullptr;
  GetFn get = nullptr;
  SetFn set = nullptr;
  std::string error;
};

const Library& Lib() {
  static Library lib;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string path = platform::JoinPath(config::Dirs().installDir, "wireguard.dll");
    lib.module = LoadLibraryExW(platform::Widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!lib.module) {
      lib.error = fmt::format("load {}: {}", path, platform::SystemMessage(GetLastError()));
      return;
    }
    lib.open = reinterpret_cast<OpenFn>(reinterpret_cast<void*>(GetProcAddress(lib.module, "WireGuardOpenAdapter")));
    lib.close = reinterpret_cast<CloseFn>(reinterpret_cast<void*>(GetProcAddress(lib.module, "WireGuardCloseAdapter")));
    lib.get = reinterpret_cast<GetFn>(reinterpret_cast<void*>(GetProcAddress(lib.module, "WireGuardGetConfiguration")));
    lib.set = reinterpret_cast<SetFn>(reinterpret_cast<void*>(GetProcAddress(lib.module, "WireGuardSetConfiguration")));
    if (!lib.open || !lib.close || !lib.get || !lib.set) lib.error = fmt::format("{}: missing exports", path);
  });
  return lib;
}

constexpr DWORD64 kEpochDiff100ns = 116444736000000000ull;

class OpenAdapter {
 public:
  ~OpenAdapter() {
    if (a_) Lib().close(a_);
  }
  common::Status Open(const std::string& name) {
    const auto& lib = Lib();
    if (!lib.error.empty()) return Error(lib.error);
    a_ = lib.open(platform::Widen(name).c_str());
    if (!a_) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_NOT_FOUND || e == ERROR_OBJECT_NOT_FOUND || e == ERROR_DEV_NOT_EXIST)
        return Error(fmt::format("device {} does not exist", name), ErrorKind::kNotExist);
      return Error(fmt::format("open device {}: {}", name, platform::SystemMessage(e)),
                   e == ERROR_ACCESS_DENIED ? ErrorKind::kDenied : ErrorKind::kOther);
    }
    return common::Ok();
  }
  Adapter get() const { return a_; }

 private:
  Adapter a_ = nullptr;
};

std::size_t Align8(std::size_t n) { return (n + 7) & ~std::size_t(7); }

void EndpointToSockaddr(const UdpEndpoint& ep, SOCKADDR_INET& sa) {
  std::memset(&sa, 0, sizeof(sa));
  if (ep.ip.v4) {
    sa.Ipv4.sin_family = AF_INET;
    sa.Ipv4.sin_port = htons(ep.port);
    std::memcpy(&sa.Ipv4.sin_addr, ep.ip.bytes.data(), 4);
  } else {
    sa.Ipv6.sin6_family = AF_INET6;
    sa.Ipv6.sin6_port = htons(ep.port);
    std::memcpy(&sa.Ipv6.sin6_addr, ep.ip.bytes.data(), 16);
  }
}

class DriverClient : public DeviceClient {
 public:
  common::Result<Device> GetDevice(const std::string& name) override {
    OpenAdapter a;
    if (auto st = a.Open(name); !st) return st.error();
    std::vector<std::uint8_t> buf(4096);
    while (true) {
      DWORD bytes = static_cast<DWORD>(buf.size());
      if (Lib().get(a.get(), reinterpret_cast<IfcBlock*>(buf.data()), &bytes)) {
        buf.resize(bytes);
        break;
      }
      DWORD e = GetLastError();
      if (e != ERROR_MORE_DATA) return Error(fmt::format("read device {}: {}", name, platform::SystemMessage(e)));
      buf.resize(bytes);
    }
    return Decode(name, buf);
  }

  common::Result<std::vector<std::string>> Devices() override {
    std::vector<std::string> out;
    std::vector<std::uint8_t> buf;
    if (auto st = ListAdapters(buf); !st) return st.error();
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      std::string name = platform::Narrow(a->FriendlyName ? a->FriendlyName : L"");
      OpenAdapter probe;
      if (!name.empty() && probe.Open(name)) out.push_back(name);
    }
    return out;
  }

  common::Status ConfigureDevice(const std::string& name, const DeviceChange& change) override {
    auto buf = Encode(change);
    if (!buf) return buf.error();
    OpenAdapter a;
    if (auto st = a.Open(name); !st) return st;
    if (!Lib().set(a.get(), reinterpret_cast<const IfcBlock*>(buf->data()), static_cast<DWORD>(buf->size())))
      return Error(fmt::format("configure device {}: {}", name, platform::SystemMessage(GetLastError())));
    return common::Ok();
  }

 private:
  static common::Result<Device> Decode(const std::string& name, const std::vector<std::uint8_t>& buf) {
    auto shortBuf = [&] { return Error(fmt::format("read device {}: short configuration", name)); };
    if (buf.size() < sizeof(IfcBlock)) return shortBuf();
    IfcBlock ifc;
    std::memcpy(&ifc, buf.data(), sizeof(ifc));
    Device d;
    d.Name = name;
    if (ifc.flags & kIfcHasPrivateKey) std::memcpy(d.PrivateKey.data(), ifc.privateKey, 32);
    if (ifc.flags & kIfcHasPublicKey) std::memcpy(d.PublicKey.data(), ifc.publicKey, 32);
    if (ifc.flags & kIfcHasListenPort) d.ListenPort = ifc.listenPort;
    std::size_t off = Align8(sizeof(IfcBlock));
    for (DWORD i = 0; i < ifc.peersCount; ++i) {
      if (off + sizeof(PeerBlock) > buf.size()) return shortBuf();
      PeerBlock pb;
      std::memcpy(&pb, buf.data() + off, sizeof(pb));
      off += Align8(sizeof(PeerBlock));
      DevicePeer p;
      std::memcpy(p.PublicKey.data(), pb.publicKey, 32);
      if (pb.flags & kPeerHasPresharedKey) std::memcpy(p.PresharedKey.data(), pb.presharedKey, 32);
      if (pb.flags & kPeerHasKeepalive) p.PersistentKeepaliveInterval = std::chrono::seconds(pb.persistentKeepalive);
      if (pb.flags & kPeerHasEndpoint) {
        UdpEndpoint ep;
        if (pb.endpoint.si_family == AF_INET) {
          ep.ip.v4 = true;
          std::memcpy(ep.ip.bytes.data(), &pb.endpoint.Ipv4.sin_addr, 4);
          ep.port = ntohs(pb.endpoint.Ipv4.sin_port);
          p.Endpoint = ep;
        } else if (pb.endpoint.si_family == AF_INET6) {
          ep.ip.v4 = false;
          std::memcpy(ep.ip.bytes.data(), &pb.endpoint.Ipv6.sin6_addr, 16);
          ep.port = ntohs(pb.endpoint.Ipv6.sin6_port);
          p.Endpoint = ep;
        }
      }
      p.TransmitBytes = static_cast<std::int64_t>(pb.txBytes);
      p.ReceiveBytes = static_cast<std::int64_t>(pb.rxBytes);
      if (pb.lastHandshake > kEpochDiff100ns) {
        auto ns = std::chrono::nanoseconds((pb.lastHandshake - kEpochDiff100ns) * 100);
        p.LastHandshakeTime = common::TimePoint(std::chrono::duration_cast<common::TimePoint::duration>(ns));
      }
      p.ProtocolVersion = 1;
      for (DWORD j = 0; j < pb.allowedIPsCount; ++j) {
        if (off + sizeof(AllowedIPBlock) > buf.size()) return shortBuf();
        AllowedIPBlock ab;
        std::memcpy(&ab, buf.data() + off, sizeof(ab));
        off += Align8(sizeof(AllowedIPBlock));
        IPNet n;
        n.prefix = ab.cidr;
        if (ab.family == AF_INET) {
          n.addr.v4 = true;
          std::memcpy(n.addr.bytes.data(), &ab.address.v4, 4);
        } else {
          n.addr.v4 = false;
          std::memcpy(n.addr.bytes.data(), &ab.address.v6, 16);
        }
        if (auto masked = IPNet::ParseCIDR(n.String())) p.AllowedIPs.push_back(*masked);
      }
      d.Peers.push_back(std::move(p));
    }
    return d;
  }

  static common::Result<std::vector<std::uint8_t>> Encode(const DeviceChange& change) {
    auto invalid = [](const std::string& what) { return Error("invalid device change: " + what, ErrorKind::kInvalid); };
    if (change.ListenPort && (*change.ListenPort < 0 || *change.ListenPort > 65535))
      return invalid(fmt::format("listen port {}", *change.ListenPort));
    std::size_t size = Align8(sizeof(IfcBlock));
    for (const auto& p : change.Peers) {
      if (p.PersistentKeepalive && (p.PersistentKeepalive->count() < 0 || p.PersistentKeepalive->count() > 65535))
        return invalid("keepalive");
      size += Align8(sizeof(PeerBlock)) + p.AllowedIPs.size() * Align8(sizeof(AllowedIPBlock));
    }
    std::vector<std::uint8_t> buf(size, 0);
    IfcBlock ifc{};
    if (change.PrivateKey) {
      ifc.flags |= kIfcHasPrivateKey;
      std::memcpy(ifc.privateKey, change.PrivateKey->data(), 32);
    }
    if (change.ListenPort) {
      ifc.flags |= kIfcHasListenPort;
      ifc.listenPort = static_cast<WORD>(*change.ListenPort);
    }
    if (change.ReplacePeers) ifc.flags |= kIfcReplacePeers;
    ifc.peersCount = static_cast<DWORD>(change.Peers.size());
    std::memcpy(buf.data(), &ifc, sizeof(ifc));
    std::size_t off = Align8(sizeof(IfcBlock));
    for (const auto& p : change.Peers) {
      PeerBlock pb{};
      pb.flags = kPeerHasPublicKey;
      std::memcpy(pb.publicKey, p.PublicKey.data(), 32);
      if (p.Remove) pb.flags |= kPeerRemove;
      if (p.UpdateOnly) pb.flags |= kPeerUpdateOnly;
      if (p.Endpoint) {
        pb.flags |= kPeerHasEndpoint;
        EndpointToSockaddr(*p.Endpoint, pb.endpoint);
      }
      if (p.PersistentKeepalive) {
        pb.flags |= kPeerHasKeepalive;
        pb.persistentKeepalive = static_cast<WORD>(p.PersistentKeepalive->count());
      }
      if (p.ReplaceAllowedIPs) pb.flags |= kPeerReplaceAllowedIPs;
      pb.allowedIPsCount = static_cast<DWORD>(p.AllowedIPs.size());
      std::memcpy(buf.data() + off, &pb, sizeof(pb));
      off += Align8(sizeof(PeerBlock));
      for (const auto& n : p.AllowedIPs) {
        AllowedIPBlock ab{};
        ab.family = n.addr.v4 ? AF_INET : AF_INET6;
        ab.cidr = static_cast<BYTE>(n.prefix);
        std::memcpy(&ab.address, n.addr.bytes.data(), n.addr.v4 ? 4 : 16);
        std::memcpy(buf.data() + off, &ab, sizeof(ab));
        off += Align8(sizeof(AllowedIPBlock));
      }
    }
    return buf;
  }
};

}  // namespace

std::unique_ptr<DeviceClient> NewPlatformDeviceClient() { return std::make_unique<DriverClient>(); }

}  // namespace lumarest::wireguard
