#pragma once
// The process-wide cache of the device's peers, keyed by the base64 text of their public keys.
// Entries are added or overwritten by each refresh and never removed, so a peer that left the
// device (or a stopped tunnel) still answers with the values last read.
#include <cstdint>
#include <map>
#include <memory>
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
  // A change this process has just applied to the device, under wgDeviceLock: one peer's change is
  // written into its entry; any other change makes the next lookup of a SharedDeviceRead read again.
  void NoteChange(const DeviceChange& change);

 private:
  friend WgPeersCacheManager& GetWgPeerCacheManager();
  // Update, and when this thread holds a SharedDeviceRead, mark the read as the scope's.
  void Refresh();

  std::shared_mutex mu_;
  std::map<std::string, DevicePeer> peers_;
  common::TimePoint updated_{};
};

// The instance (made once), refreshed on every call; while this thread holds a SharedDeviceRead,
// only on the first call of the scope and after a change the cache could not follow.
WgPeersCacheManager& GetWgPeerCacheManager();

// One sync step's peer lookups on this thread share one read of the device: a device with a
// thousand peers is read once per step, not once per peer. The cache follows the changes the
// step makes itself; the 100 ms freshness rule does not apply inside the scope. Scopes nest.
class SharedDeviceRead {
 public:
  SharedDeviceRead();
  ~SharedDeviceRead();
  SharedDeviceRead(const SharedDeviceRead&) = delete;
  SharedDeviceRead& operator=(const SharedDeviceRead&) = delete;
};
// The cache's NoteChange, when the instance exists and the device is the one it caches.
void NoteDeviceChange(const std::string& ifname, const DeviceChange& change);
// The device's peers through a fresh client, no lock.
common::Result<std::vector<DevicePeer>> GetIfcPeers(const std::string& ifname);
// Inside a SharedDeviceRead scope, a whole read of the device this thread made (kept here by the
// reader) stands for another read until a change is asked of any device; outside one, or once a
// change was asked, the device is read again (and that read kept, inside a scope).
void KeepDeviceRead(const std::string& ifname, std::shared_ptr<const Device> d, std::uint64_t askedBefore);
// The kept read of the device, or null.
std::shared_ptr<const Device> KeptDeviceRead(const std::string& ifname);
common::Result<std::shared_ptr<const std::vector<DevicePeer>>> GetIfcPeersShared(const std::string& ifname);
// While one lives on this thread, the read kept when a SharedDeviceRead scope ends serves the next
// scope too, if no change was asked since and it is no older than 100 ms: two adjacent steps that
// each read the whole device share one read.
class CarryDeviceRead {
 public:
  CarryDeviceRead();
  ~CarryDeviceRead();
  CarryDeviceRead(const CarryDeviceRead&) = delete;
  CarryDeviceRead& operator=(const CarryDeviceRead&) = delete;
};
common::TimePoint GetWgPeerLastHandshake(const std::string& publicKey);
std::map<std::string, DevicePeer> GetWgPeersCache();
// Tests: forget the instance (no other thread may still use it).
void ResetWgPeerCacheForTest();

}  // namespace lumarest::wireguard
