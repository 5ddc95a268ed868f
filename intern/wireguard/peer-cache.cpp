#include "intern/wireguard/peer-cache.h"

#include <memory>
#include <mutex>

#include "intern/config/paths.h"
#include "intern/wireguard/device-ops.h"

namespace lumarest::wireguard {

namespace {
constexpr auto kFreshFor = std::chrono::milliseconds(100);

std::mutex& InstanceMu() {
  static std::mutex mu;
  return mu;
}
std::unique_ptr<WgPeersCacheManager>& Instance() {
  static std::unique_ptr<WgPeersCacheManager> p;
  return p;
}
}  // namespace

common::Result<std::vector<DevicePeer>> GetIfcPeers(const std::string& ifname) {
  auto client = OpenDeviceClient();
  auto d = client->GetDevice(ifname);
  if (!d) return d.error();
  return std::move(d->Peers);
}

common::Status WgPeersCacheManager::Update() {
  std::unique_lock dev(wgDeviceLock);
  auto peers = GetIfcPeers(config::WgInterface());
  if (!peers) return peers.error();
  std::unique_lock lock(mu_);
  for (auto& p : *peers) peers_[KeyString(p.PublicKey)] = std::move(p);
  updated_ = Clock().Now();
  return common::Ok();
}

void WgPeersCacheManager::EnsureFreshCache() {
  common::TimePoint updated;
  {
    std::shared_lock lock(mu_);
    updated = updated_;
  }
  if (Clock().Now() - updated > kFreshFor) (void)Update();
}

common::Result<DevicePeer> WgPeersCacheManager::GetWgPeerCached(const std::string& publicKey) {
  EnsureFreshCache();
  std::shared_lock lock(mu_);
  auto it = peers_.find(publicKey);
  if (it == peers_.end()) return common::Error("peer not found", common::ErrorKind::kNotExist);
  return it->second;
}

common::TimePoint WgPeersCacheManager::GetWgPeerLastHandshake(const std::string& publicKey) {
  EnsureFreshCache();
  std::shared_lock lock(mu_);
  auto it = peers_.find(publicKey);
  return it == peers_.end() ? common::TimePoint{} : it->second.LastHandshakeTime;
}

std::map<std::string, DevicePeer> WgPeersCacheManager::GetAllWgPeers() {
  EnsureFreshCache();
  std::shared_lock lock(mu_);
  return peers_;
}

common::Result<DevicePeer> WgPeersCacheManager::GetWgPeer(const std::string& publicKey) {
  std::shared_lock lock(mu_);
  auto peers = GetIfcPeers(config::WgInterface());
  if (!peers) return peers.error();
  for (auto& p : *peers)
    if (KeyString(p.PublicKey) == publicKey) return p;
  return common::Error("peer not found", common::ErrorKind::kNotExist);
}

WgPeersCacheManager& GetWgPeerCacheManager() {
  WgPeersCacheManager* m;
  {
    std::lock_guard lock(InstanceMu());
    if (!Instance()) Instance() = std::make_unique<WgPeersCacheManager>();
    m = Instance().get();
  }
  (void)m->Update();
  return *m;
}

common::TimePoint GetWgPeerLastHandshake(const std::string& publicKey) {
  return GetWgPeerCacheManager().GetWgPeerLastHandshake(publicKey);
}

std::map<std::string, DevicePeer> GetWgPeersCache() { return GetWgPeerCacheManager().GetAllWgPeers(); }

void ResetWgPeerCacheForTest() {
  std::lock_guard lock(InstanceMu());
  Instance().reset();
}

}  // namespace lumarest::wireguard
