#pragma once
// The host network operations the tunnel needs: the tunnel interface's address, this host's
// outbound address, endpoint resolution, the nudge datagram, and the agent-only file write.
#include <optional>
#include <string>

#include "intern/common/result.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::wireguard {

// The interface's first IPv4 address as dotted text; "interface %s has no ip address" without one.
common::Result<std::string> GetAddress(const std::string& ifname);
// The local address of a UDP socket "connected" toward 8.8.8.8:80 (nothing is sent).
std::optional<IPAddr> GetAddressOutbound();
// netsh: the address becomes the interface's only static IPv4 address, mask 255.255.255.255.
common::Status AddAddress(const std::string& ifname, const std::string& address);
// netsh: deletes the address (an optional "/prefix" is dropped).
common::Status DeleteAddress(const std::string& ifname, const std::string& address);
// Sends one zero byte toward the endpoint from a fresh UDP socket (dial time-out 100 ms).
common::Status SendNudgeDatagram(const UdpEndpoint& target);
// Writes the whole file in one write, readable by the agent alone (Linux 0600; Windows SYSTEM and
// Administrators), creating it or replacing its content.
common::Status WritePrivateFile(const std::string& path, const std::string& content);

}  // namespace lumarest::wireguard
