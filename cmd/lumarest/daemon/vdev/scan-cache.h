#pragma once
// scan-cache.json: the devices of the last LAN scan, through which a device can be added by its
// address or host name alone. Valid for an hour. Replaced atomically, so a reader never meets half
// a file; read with size and nesting limits, as anything may have written it.
#include <optional>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/rpcclient/value.h"

namespace lumarest::daemonvdev {

inline constexpr const char* kScanCacheFile = "scan-cache.json";
inline constexpr std::chrono::seconds kScanCacheMaxAge{3600};
inline constexpr std::size_t kMaxScanCacheBytes = 1u << 20;

struct CachedDevice {
  std::string IP;
  std::string MAC;
  std::string Vendor;
  std::string Hostname;
  bool IsOnvif = false;
  bool operator==(const CachedDevice&) const = default;
};

struct ScanCache {
  common::TimePoint timestamp{};
  std::string subnet;
  std::vector<CachedDevice> devices;
};

// The file's text: two-space indented, "timestamp" as RFC 3339 with fraction and zone.
std::string EncodeScanCache(const ScanCache& cache);
// The record of a file's text; an error for anything but the format, or past the limits.
common::Result<ScanCache> ParseScanCache(const std::string& text);

// Logs failures (debug) and returns nothing: a later add simply finds no cache.
void saveScanCache(const std::string& path, common::TimePoint now, const std::string& subnet,
                   const std::vector<rpcclient::Map>& devices);
// "cache expired" once the scan is more than an hour old.
common::Result<ScanCache> loadScanCache(const std::string& path, common::TimePoint now);

// The cache name: the host name, or "device-" and the address with "-" for ".", lower-cased,
// blanks and "_" made "-".
std::string CacheName(const CachedDevice& d);
// ASCII letters lowered: device names are compared without letter case.
std::string AsciiLower(std::string s);

struct CacheHit {
  std::string value;  // the name (by address) or the address (by name)
  std::string vendor;
};
std::optional<CacheHit> lookupDeviceFromCache(const std::string& path, common::TimePoint now,
                                              const std::string& address);
std::optional<CacheHit> lookupIPFromCacheByName(const std::string& path, common::TimePoint now,
                                                const std::string& name);

}  // namespace lumarest::daemonvdev
