#pragma once
// The inbound watch on a packet handle: connection attempts and handshake completions to the
// agent's allowed, listening TCP ports on the uplink feed an InboundBypass, whose decisions become
// host routes of the uplink bypass. The handle diverts, so every packet is sent back unchanged.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "intern/common/clock.h"
#include "intern/platform/packet-handle.h"
#include "intern/wireguard/bypass.h"
#include "intern/wireguard/inbound-bypass.h"

namespace lumarest::wireguard {

// The agent's own listener that hosts on other subnets connect to.
inline constexpr std::uint16_t kHostIdentityPort = 51820;

// Inbound TCP to one of the ports; empty text for no ports.
std::string InboundFilter(const std::set<std::uint16_t>& ports);

class PacketInboundWatch : public InboundWatch {
 public:
  // bypass outlives the watch (it owns it).
  PacketInboundWatch(platform::PacketOpener opener, InboundPolicy policy, std::shared_ptr<common::Clock> clock,
                     UplinkBypass& bypass);
  ~PacketInboundWatch() override;

  common::Status Start(int ifIndex) override;
  // Ends the reader and the decision worker, joins both and removes the routes they made.
  void Stop() override;

 private:
  void Read(std::stop_token stop, platform::PacketHandle* handle, InboundBypass* decide, std::uint32_t ifIndex);
  void Route(const std::string& address);
  void Unroute(const std::string& address);

  platform::PacketOpener opener_;
  InboundPolicy policy_;
  std::shared_ptr<common::Clock> clock_;
  UplinkBypass& bypass_;

  std::mutex runMu_;  // Start and Stop
  std::unique_ptr<platform::PacketHandle> handle_;
  std::unique_ptr<InboundBypass> decide_;
  std::jthread reader_;

  // Sources this watch routed; a destination known for another reason keeps its route.
  std::mutex ownedMu_;
  std::set<std::string> owned_;
};

}  // namespace lumarest::wireguard
