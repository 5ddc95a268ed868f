#pragma once
// The WireGuard device as the device-control client reads and changes it.
//
// Windows: the WireGuard driver through its device-control requests. Linux: the cross-platform text
// protocol on the control socket of wireguard-go ("<socket folder>/<name>.sock"; the folder is
// LUMAREST_WG_SOCKET_DIR, default /run/wireguard). A device that is not there fails with
// common::ErrorKind::kNotExist on both.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/crypto/crypto.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::wireguard {

using Key = crypto::Key;

struct DevicePeer {
  Key PublicKey{};
  Key PresharedKey{};
  std::optional<UdpEndpoint> Endpoint;
  std::chrono::seconds PersistentKeepaliveInterval{0};
  common::TimePoint LastHandshakeTime{};  // zero time: never
  std::int64_t ReceiveBytes = 0;
  std::int64_t TransmitBytes = 0;
  std::vector<IPNet> AllowedIPs;
  int ProtocolVersion = 0;
};

struct Device {
  std::string Name;
  Key PrivateKey{};
  Key PublicKey{};
  int ListenPort = 0;
  std::vector<DevicePeer> Peers;
};

struct PeerChange {
  Key PublicKey{};
  bool Remove = false;
  bool UpdateOnly = false;
  std::optional<UdpEndpoint> Endpoint;                       // absent: the device keeps it
  std::optional<std::chrono::seconds> PersistentKeepalive;   // absent: kept; 0 switches it off
  bool ReplaceAllowedIPs = false;
  std::vector<IPNet> AllowedIPs;
};

struct DeviceChange {
  std::optional<Key> PrivateKey;
  std::optional<int> ListenPort;
  bool ReplacePeers = false;
  std::vector<PeerChange> Peers;
};

// One client is opened per operation and dropped afterwards.
class DeviceClient {
 public:
  virtual ~DeviceClient() = default;
  virtual common::Result<Device> GetDevice(const std::string& name) = 0;
  // The device's own fields (keys, listen port); Peers may be left empty. For callers that only
  // ask whether the device answers or which port it listens on, without reading every peer.
  virtual common::Result<Device> GetInterface(const std::string& name) { return GetDevice(name); }
  virtual common::Result<std::vector<std::string>> Devices() = 0;
  virtual common::Status ConfigureDevice(const std::string& name, const DeviceChange& change) = 0;
};

// The platform's client (or the one a test installed).
std::unique_ptr<DeviceClient> OpenDeviceClient();
// How many changes this process has asked of its devices so far (through OpenDeviceClient's
// clients): a read taken while this stands still is what the device holds.
std::uint64_t DeviceChangesAsked();
std::unique_ptr<DeviceClient> NewPlatformDeviceClient();
// Tests: replace what OpenDeviceClient returns; an empty function restores the platform client.
void SetDeviceClientFactoryForTest(std::function<std::unique_ptr<DeviceClient>()> factory);

// Keys as base64 text (44 characters with padding); a text that is not 32 bytes does not parse.
std::string KeyString(const Key& k);
common::Result<Key> ParseKey(std::string_view base64);
// At most the first 8 characters of a key text, for log lines.
std::string KeyPrefix(std::string_view keyText);

}  // namespace lumarest::wireguard
