#pragma once
// Formatting helpers of the text screens: byte counts, addresses and endpoints.
#include <chrono>
#include <cstdint>
#include <string_view>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/config.h"

namespace lumarest::screens {

// Terminal styles, in this order: reset, bold, black, red, green, yellow, blue, magenta, cyan,
// white. All empty: the screens place them but emit no escape sequences.
extern std::string Reset, Bold, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White;

// Writes the text as it is (Windows: line feeds stay line feeds) and flushes.
void WriteRaw(std::FILE* stream, const std::string& text);

// "512B", "1.5K", "1024.0K" (the unit is picked on the integer quotient, before rounding).
std::string CountIEC(std::int64_t bytes);

// One network interface of the host: its name and addresses in raw form (4 or 16 bytes).
struct HostInterface {
  std::string name;
  std::vector<std::vector<std::uint8_t>> addresses;
};
using InterfaceLister = std::function<common::Result<std::vector<HostInterface>>()>;
// Tests and start-up; nullptr restores the default, the host's own interfaces.
void SetInterfaceLister(InterfaceLister lister);

// The first IPv4 (or IPv4-mapped) address of the named interface; empty when none.
common::Result<std::string> GetIfIP(const std::string& ifname);
// Self's SecureIP when set, else GetIfIP of the interface.
std::string SelfSecureIP(const std::string& ifname, const models::Config& cfg);

// A loopback endpoint replaced by the peer's real one from the proxy's map, with a host name
// resolved to its first address.
std::string ResolveProxyEndpoint(const std::string& endpoint, const std::map<std::string, std::string>& endpoints);

// The endpoint and proxy texts of this device's line in the WireGuard tables.
struct SelfEndpoint {
  std::string endpoint;
  std::string proxy;
};
SelfEndpoint SelfEndpointAndProxy(int proxyPort, int listenPort, const std::vector<std::string>& peerEndpoints);

// A name of more than column bytes cut to the whole characters within column-1 bytes, then "…".
std::string CutBytes(std::string_view name, std::size_t column);
// The comma-separated search words, each trimmed (and lower-cased when asked); empty text: none.
std::vector<std::string> FilterWords(std::string_view text, bool lower);
// True with no words, or when some non-empty word occurs in the text.
bool AnyWordIn(const std::vector<std::string>& words, std::string_view text);
// Elapsed time in the compact form: 1h2m5s, 2m0s, 45s, 0s.
std::string CompactDuration(std::chrono::seconds d);

// Host name resolution, replaceable in tests; answers address texts.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
void SetResolver(Resolver resolver);

}  // namespace lumarest::screens
