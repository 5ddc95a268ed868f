#pragma once
// The ONVIF camera search: a WS-Discovery Probe for network video transmitters, sent from each
// IPv4 interface, and the service hosts of the matches that answer it.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/platform/udp.h"

namespace lumarest::discovery {

inline constexpr platform::UdpAddr kWSDiscoveryGroup{0xEFFFFFFAu, 3702};  // 239.255.255.250
inline constexpr auto kOnvifListen = std::chrono::seconds(3);

std::string BuildProbe(const std::string& messageID);

// Sends the probe from each interface address (host order) to target and listens for `listen`.
// Only replies that answer this probe count; hosts come in the order found, each once. Fails only
// when no interface could send.
common::Result<std::vector<std::string>> DiscoverOnvif(const std::vector<std::uint32_t>& interfaceIPs,
                                                       platform::UdpAddr target, std::chrono::milliseconds listen,
                                                       std::stop_token stop);

}  // namespace lumarest::discovery
