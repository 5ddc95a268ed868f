#include <algorithm>
#include <thread>

#include "intern/platform/platform.h"
#include "pkg/connproxy/proxy-internal.h"

namespace lumarest::connproxy {

using common::TimePoint;

namespace {

common::Result<std::shared_ptr<UdpSocket>> ListenLoopback(int port) {
  platform::UdpOptions opt;
  opt.recvBufferBytes = kLoopSocketBuffer;
  opt.sendBufferBytes = kLoopSocketBuffer;
  return UdpSocket::Listen(fmt::format("127.0.0.1:{}", port), opt);
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// ---------------------------------------------------------------- indexes

Proxy::EntryPtr Proxy::FindLocked(const UdpAddr& key) const {
  auto it = peers_.find(key.Pack());
  return it == peers_.end() ? nullptr : it->second;
}

Proxy::EntryPtr Proxy::RegisteredByGUIDLocked(const std::string& guid) const {
  EntryPtr best;
  for (const auto& [k, e] : peers_) {
    if (!e->registered || e->guid != guid) continue;
    if (!best || e->observedAt.load() > best->observedAt.load()) best = e;
  }
  return best;
}

Proxy::EntryPtr Proxy::FirstRegisteredByGUIDLocked(const std::string& guid) const {
  for (const auto& [k, e] : peers_)
    if (e->registered && e->guid == guid) return e;
  return nullptr;
}

void Proxy::IndexLocked(const EntryPtr& e) {
  UdpAddr a = e->Remote();
  registeredByAddr_[a.Pack()] = e;
  auto& list = registeredByIP_[a.ip];
  if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
}

void Proxy::UnindexLocked(const EntryPtr& e) {
  UdpAddr a = e->Remote();
  if (auto it = registeredByAddr_.find(a.Pack()); it != registeredByAddr_.end() && it->second == e)
    registeredByAddr_.erase(it);
  if (auto it = registeredByIP_.find(a.ip); it != registeredByIP_.end()) {
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), e), list.end());
    if (list.empty()) registeredByIP_.erase(it);
  }
}

void Proxy::DropEntryLocked(const EntryPtr& e) {
  if (e->registered) UnindexLocked(e);
  ClearCandidateLocked(e);
  if (auto it = peers_.find(e->mapKey.Pack()); it != peers_.end() && it->second == e) {
    peers_.erase(it);
    if (!e->registered) --autoEntries_;
  }
  e->removed.store(true);
  RetireLoop(e->wgSock.load());
}

void Proxy::RemovePeerLocked(const EntryPtr& e) { DropEntryLocked(e); }

Proxy::EntryPtr Proxy::MakeEntry(std::shared_ptr<UdpSocket> sock, const UdpAddr& remote, TimePoint now) {
  auto e = std::make_shared<Entry>();
  e->remote.store(remote.Pack());
  e->mapKey = remote;
  e->localPort.store(sock->LocalAddr().port);
  e->wgSock.store(std::move(sock));
  (void)platform::RandomBytes(e->localCID.data(), e->localCID.size());
  e->Touch(now);
  return e;
}

void Proxy::NotifyRoam(const std::string& guid, const std::string& oldKey, const std::string& newKey) {
  if (!config_.onRoam) return;
  // Its own task, so that a slow hook never holds the table lock.
  Spawn([hook = config_.onRoam, guid, oldKey, newKey] { hook(guid, oldKey, newKey); });
}

void Proxy::RecoverZombiePeer(const EntryPtr& e, const common::Error& err) {
  if (!err.Is(common::ErrorKind::kClosed) || quit_.stop_requested() || e->removed.load()) return;
  Info("NAT: zombie socket detected for {}, unregistering (next sync will recreate)", e->Remote().String());
  Spawn([this, e] {
    std::unique_lock lock(peersMu_);
    if (FindLocked(e->mapKey) != e) return;
    RemovePeerLocked(e);
    Debug("NAT: unregistered {}", e->mapKey.String());
  });
}

