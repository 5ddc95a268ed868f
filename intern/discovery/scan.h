#pragma once
// One IPv4 subnet scanned for devices: a TCP sweep makes the host learn its neighbours' MACs, an
// ONVIF search finds cameras, the ARP cache gives the devices, and each is named by reverse DNS,
// NetBIOS or mDNS. Every outside step is injected, so that the scan runs over fakes in tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/discovery/parse.h"
#include "intern/platform/adapters.h"

namespace lumarest::discovery {

struct DiscoveredDevice {
  std::string IP;
  std::string MAC;
  std::string Vendor;
  std::string Hostname;
  bool IsOnvif = false;
  bool operator==(const DiscoveredDevice&) const = default;
};

struct ScanResult {
  std::vector<DiscoveredDevice> Devices;
  std::string Subnet;
};

inline constexpr auto kScanLimit = std::chrono::seconds(12);
inline constexpr auto kNameLimit = std::chrono::seconds(3);
inline constexpr std::size_t kSweepMax = 254;
inline constexpr std::size_t kSweepParallel = 50;
inline constexpr std::size_t kNameParallel = 20;
inline constexpr auto kSweepConnectTimeout = std::chrono::milliseconds(100);
// Reverse DNS gets at most this much of the names limit, so that a silent resolver leaves time
// for the NetBIOS and mDNS queries.
inline constexpr auto kReverseDNSLimit = std::chrono::seconds(1);
inline constexpr std::uint16_t kNetBIOSPort = 137;
inline constexpr std::uint16_t kMDNSPort = 5353;

struct Subnet {
  std::uint32_t network = 0;  // host bits clear
  int prefix = 0;
  std::uint32_t Mask() const { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }
  std::uint32_t Broadcast() const { return network | ~Mask(); }
  bool Contains(std::uint32_t ip) const { return (ip & Mask()) == network; }
  std::string Text() const;
  bool operator==(const Subnet&) const = default;
};

// "a.b.c.d/n"; host bits are cleared.
common::Result<Subnet> ParseSubnet(std::string_view text);
// The first 254 host addresses, from the bottom; the network and broadcast addresses are not hosts.
std::vector<std::string> ExpandCIDR(const Subnet& subnet);
// The subnet's network or broadcast address, or a group (multicast or broadcast) MAC.
bool NotADevice(std::uint32_t ip, std::string_view mac, const Subnet& subnet);
// Numeric for addresses, so that .9 comes before .10.
bool CompareIPs(std::string_view a, std::string_view b);
// Empty subnet (the scan picks the default one) or the network of one of this host's IPv4
// interface addresses; anything else is refused, so that a local caller cannot sweep other networks.
common::Status CheckHostNetwork(std::string_view subnet, const std::vector<platform::Adapter>& adapters);
// Whether the IPv4 address (host order) lies in a network of one of the host's interfaces that
// are up, loopback aside.
bool OnHostLAN(std::uint32_t ip, const std::vector<platform::Adapter>& adapters);

// What a scan needs from the host and the network. Each call may block; those given a stop token
// return soon once it is stopped.
struct Env {
  std::shared_ptr<common::Clock> clock;
  // Network address and prefix length texts of the default interface; empty address when none.
  std::function<std::pair<std::string, std::string>()> defaultNetwork;
  // The default interface's IPv4 address, or empty.
  std::function<std::string()> defaultIP;
  // A connect to port 80 within kSweepConnectTimeout; the outcome is not used.
  std::function<void(const std::string& ip, std::stop_token)> tcpPing;
  // The host of each ONVIF device that answered the search.
  std::function<common::Result<std::vector<std::string>>(std::stop_token)> discoverOnvif;
  // The output of `arp.exe -a`.
  std::function<common::Result<std::string>()> runArp;
  // Refreshes the host network layer's ARP table.
  std::function<common::Status()> arpCacheUpdate;
  std::function<std::string(std::string_view mac)> lookupVendor;
  // The system resolver's names for an address, within limit (on the real clock).
  std::function<common::Result<std::vector<std::string>>(const std::string& ip, common::Duration limit,
                                                          std::stop_token)>
      reverseLookup;
  // One UDP datagram to ip:port and the one answer (at most 512 bytes read).
  std::function<common::Result<std::vector<std::uint8_t>>(const std::string& ip, std::uint16_t port,
                                                          std::span<const std::uint8_t> request, std::stop_token)>
      exchange;
};

class Scanner {
 public:
  explicit Scanner(Env env) : env_(std::move(env)) {}

  // Errors: "could not determine local network", "invalid network: ...". Everything else that fails
  // only leaves its part out.
  common::Result<ScanResult> ScanLAN(const std::string& subnet);
  // Address to host name, for the addresses that got one within kNameLimit.
  std::map<std::string, std::string> ResolveHostnames(const std::vector<std::string>& ips);
  // Reverse DNS, then NetBIOS, then mDNS; empty when none names the address. Reverse DNS keeps
  // within the names deadline (by default kNameLimit from now).
  std::string ResolveHostname(const std::string& ip, std::stop_token stop,
                              std::optional<common::TimePoint> deadline = std::nullopt);

 private:
  void PingSweep(const Subnet& subnet, std::stop_token stop);
  std::vector<ArpEntry> ReadARPCache();
  std::vector<DiscoveredDevice> BuildDeviceList(const std::vector<std::string>& onvif, const Subnet& subnet);

  Env env_;
};

}  // namespace lumarest::discovery
