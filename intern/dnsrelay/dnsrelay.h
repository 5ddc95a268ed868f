#pragma once
// A DNS forwarder on this device's overlay address for the peers that send all their traffic
// through it: UDP and TCP on port 53, answered by the host's own upstream servers. Bounded: UDP
// queries in flight, TCP connections, and each connection's lifetime.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace lumarest::dnsrelay {

inline constexpr std::size_t kUdpSlots = 128;
inline constexpr std::size_t kMaxTcpConnections = 64;
inline constexpr std::chrono::seconds kUpstreamTimeout{2};
inline constexpr std::chrono::seconds kTcpDeadline{30};
inline const std::vector<std::string> fallbackUpstreams = {"1.1.1.1", "9.9.9.9"};

struct Options {
  // Upstream servers as host:port, in the order they are tried; empty: the host's own.
  std::function<std::vector<std::string>()> Upstreams;
  // Whether a client address may be answered; empty: the all-traffic clients the agent sets.
  std::function<bool(const std::string& clientAddress)> Allowed;
  int port = 53;
  std::chrono::milliseconds upstreamTimeout = kUpstreamTimeout;
  std::chrono::milliseconds tcpDeadline = kTcpDeadline;
  std::size_t udpSlots = kUdpSlots;
  std::size_t maxTcpConnections = kMaxTcpConnections;
};
// Start-up (the client check) and tests; applies to the next forwarder started.
void SetOptions(Options options);

// Starts (or keeps, or moves) the forwarder for the address; enable false or an empty address
// stops it. Failures are logged.
void Ensure(const std::string& address, bool enable);
bool Running();

// "nameserver" lines of a resolv.conf text, then the fallbacks, each with ":53".
std::vector<std::string> UpstreamsFrom(std::string_view resolvConf);

}  // namespace lumarest::dnsrelay