// ---------------------------------------------------------------- registration

Proxy::SocketPlan Proxy::PlanRegistrationLocked(const std::optional<UdpAddr>& resolved,
                                                const std::string& guid) const {
  EntryPtr ex = resolved ? FindLocked(*resolved) : nullptr;
  if (ex && !ex->registered && !guid.empty() && RegisteredByGUIDLocked(guid)) ex.reset();
  int hint = 0;
  if (!guid.empty() && portHints_) {
    auto h = portHints_->find(guid);
    if (h != portHints_->end()) hint = h->second;
  }
  if (ex) {
    if (hint != 0 && hint != ex->localPort.load()) return {true, hint, false};
    return {};
  }
  if (!guid.empty() && FirstRegisteredByGUIDLocked(guid)) return {};
  if (!resolved) return {};
  return {true, hint, true};
}

int Proxy::RegisterPeer(const std::string& endpoint, bool cloaked, const std::string& guid, const std::string& name,
                        bool staticEndpoint) {
  TimePoint now = Now();
  // Names are looked up before the table is locked: a slow resolver must not stall the datapath.
  auto resolved = platform::ResolveUdp4(endpoint);
  const std::string key = resolved.ok() ? resolved->String() : endpoint;
  std::optional<UdpAddr> addr;
  if (resolved.ok()) addr = *resolved;

  // The socket a registration needs is made before the table is locked for writing (socket and
  // bind are system calls the datapath must not wait behind); should the table have changed in
  // between, the plan is made again.
  SocketPlan plan;
  {
    std::shared_lock lock(peersMu_);
    plan = PlanRegistrationLocked(addr, guid);
  }
  std::shared_ptr<UdpSocket> sock;
  std::string listenErr;
  std::unique_lock lock(peersMu_, std::defer_lock);
  for (int attempt = 0;; ++attempt) {
    if (plan.need) {
      auto s = ListenLoopback(plan.port);
      if (!s.ok() && plan.fallback && plan.port != 0) s = ListenLoopback(0);
      if (s.ok()) {
        sock = *s;
      } else {
        listenErr = s.error().Message();
      }
    }
    lock.lock();
    SocketPlan again = PlanRegistrationLocked(addr, guid);
    if (again == plan) break;
    lock.unlock();
    if (sock) sock->Close();
    sock.reset();
    listenErr = "the peer table kept changing";
    plan = again;
    if (attempt == 3) {
      Info("NAT: register {}: {}", key, listenErr);
      return 0;
    }
  }

  EntryPtr attach;
  std::shared_ptr<UdpSocket> attachSock;
  int port = 0;
  [&] {
    EntryPtr ex = resolved.ok() ? FindLocked(*resolved) : nullptr;
    if (ex && !ex->registered && !guid.empty() && RegisteredByGUIDLocked(guid)) {
      DropEntryLocked(ex);
      Debug("NAT: dropped auto entry {} (guid={} registered under another key)", key, guid);
      ex.reset();
    }
    if (ex) {
      ex->Touch(now);
      ex->staticEndpoint = staticEndpoint;
      if (!guid.empty() && guid != ex->guid) ex->guid = guid;
      if (!name.empty()) ex->name = name;
      if (ex->cloaked.load() != cloaked) {
        ex->cloaked.store(cloaked);
        Debug("NAT: {} cloaked={} (updated)", key, cloaked);
      }
      if (!ex->registered) {
        ex->registered = true;
        --autoEntries_;
        IndexLocked(ex);
        Debug("NAT: promoted {} to registered (guid={})", key, ex->guid);
      }
      ex->configKey = key;
      port = ex->localPort.load();
      if (!guid.empty() && portHints_) {
        auto h = portHints_->find(guid);
        if (h != portHints_->end()) {
          int hinted = h->second;
          portHints_->erase(h);
          if (hinted != port && sock) {
            auto old = ex->wgSock.exchange(sock);
            ex->localPort.store(hinted);
            RetireLoop(old);
            attach = ex;
            attachSock = std::move(sock);
            Debug("NAT: {} socket replaced (lo:{} -> lo:{}, hint)", key, port, hinted);
            port = hinted;
          }
        }
      }
      return;
    }
    if (EntryPtr r = guid.empty() ? nullptr : FirstRegisteredByGUIDLocked(guid)) {
      if (!resolved.ok()) {
        Info("NAT: resolve {}: {}", endpoint, resolved.error().Message());
        return;
      }
      r->staticEndpoint = staticEndpoint;
      r->cloaked.store(cloaked);
      if (!name.empty()) r->name = name;
      r->Touch(now);
      r->configKey = key;
      std::string cur = r->mapKey.String();
      if (r->ObservedFresh(now)) {
        Debug("NAT: {} config={} (wire {}, keeping)", r->name, key, cur);
        port = r->localPort.load();
        return;
      }
      UnindexLocked(r);
      peers_.erase(r->mapKey.Pack());
      r->remote.store(resolved->Pack());
      r->mapKey = *resolved;
      r->observed.store(0);
      r->observedAt.store(0);
      ClearCandidateLocked(r);
      peers_[resolved->Pack()] = r;
      IndexLocked(r);
      port = r->localPort.load();
      Info("NAT: config roam {} -> {} (guid={} port={}, no wire obs)", cur, key, guid, port);
      return;
    }
    if (!resolved.ok()) {
      Info("NAT: resolve {}: {}", endpoint, resolved.error().Message());
      return;
    }
    if (!guid.empty() && portHints_) portHints_->erase(guid);
    if (!sock) {
      Info("NAT: listen: {}", listenErr);
      return;
    }
    auto e = MakeEntry(sock, *resolved, now);
    e->registered = true;
    e->guid = guid;
    e->name = name;
    e->staticEndpoint = staticEndpoint;
    e->cloaked.store(cloaked);
    e->configKey = key;
    peers_[resolved->Pack()] = e;
    IndexLocked(e);
    attach = e;
    attachSock = std::move(sock);
    port = e->localPort.load();
    Debug("NAT: registered {} -> {}:{} (cloaked={} guid={})", key, "127.0.0.1", port, cloaked, guid);
  }();
  lock.unlock();
  if (sock) sock->Close();
  if (attach) AttachLoop(attach, attachSock);
  return port;
}

