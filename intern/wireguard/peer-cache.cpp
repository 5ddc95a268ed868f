#include "intern/wireguard/peer-cache.h"

#include <algorithm>
#include <atomic>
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

// Changes the cache could not follow; a scope's read counts only while this has not moved.
std::atomic<std::uint64_t> staleMarks{0};

struct ScopeState {
  int depth = 0;
  bool read = false;
  std::uint64_t readAt = 0;
};
thread_local ScopeState scope;

bool ScopeReadCurrent() { return scope.depth > 0 && scope.read && scope.readAt == staleMarks.load(); }

// Inside a scope: the device as last read whole on this thread, the count of changes asked of
// devices when the read began, and when it was taken.
struct KeptRead {
  std::string ifname;
  std::uint64_t at = 0;
  common::TimePoint takenAt{};
  std::shared_ptr<const Device> device;
};
thread_local KeptRead kept;
// A CarryDeviceRead hands the last scope's read to the next scope, while it is fresh.
thread_local int carrying = 0;
thread_local KeptRead carried;

bool StillHolds(const KeptRead& k) { return k.device && k.at == DeviceChangesAsked(); }

void ApplyToEntry(DevicePeer& p, const PeerChange& c) {
  if (c.Endpoint) p.Endpoint = c.Endpoint;
  if (c.PersistentKeepalive) p.PersistentKeepaliveInterval = *c.PersistentKeepalive;
  if (c.ReplaceAllowedIPs) p.AllowedIPs.clear();
  for (const auto& n : c.AllowedIPs)
    if (std::find(p.AllowedIPs.begin(), p.AllowedIPs.end(), n) == p.AllowedIPs.end()) p.AllowedIPs.push_back(n);
}
}  // namespace

SharedDeviceRead::SharedDeviceRead() {
  if (scope.depth++ == 0) {
    scope.read = false;
    kept = {};
    if (carrying > 0 && StillHolds(carried) && Clock().Now() - carried.takenAt <= kFreshFor) kept = std::move(carried);
    carried = {};
  }
}
SharedDeviceRead::~SharedDeviceRead() {
  if (--scope.depth == 0) {
    if (carrying > 0) carried = std::move(kept);
    kept = {};
  }
}

CarryDeviceRead::CarryDeviceRead() { ++carrying; }
CarryDeviceRead::~CarryDeviceRead() {
  if (--carrying == 0) carried = {};
}

void KeepDeviceRead(const std::string& ifname, std::shared_ptr<const Device> d, std::uint64_t askedBefore) {
  if (scope.depth == 0) return;
  kept = {ifname, askedBefore, Clock().Now(), std::move(d)};
}

std::shared_ptr<const Device> KeptDeviceRead(const std::string& ifname) {
  if (scope.depth > 0 && kept.ifname == ifname && StillHolds(kept)) return kept.device;
  return nullptr;
}

common::Result<std::shared_ptr<const std::vector<DevicePeer>>> GetIfcPeersShared(const std::string& ifname) {
  auto device = KeptDeviceRead(ifname);
  if (!device) {
    const auto before = DeviceChangesAsked();
    auto read = OpenDeviceClient()->GetDevice(ifname);
    if (!read) return read.error();
    device = std::make_shared<const Device>(std::move(*read));
    KeepDeviceRead(ifname, device, before);
  }
  return std::shared_ptr<const std::vector<DevicePeer>>(device, &device->Peers);
}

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

void WgPeersCacheManager::Refresh() {
  const auto before = staleMarks.load();
  // A failed read is tried again by the next lookup, as outside a scope.
  if (Update().ok() && scope.depth > 0) {
    scope.read = true;
    scope.readAt = before;
  }
}

void WgPeersCacheManager::NoteChange(const DeviceChange& change) {
  std::unique_lock lock(mu_);
  const bool onePeer = change.Peers.size() == 1 && !change.PrivateKey && !change.ReplacePeers;
  if (!onePeer || updated_ == common::TimePoint{}) {
    if (!change.Peers.empty() || change.PrivateKey) ++staleMarks;
    return;
  }
  const PeerChange& c = change.Peers.front();
  if (c.Remove) return;  // entries of departed peers stay, as after a read
  auto it = peers_.find(KeyString(c.PublicKey));
  if (it == peers_.end()) {
    // The device may have gained the peer since the last read: what it holds now is unknown.
    if (!c.UpdateOnly) ++staleMarks;
    return;
  }
  ApplyToEntry(it->second, c);
  // A network belongs to one peer at a time: the device takes it from whoever held it.
  if (!c.AllowedIPs.empty())
    for (auto& [key, p] : peers_) {
      if (&p == &it->second) continue;
      std::erase_if(p.AllowedIPs, [&](const IPNet& n) {
        return std::find(c.AllowedIPs.begin(), c.AllowedIPs.end(), n) != c.AllowedIPs.end();
      });
    }
}

void WgPeersCacheManager::EnsureFreshCache() {
  if (ScopeReadCurrent()) return;
  common::TimePoint updated;
  {
    std::shared_lock lock(mu_);
    updated = updated_;
  }
  if (scope.depth > 0 || Clock().Now() - updated > kFreshFor) Refresh();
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
  if (!ScopeReadCurrent()) m->Refresh();
  return *m;
}

void NoteDeviceChange(const std::string& ifname, const DeviceChange& change) {
  if (ifname != config::WgInterface()) return;
  WgPeersCacheManager* m;
  {
    std::lock_guard lock(InstanceMu());
    m = Instance().get();
  }
  if (m) m->NoteChange(change);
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
