#pragma once
// The process-wide cache of the device's peers, keyed by the base64 text of their public keys.
// Entries are added or overwritten by each refresh and never removed, so a peer that left the
// device (or a stopped tunnel) still answers with the values last read.
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/wireguard/device.h"

namespace lumarest::wireguard {

class WgPeersCacheManager {
 public:
  // Refreshes from the device of WgInterface under wgDeviceLock; a failure leaves the cache as it was.
  common::Status Update();
  // Refreshes when the last successful refresh is more than 100 ms old.
  void EnsureFreshCache();
  common::Result<DevicePeer> GetWgPeerCached(const std::string& publicKey);
  // The zero time for an unknown key.
  common::TimePoint GetWgPeerLastHandshake(const std::string& publicKey);
  std::map<std::string, DevicePeer> GetAllWgPeers();
  // Live lookup on the device, not from the cache.
  common::Result<DevicePeer> GetWgPeer(const std::string& publicKey);

 private:
  std::shared_mutex mu_;
  std::map<std::string, DevicePeer> peers_;
  common::TimePoint updated_{};
};

// The instance (made once), refreshed on every call.
WgPeersCacheManager& GetWgPeerCacheManager();
// The device's peers through a fresh client, no lock.
common::Result<std::vector<DevicePeer>> GetIfcPeers(const std::string& ifname);
common::TimePoint GetWgPeerLastHandshake(const std::string& publicKey);
std::map<std::string, DevicePeer> GetWgPeersCache();
// Tests: forget the instance (no other thread may still use it).
void ResetWgPeerCacheForTest();

}  // namespace lumarest::wireguard