void Proxy::Reconcile(std::map<std::string, int> wanted) {
  std::unique_lock lock(peersMu_);
  for (const auto& [key, c] : absentCycles_) {
    if (wanted.count(key)) continue;
    if (c + 1 < kAbsentLimit) {
      wanted[key] = c + 1;
      Trace("reconcile: preserving {} (absent {}/{})", key, c + 1, kAbsentLimit);
      continue;
    }
    std::vector<EntryPtr> gone;
    if (auto a = UdpAddr::Parse(key))
      if (auto e = FindLocked(*a)) gone.push_back(e);
    // An entry registered under this key that roamed elsewhere goes with it: otherwise its
    // socket would outlive the peer's configuration.
    for (const auto& [k, e] : peers_)
      if (e->registered && e->configKey == key && std::find(gone.begin(), gone.end(), e) == gone.end())
        gone.push_back(e);
    for (const auto& e : gone) {
      RemovePeerLocked(e);
      Debug("reconcile: unregistered {} (absent {} cycles)", key, c + 1);
    }
  }
  absentCycles_ = std::move(wanted);
}

void Proxy::CorrelateAuto(const std::vector<PeerIdentity>& identities) {
  std::unique_lock lock(peersMu_);
  std::unordered_map<int, EntryPtr> autoByPort;
  for (const auto& [k, e] : peers_)
    if (!e->registered) autoByPort[e->localPort.load()] = e;
  if (autoByPort.empty()) return;
  for (const auto& id : identities) {
    if (id.wgLoopPort == 0 || id.guid.empty()) continue;
    auto it = autoByPort.find(id.wgLoopPort);
    if (it == autoByPort.end()) continue;
    EntryPtr a = it->second;
    if (a->registered || a->removed.load()) continue;
    EntryPtr r = RegisteredByGUIDLocked(id.guid);
    if (r && r->staticEndpoint) {
      Debug("correlate: roam {} from {} to {} suppressed (static endpoint)", id.guid, r->mapKey.String(),
            a->mapKey.String());
      continue;
    }
    AdoptLocked(a, r, id.guid, id.name, id.cloaked, std::nullopt, "correlate");
    correlatePromotions_.fetch_add(1);
  }
}

