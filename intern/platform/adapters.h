#pragma once
// The host's network interfaces as one plain record each (Windows: GetAdaptersAddresses; Linux:
// getifaddrs).
#include <cstdint>
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::platform {

struct AdapterAddress {
  std::vector<std::uint8_t> ip;  // 4 or 16 bytes, network order
  int prefix = 0;
  bool operator==(const AdapterAddress&) const = default;
};

struct Adapter {
  std::string name;  // Windows: the friendly name ("Ethernet", "Wi-Fi")
  int index = 0;
  bool up = false;
  bool loopback = false;
  std::string mac;  // lower case with colons; empty when the interface has none
  std::vector<AdapterAddress> addresses;  // in system order
};

// Every interface in system order.
common::Result<std::vector<Adapter>> Adapters();

// "aa:bb:cc:dd:ee:ff" from raw bytes; empty for no bytes.
std::string FormatMac(const std::uint8_t* bytes, std::size_t n);

}  // namespace lumarest::platform
