#pragma once
// The WireGuard driver's configuration buffer, as its get and set device-control requests carry
// it: one interface record, then each peer record followed by its allowed-address records. Every
// record starts on an 8-byte boundary; numbers are little-endian, ports and addresses in network
// order inside a Windows SOCKADDR_INET. Plain functions over bytes, so that both builds test them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/wireguard/device.h"

namespace lumarest::wireguard::driver {

// CTL_CODE(45208, 321, METHOD_OUT_DIRECT, FILE_READ_DATA | FILE_WRITE_DATA) and
// CTL_CODE(45208, 322, METHOD_IN_DIRECT, FILE_READ_DATA | FILE_WRITE_DATA).
inline constexpr std::uint32_t kIoctlGet = 0xB098C506u;
inline constexpr std::uint32_t kIoctlSet = 0xB098C509u;

inline constexpr std::size_t kInterfaceSize = 80;
inline constexpr std::size_t kPeerSize = 136;
inline constexpr std::size_t kAllowedIPSize = 24;

// Windows' address family numbers, whatever the building host uses.
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;

enum InterfaceFlag : std::uint32_t {
  kIfcHasPublicKey = 1u << 0,
  kIfcHasPrivateKey = 1u << 1,
  kIfcHasListenPort = 1u << 2,
  kIfcReplacePeers = 1u << 3,
};

enum PeerFlag : std::uint32_t {
  kPeerHasPublicKey = 1u << 0,
  kPeerHasPresharedKey = 1u << 1,
  kPeerHasKeepalive = 1u << 2,
  kPeerHasEndpoint = 1u << 3,
  kPeerHasProtocolVersion = 1u << 4,
  kPeerReplaceAllowedIPs = 1u << 5,
  kPeerRemove = 1u << 6,
  kPeerUpdateOnly = 1u << 7,
};

// Field offsets inside the records.
namespace ifc {
inline constexpr std::size_t kFlags = 0, kListenPort = 4, kPrivateKey = 6, kPublicKey = 38, kPeersCount = 72;
}
namespace peer {
inline constexpr std::size_t kFlags = 0, kProtocolVersion = 4, kPublicKey = 8, kPresharedKey = 40, kKeepalive = 72,
                             kEndpoint = 76, kTxBytes = 104, kRxBytes = 112, kLastHandshake = 120,
                             kAllowedIPsCount = 128;
}
namespace allowed {
inline constexpr std::size_t kAddress = 0, kFamily = 16, kCidr = 18;
}
// Inside the 28-byte SOCKADDR_INET.
namespace sockaddr {
inline constexpr std::size_t kFamily = 0, kPort = 2, kV4Addr = 4, kV6Addr = 8, kSize = 28;
}

// Windows FILETIME of 1970-01-01: 100 ns units since 1601-01-01.
inline constexpr std::uint64_t kUnixEpochFiletime = 116444736000000000ull;

// The largest answer the client accepts from the driver; a bigger one is refused.
inline constexpr std::size_t kMaxGetBytes = 16u << 20;

// A change to the set request's bytes. Out-of-range ports, keepalives or prefixes: kInvalid.
common::Result<std::vector<std::uint8_t>> EncodeChange(const DeviceChange& change);

// The get request's answer to a device. Every count is checked against the bytes that are there;
// a short, inconsistent or unknown-valued buffer is kInvalid.
common::Result<Device> DecodeDevice(std::span<const std::uint8_t> buf, const std::string& name);

// One network adapter of the net device-interface class, as the lookup reads it.
struct InterfaceCandidate {
  std::string path;                  // the device interface to open
  std::string netCfgInstanceId;      // "{GUID}" from the driver's key
  std::vector<std::string> hardwareIds;
};

// The device interface of the WireGuard adapter whose instance GUID is adapterGuid (the IP
// Helper's AdapterName of the named adapter); empty when none matches. An adapter of another
// driver with that GUID is not ours to send requests to.
std::string FindDriverInterface(const std::vector<InterfaceCandidate>& candidates, const std::string& adapterGuid);

}  // namespace lumarest::wireguard::driver
