#pragma once
// Records of the agent's status views that both programs read: the tunnel device's peers as the
// device-control client reports them, and the record kinds these views carry in requests.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/fields.h"

namespace lumarest::client {

// One WireGuard peer as the tunnel device holds it. Keys are standard base64.
struct DevicePeer {
  std::string PublicKey;
  std::string PresharedKey;  // always empty once it leaves the agent
  std::string Endpoint;      // "ip:port", empty when the peer has none
  std::int64_t PersistentKeepaliveInterval = 0;  // nanoseconds
  common::TimePoint LastHandshakeTime{};
  std::int64_t ReceiveBytes = 0;
  std::int64_t TransmitBytes = 0;
  std::vector<std::string> AllowedIPs;  // CIDR texts
  std::int64_t ProtocolVersion = 0;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("PublicKey", &DevicePeer::PublicKey),
                           common::Field("PresharedKey", &DevicePeer::PresharedKey, common::kSecret),
                           common::Field("Endpoint", &DevicePeer::Endpoint),
                           common::Field("PersistentKeepaliveInterval", &DevicePeer::PersistentKeepaliveInterval),
                           common::Field("LastHandshakeTime", &DevicePeer::LastHandshakeTime),
                           common::Field("ReceiveBytes", &DevicePeer::ReceiveBytes),
                           common::Field("TransmitBytes", &DevicePeer::TransmitBytes),
                           common::Field("AllowedIPs", &DevicePeer::AllowedIPs),
                           common::Field("ProtocolVersion", &DevicePeer::ProtocolVersion));
  }
  bool operator==(const DevicePeer& o) const { return common::FieldsEqual(*this, o); }
};

using DevicePeers = std::map<std::string, DevicePeer>;

// The view kinds that the shared codec table does not carry yet; safe to call more than once.
void RegisterViewKinds();

}  // namespace lumarest::client