void Proxy::AdoptLocked(const EntryPtr& a, const EntryPtr& r, const std::string& guid, const std::string& name,
                        bool cloaked, std::optional<UdpAddr> observed, const std::string& reason) {
  std::string oldKey;
  TimePoint now = Now();
  if (r) {
    oldKey = r->mapKey.String();
    UnindexLocked(r);
    r->registered = false;
    ++autoEntries_;
    r->guid.clear();
    a->candidates = r->candidates;
    a->configKey = r->configKey;
    DropEntryLocked(r);
  }
  if (!a->registered) --autoEntries_;
  a->registered = true;
  a->guid = guid;
  if (!name.empty()) a->name = name;
  a->cloaked.store(cloaked);
  if (observed) a->SetObserved(*observed, now);
  a->Touch(now);
  IndexLocked(a);
  std::string newKey = a->mapKey.String();
  Info("NAT: {} adopt {} (guid={}, was {})", reason, newKey, guid, Quote(oldKey));
  NotifyRoam(guid, oldKey, newKey);
}

// ---------------------------------------------------------------- automatic entries

bool Proxy::AutoCreationAllowed(std::uint32_t ip, TimePoint now) {
  std::lock_guard lock(autoRateMu_);
  if (autoRate_.size() > 65536) autoRate_.clear();
  auto [it, fresh] = autoRate_.try_emplace(ip, AutoBucket{kAutoBurst, now});
  AutoBucket& b = it->second;
  if (!fresh) {
    double secs = std::chrono::duration<double>(now - b.at).count();
    if (secs > 0) b.tokens = std::min(kAutoBurst, b.tokens + secs * kAutoPerSecond);
    b.at = now;
  }
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

Proxy::EntryPtr Proxy::GetOrCreatePeer(const UdpAddr& src, TimePoint now) {
  const int maxPeers = maxPeers_.load();
  {
    std::shared_lock lock(peersMu_);
    if (auto e = FindLocked(src)) {
      e->SetObserved(src, now);
      e->Touch(now);
      return e;
    }
    if (maxPeers > 0 && static_cast<int>(peers_.size()) >= maxPeers && autoEntries_ == 0) {
      // Every datagram of a flood from new sources ends here: one line a second tells of it.
      auto last = lastLimitLine_.load(std::memory_order_relaxed);
      if (last == 0 || ToNs(now) - last >= std::chrono::nanoseconds(std::chrono::seconds(1)).count() ||
          ToNs(now) < last) {
        if (lastLimitLine_.compare_exchange_strong(last, ToNs(now)))
          Info("NAT: peer limit ({}), dropping {}", maxPeers, src.String());
      }
      return nullptr;
    }
  }
  // Creation attempts per source IP are limited, so one sender cannot churn sockets.
  if (!AutoCreationAllowed(src.ip, now)) {
    Debug("NAT: auto-entry rate limit for {}, dropping {}", src.IPString(), src.String());
    return nullptr;
  }
  auto s = ListenLoopback(0);
  if (!s.ok()) {
    Info("NAT: listen for {}: {}", src.String(), s.error().Message());
    return nullptr;
  }
  EntryPtr e;
  {
    std::unique_lock lock(peersMu_);
    if (auto ex = FindLocked(src)) {
      ex->SetObserved(src, now);
      lock.unlock();
      (*s)->Close();
      ex->Touch(now);
      return ex;
    }
    int sameIP = 0;
    for (const auto& [k, x] : peers_)
      if (!x->registered && x->Remote().ip == src.ip) ++sameIP;
    if (sameIP >= kAutoPerIP) {
      lock.unlock();
      (*s)->Close();
      Info("NAT: auto-entry ceiling ({}) for {} reached, dropping {}", kAutoPerIP, src.IPString(), src.String());
      return nullptr;
    }
    if (maxPeers > 0 && static_cast<int>(peers_.size()) >= maxPeers) {
      // Make room by the automatic entry that has been quiet longest; registered peers stay.
      EntryPtr oldest;
      for (const auto& [k, x] : peers_)
        if (!x->registered && (!oldest || x->lastSeen.load() < oldest->lastSeen.load())) oldest = x;
      if (!oldest) {
        lock.unlock();
        (*s)->Close();
        Info("NAT: peer limit ({}), dropping {}", maxPeers, src.String());
        return nullptr;
      }
      RemovePeerLocked(oldest);
      Debug("NAT: peer limit ({}), evicted {} for {}", maxPeers, oldest->mapKey.String(), src.String());
    }
    e = MakeEntry(*s, src, now);
    e->cloaked.store(true);
    e->SetObserved(src, now);
    peers_[src.Pack()] = e;
    ++autoEntries_;
  }
  AttachLoop(e, *s);
  Debug("NAT: new peer {} -> {}:{} (cloaked={})", src.String(), "127.0.0.1", e->localPort.load(), true);
  return e;
}

// ---------------------------------------------------------------- port hints

ProxyState Proxy::SaveState(const std::string& nodeID, bool selfCloak) const {
  std::shared_lock lock(peersMu_);
  ProxyState st;
  st.version = 1;
  st.nodeID = nodeID;
  st.selfCloak = selfCloak;
  for (const auto& [k, e] : peers_) {
    if (!e->registered || e->guid.empty()) continue;
    st.peers[e->mapKey.String()] = PeerEntry{e->cloaked.load(), e->localPort.load(), e->guid, e->name};
  }
  return st;
}

int Proxy::RestorePortHints(const ProxyState* state, const std::string& nodeID, bool selfCloak) {
  if (!state || state->version != 1) return 0;
  if (!nodeID.empty() && !state->nodeID.empty() && nodeID != state->nodeID) {
    Info("NAT: state nodeID mismatch ({} vs {}), discarding", state->nodeID, nodeID);
    return -1;
  }
  if (selfCloak != state->selfCloak) {
    Info("NAT: selfCloak changed ({} -> {}), discarding state", state->selfCloak, selfCloak);
    return -1;
  }
  std::unique_lock lock(peersMu_);
  if (!portHints_) portHints_.emplace();
  int n = 0;
  for (const auto& [k, pe] : state->peers) {
    if (pe.guid.empty() || pe.localPort == 0) continue;
    (*portHints_)[pe.guid] = pe.localPort;
    ++n;
  }
  Debug("NAT: loaded {} port hints", n);
  return n;
}

// ---------------------------------------------------------------- queries

std::map<int, std::string> Proxy::PeerEndpoints() const {
  std::shared_lock lock(peersMu_);
  std::map<int, std::string> out;
  for (const auto& [k, e] : peers_) out[e->localPort.load()] = e->mapKey.String();
  return out;
}

std::map<int, bool> Proxy::PeerCloaked() const {
  std::shared_lock lock(peersMu_);
  std::map<int, bool> out;
  for (const auto& [k, e] : peers_) out[e->localPort.load()] = e->cloaked.load();
  return out;
}

std::vector<PeerStatus> Proxy::PeerInfoMap() const {
  TimePoint now = Now();
  std::shared_lock lock(peersMu_);
  std::vector<PeerStatus> out;
  for (const auto& [k, e] : peers_) {
    PeerStatus s;
    s.localPort = e->localPort.load();
    s.endpoint = e->mapKey.String();
    s.guid = e->guid;
    s.name = e->name;
    s.cloaked = e->cloaked.load();
    s.registered = e->registered;
    s.lastSeen = DurationText(now - FromNs(e->lastSeen.load()));
    if (auto o = e->observed.load()) {
      s.observed = UdpAddr::Unpack(o).String();
      // A cleared observation time leaves the age unknown: shown as empty.
      if (auto at = e->observedAt.load(); at > 0) s.observedAge = DurationText(now - FromNs(at));
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string Proxy::GetEndpointByGUID(const std::string& guid) const {
  if (guid.empty()) return {};
  std::shared_lock lock(peersMu_);
  auto e = RegisteredByGUIDLocked(guid);
  return e ? e->mapKey.String() : std::string();
}

void Proxy::UpdatePeerCandidates(const std::string& guid, std::vector<std::string> candidates) {
  if (guid.empty()) return;
  std::unique_lock lock(peersMu_);
  if (auto e = RegisteredByGUIDLocked(guid)) e->candidates = std::move(candidates);
}

std::pair<std::string, std::vector<std::string>> Proxy::GetPeerCandidates(const std::string& guid) const {
  if (guid.empty()) return {};
  std::shared_lock lock(peersMu_);
  auto e = RegisteredByGUIDLocked(guid);
  if (!e) return {};
  return {e->mapKey.String(), e->candidates};
}

std::string Proxy::GetObservedEndpoint(const std::string& guid) const {
  if (guid.empty()) return {};
  TimePoint now = Now();
  std::shared_lock lock(peersMu_);
  auto e = RegisteredByGUIDLocked(guid);
  if (!e || !e->ObservedFresh(now)) return {};
  auto o = e->observed.load();
  return o ? UdpAddr::Unpack(o).String() : std::string();
}

void Proxy::ClearObservedEndpoint(const std::string& guid) {
  if (guid.empty()) return;
  std::shared_lock lock(peersMu_);
  if (auto e = RegisteredByGUIDLocked(guid)) e->observedAt.store(0);
}

bool Proxy::HasPeer(const std::string& key) const {
  auto a = UdpAddr::Parse(key);
  if (!a) return false;
  std::shared_lock lock(peersMu_);
  return FindLocked(*a) != nullptr;
}

void Proxy::UnregisterPeer(const std::string& key) {
  auto a = UdpAddr::Parse(key);
  if (!a) return;
  std::unique_lock lock(peersMu_);
  if (auto e = FindLocked(*a)) {
    RemovePeerLocked(e);
    Debug("NAT: unregistered {}", key);
  }
}

int Proxy::GetLocalPortByGUID(const std::string& guid) const {
  if (guid.empty()) return 0;
  std::shared_lock lock(peersMu_);
  auto e = RegisteredByGUIDLocked(guid);
  return e ? e->localPort.load() : 0;
}

int Proxy::GetLocalPortByRemoteEndpoint(const std::string& ip, int port) const {
  std::shared_lock lock(peersMu_);
  for (const auto& [k, e] : peers_) {
    UdpAddr r = e->Remote();
    if (r.port == port && r.IPString() == ip) return e->localPort.load();
  }
  return 0;
}

std::map<std::string, std::string> Proxy::GetDiscoveredEndpoints() const {
  std::shared_lock lock(peersMu_);
  std::map<std::string, std::string> out;
  for (const auto& [k, e] : peers_) {
    if (e->guid.empty()) continue;
    auto o = e->observed.load();
    out[e->guid] = o ? UdpAddr::Unpack(o).String() : e->mapKey.String();
  }
  return out;
}

}  // namespace lumarest::connproxy
