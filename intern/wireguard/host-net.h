#pragma once
// The host network operations the tunnel needs: the tunnel interface's address, this host's
// outbound address, endpoint resolution, the nudge datagram, and the agent-only file write.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The interface's addresses in system order; kNotExist for a name no interface has.
common::Result<std::vector<IPAddr>> InterfaceAddrs(const std::string& ifname);
// The index of the interface with exactly that name; "interface %s not found" without one.
common::Result<int> GetInterfaceIndexByName(const std::string& ifname);

// Address texts as route.exe and netsh take them.
struct DotDecimal {
  std::string address;  // as written in the network text, not masked
  std::string mask;     // the first four mask bytes, dotted
};
// "10.1.2.3/24" -> {"10.1.2.3", "255.255.255.0"}; the parse error otherwise.
common::Result<DotDecimal> ParseCIDRtoDotDecimal(std::string_view network);
// "10.1.0.0", "255.255.0.0" -> "10.1.0.0/16"; a mask whose one bits are not contiguous gives /0.
common::Result<std::string> IPMaskToCIDR(const std::string& address, const std::string& mask);
// The broadcast address of an IPv4 network ("10.0.0.0/8" -> "10.255.255.255"); empty otherwise.
std::string BroadcastAddr(std::string_view network);

// Writes the whole file in one write, readable by the agent alone (Linux 0600; Windows SYSTEM and
// Administrators), creating it or replacing its content.
common::Status WritePrivateFile(const std::string& path, const std::string& content);

}  // namespace lumarest::wireguard
