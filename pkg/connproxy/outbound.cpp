#include <thread>

#include "pkg/connproxy/proxy-internal.h"

namespace lumarest::connproxy {

using common::TimePoint;

namespace {
// Equal to the public socket's batch, so that neither direction is the narrow one.
constexpr int kLoopBatch = platform::kUdpMaxBatch;
// Batches one ready socket may take before the other ready ones get their turn.
constexpr int kTurnsPerSocket = 4;
constexpr int kMaxReady = 128;
}  // namespace

// ---------------------------------------------------------------- loopback sockets

void Proxy::AttachLoop(const EntryPtr& e, const std::shared_ptr<UdpSocket>& sock) {
  auto reg = std::make_shared<LoopReg>();
  reg->entry = e;
  reg->sock = sock;
  // Added under the lock, so that a retirement that follows takes it off after the add.
  std::lock_guard lock(loopRegsMu_);
  if (stopped_.load() || sock->Closed()) return;
  auto st = poller_->Add(sock, reinterpret_cast<std::uintptr_t>(reg.get()));
  if (!st.ok()) {
    Info("NAT: loopback socket lo:{} not watched: {}", sock->LocalAddr().port, st.Message());
    return;
  }
  loopRegs_[sock.get()] = std::move(reg);
  Trace("peerReader: {} started (lo:{})", e->Remote().String(), sock->LocalAddr().port);
}

void Proxy::RetireLoop(const std::shared_ptr<UdpSocket>& sock) {
  if (!sock) return;
  {
    std::lock_guard lock(loopRegsMu_);
    if (auto it = loopRegs_.find(sock.get()); it != loopRegs_.end()) {
      it->second->gone.store(true, std::memory_order_relaxed);
      // Off the poller while the socket is still open: a closed descriptor may stay watched for
      // as long as anything else still holds the socket.
      poller_->Remove(sock);
      loopRetired_.push_back(std::move(it->second));
      loopRegs_.erase(it);
    }
  }
  sock->Close();
}

void Proxy::FreeRetiredLoops() {
  // Freed only here, after the wait whose reports may still have named them.
  std::vector<std::shared_ptr<LoopReg>> done;
  std::lock_guard lock(loopRegsMu_);
  done.swap(loopRetired_);
}

void Proxy::LoopbackLoop(std::stop_token stop) {
  // Halt wakes the wait after asking for the stop.
  constexpr std::size_t kSlot = kHeadroom + kMaxDatagram;
  // Left uninitialised: pages that small datagrams never reach are never touched.
  std::unique_ptr<std::uint8_t[]> storageBuf(new std::uint8_t[static_cast<std::size_t>(kLoopBatch) * kSlot]);
  std::unique_ptr<std::uint8_t[]> scratchBuf(new std::uint8_t[static_cast<std::size_t>(kLoopBatch) * kInitialSize]);
  std::uint8_t* storage = storageBuf.get();
  platform::UdpMessage in[kLoopBatch];
  std::uint64_t ready[kMaxReady];
  while (!stop.stop_requested()) {
    auto w = poller_->Wait(ready, kMaxReady, std::chrono::milliseconds(-1));
    if (!w.ok()) {
      Info("Error: loopback wait: {}", w.error().Message());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    for (int t = 0; t < *w; ++t) {
      auto* reg = reinterpret_cast<LoopReg*>(static_cast<std::uintptr_t>(ready[t]));
      for (int turn = 0; turn < kTurnsPerSocket && !reg->gone.load(std::memory_order_relaxed); ++turn) {
        for (int i = 0; i < kLoopBatch; ++i)
          in[i] = platform::UdpMessage{storage + static_cast<std::size_t>(i) * kSlot + kHeadroom, kMaxDatagram, 0, {}};
        auto got = reg->sock->TryRecvBatch(in, kLoopBatch);
        if (!got.ok()) {
          if (got.error().Is(common::ErrorKind::kClosed)) {
            if (!quit_.stop_requested())
              Debug("peerReader: {} exited: {}", reg->entry->Remote().String(), got.error().Message());
            RetireLoop(reg->sock);
          } else {
            // An error the socket reports once (an ICMP answer to an earlier send): the socket
            // stays on the loop.
            Debug("peerReader: {}: {}", reg->entry->Remote().String(), got.error().Message());
          }
          break;
        }
        if (*got == 0) break;
        RelayFromWG(reg->entry, in, *got, scratchBuf.get(), Now(), Tracing());
        if (*got < kLoopBatch) break;
      }
    }
    FreeRetiredLoops();
  }
  FreeRetiredLoops();
}

void Proxy::RelayFromWG(const EntryPtr& e, platform::UdpMessage* in, int n, std::uint8_t* scratch, TimePoint now,
                        bool tracing) {
  platform::UdpMessage out[kLoopBatch];
  UdpAddr promote[kLoopBatch];
  if (n > kLoopBatch) n = kLoopBatch;
  const std::uint8_t flags = e->flags.load(std::memory_order_relaxed);
  if (flags) {
    if (flags & Entry::kHasStream) {
      if (auto box = e->stream.load(); box && UseStream(*e, *box)) {
        StreamOut(e, *box->s, in, n, now);
        return;
      }
    }
    if (flags & Entry::kWatched) e->path.NoteSends(in, n, now);
  }
  auto pub = conn_.load();
  int nout = 0;
  for (int i = 0; i < n; ++i) {
    // Only WireGuard speaks to an entry's loopback socket; anything else is not relayed.
    if (!FromWireGuard(in[i].addr, now)) continue;
    std::size_t len = in[i].len;
    UdpAddr dest = e->OutboundAddr();
    promote[nout] = UdpAddr{};
    // WireGuard's answer to an initiation from an unproven address goes back to that address:
    // the initiator holds the peer's key (WireGuard answers no one else), so a response also
    // moves the entry there.
    if (len >= 12 && (in[i].data[0] == kWGResponse || in[i].data[0] == kWGCookie)) {
      std::uint32_t idx;
      std::memcpy(&idx, in[i].data + (in[i].data[0] == kWGResponse ? 8 : 4), 4);
      if (auto from = AnsweredInit(e, idx, in[i].data[0] == kWGResponse, now)) {
        dest = *from;
        if (in[i].data[0] == kWGResponse) promote[nout] = dest;
      }
    }
    bool cloaked = e->cloaked.load(std::memory_order_relaxed);
    std::uint8_t* scr = scratch + static_cast<std::size_t>(nout) * kInitialSize;
    auto frame = OutboundFrame(e, in[i].data - kHeadroom, len, kMaxDatagram, cloaked, scr, dest, now);
    if (frame.empty()) continue;
    out[nout] = platform::UdpMessage{const_cast<std::uint8_t*>(frame.data()), frame.size(), frame.size(), dest};
    if (tracing) Trace("-> {} ({} bytes) [NAT]", dest.String(), frame.size());
    ++nout;
  }
  if (nout == 0 || !pub) return;
  int sent = 0;
  while (sent < nout) {
    auto r = pub->SendBatch(out + sent, nout - sent);
    if (!r.ok()) {
      LogRWErr(fmt::format("Error: write to {}: {}", out[sent].addr.String(), r.error().Message()), r.error());
      ++sent;  // that datagram is lost; the rest still go
      continue;
    }
    sent += *r;
  }
  for (int i = 0; i < nout; ++i)
    if (!promote[i].IsZero()) PromoteVerified(e, promote[i]);
}

std::span<const std::uint8_t> Proxy::OutboundFrame(const EntryPtr& e, std::uint8_t* head, std::size_t n,
                                                   std::size_t cap, bool cloaked, std::uint8_t* scratch,
                                                   const UdpAddr& dest, TimePoint now) {
  std::uint8_t* w = head + kHeadroom;
  if (n < 4) return {};
  const std::uint8_t type = w[0];
  if (type == kWGInitiation) e->NoteInit(now);
  if (!cloaked) return {w, n};
  auto r = config_.transform->Wrap(w, n, cap);
  if (!r.ok()) {
    Info("Error: wrap for {}: {}", dest.String(), r.error().Message());
    return {};
  }
  std::size_t m = *r;
  ConnID dcid = UnpackCID(e->remoteCID.load());  // zero until learnt
  if (type == kWGInitiation || type == kWGResponse || type == kWGCookie) {
    std::shared_lock lock(peersMu_);
    FillQUICInitialWithWGData(scratch, {w, m}, probeGUID_, e->guid, &dcid, &e->localCID);
    return {scratch, kInitialSize};
  }
  // Data and keepalives: the short header goes into the headroom, so nothing is copied.
  FillQUICHeader(head, &dcid);
  return {head, kHeadroom + m};
}

// ---------------------------------------------------------------- moves

std::optional<UdpAddr> Proxy::AnsweredInit(const EntryPtr& e, std::uint32_t index, bool consume, TimePoint now) {
  std::lock_guard lock(e->initsMu);
  for (auto& p : e->inits) {
    if (p.at == 0 || p.index != index) continue;
    if (ToNs(now) - p.at > std::chrono::nanoseconds(kPendingInitLife).count()) {
      p = {};
      continue;
    }
    UdpAddr from = p.from;
    if (consume) p = {};
    return from;
  }
  return std::nullopt;
}

bool Proxy::MovePeerLocked(const EntryPtr& e, const UdpAddr& n, const std::string& reason, TimePoint now,
                           bool wgProven) {
  UdpAddr k = e->mapKey;
  if (auto other = FindLocked(n); other && other != e) {
    Debug("NAT: {} roam {} -> {} refused (tuple occupied by guid={})", reason, k.String(), n.String(), other->guid);
    return false;
  }
  if (e->staticEndpoint) {
    // The static flag comes first: nothing short of WireGuard's own proof turns the entry's
    // traffic elsewhere, and even then it keeps its key.
    if (wgProven) {
      e->SetObserved(n, now);
      e->Touch(now);
      if (e->candidate.load() == n.Pack()) ClearCandidateLocked(e);
    }
    if (n != k)
      Debug("NAT: {} roam {} -> {} suppressed (static endpoint, guid={})", reason, k.String(), n.String(), e->guid);
    return false;
  }
  e->SetObserved(n, now);
  e->Touch(now);
  if (e->candidate.load() == n.Pack()) ClearCandidateLocked(e);
  if (n == k) return false;
  if (e->registered) UnindexLocked(e);
  peers_.erase(k.Pack());
  e->remote.store(n.Pack());
  e->mapKey = n;
  peers_[n.Pack()] = e;
  if (e->registered) {
    IndexLocked(e);
    Info("NAT: {} roam {} -> {} (guid={})", reason, k.String(), n.String(), e->guid);
    NotifyRoam(e->guid, k.String(), n.String());
  } else {
    Debug("NAT: {} roam {} -> {} (auto entry)", reason, k.String(), n.String());
  }
  return true;
}

void Proxy::SetCandidateLocked(const EntryPtr& e, const UdpAddr& n) {
  ClearCandidateLocked(e);
  e->candidate.store(n.Pack());
  if (n.ip != e->Remote().ip) candidateByAddr_[n.Pack()] = e;
}

void Proxy::ClearCandidateLocked(const EntryPtr& e) {
  auto c = e->candidate.exchange(0);
  if (auto it = candidateByAddr_.find(c); c && it != candidateByAddr_.end() && it->second == e)
    candidateByAddr_.erase(it);
}

void Proxy::PromoteVerified(const EntryPtr& e, const UdpAddr& n) {
  std::unique_lock lock(peersMu_);
  if (e->removed.load() || FindLocked(e->mapKey) != e || e->Confirms(n)) return;
  MovePeerLocked(e, n, "address", Now(), true);
}

void Proxy::VerifyAddress(const EntryPtr& e, const UdpAddr& n, TimePoint now) {
  if (probeGUID_.empty()) return;
  auto last = e->lastVerify.load();
  if (last != 0 && ToNs(now) - last < std::chrono::nanoseconds(kVerifyInterval).count()) return;
  {
    // Per source as well, so that the entries of many peers cannot be used to aim checks at one
    // host.
    std::lock_guard lock(verifyMu_);
    if (verifyBySource_.size() > 4096) verifyBySource_.clear();
    auto [it, fresh] = verifyBySource_.try_emplace(n.ip, now);
    if (!fresh) {
      if (now - it->second < kVerifyPerSource) return;
      it->second = now;
    }
  }
  if (!e->lastVerify.compare_exchange_strong(last, ToNs(now))) return;
  std::string receiver;
  {
    std::shared_lock lock(peersMu_);
    receiver = e->guid;
  }
  auto sock = conn_.load();
  if (!sock) return;
  (void)SendProbeOn(sock, n, e->cloaked.load(), GenerateNonce(), receiver, true);
}

void Proxy::UpdatePeerEndpointByGUID(const std::string& guid, const UdpAddr& n) {
  if (guid.empty()) return;
  TimePoint now = Now();
  std::unique_lock lock(peersMu_);
  if (EntryPtr x = FindLocked(n)) {
    if (x->registered && x->guid == guid) {
      if (x->Confirms(n)) x->SetObserved(n, now);
      x->Touch(now);
    } else if (!x->registered) {
      // WireGuard's own roaming decides an automatic entry's adoption (CorrelateAuto).
      Debug("NAT: probe from {} names guid={}, not adopted (no handshake proof)", n.String(), guid);
    }
    return;
  }
  EntryPtr r = RegisteredByGUIDLocked(guid);
  if (!r) return;
  if (r->Confirms(n)) {
    r->SetObserved(n, now);
    r->Touch(now);
    return;
  }
  if (r->candidate.load() != n.Pack()) SetCandidateLocked(r, n);
}

int Proxy::RoamPeer(const std::string& guid, const std::string& address) {
  if (guid.empty()) return 0;
  auto n = platform::ResolveUdp4(address);
  std::unique_lock lock(peersMu_);
  EntryPtr r = RegisteredByGUIDLocked(guid);
  if (!r) return 0;
  if (n.ok()) MovePeerLocked(r, *n, "tester", Now(), false);
  return r->localPort.load();
}

std::pair<int, TimePoint> Proxy::HandshakeStall(const std::string& guid) const {
  std::shared_lock lock(peersMu_);
  EntryPtr e = FirstRegisteredByGUIDLocked(guid);
  if (!e) return {0, TimePoint{}};
  int n = e->initsSinceIn.load();
  if (n == 0) return {0, TimePoint{}};
  return {n, FromNs(e->stallSince.load())};
}

void Proxy::NoteInboundByGUID(const std::string& guid) {
  if (guid.empty()) return;
  std::shared_lock lock(peersMu_);
  if (EntryPtr e = FirstRegisteredByGUIDLocked(guid)) {
    e->NoteInbound();
    e->path.NotePong(Now());
  }
}

// ---------------------------------------------------------------- reaper

void Proxy::ReaperRound() {
  TimePoint now = Now();
  {
    std::unique_lock lock(peersMu_);
    std::vector<EntryPtr> expired;
    for (const auto& [k, e] : peers_)
      if (!e->registered && now - FromNs(e->lastSeen.load()) > kAutoIdle) expired.push_back(e);
    for (const auto& e : expired) {
      RemovePeerLocked(e);
      Debug("NAT: expired {}", e->mapKey.String());
    }
  }
  {
    std::lock_guard lock(quicInitMu_);
    for (auto it = quicInitLast_.begin(); it != quicInitLast_.end();)
      it = now - it->second > std::chrono::seconds(3) ? quicInitLast_.erase(it) : std::next(it);
  }
  {
    std::lock_guard lock(autoRateMu_);
    for (auto it = autoRate_.begin(); it != autoRate_.end();) {
      double secs = std::chrono::duration<double>(now - it->second.at).count();
      it = it->second.tokens + secs * kAutoPerSecond >= kAutoBurst ? autoRate_.erase(it) : std::next(it);
    }
  }
  reaperRounds_.fetch_add(1);
}

// ---------------------------------------------------------------- Initial look-alikes

bool Proxy::QuicInitialAllowed(const UdpAddr& addr) {
  TimePoint now = Now();
  std::lock_guard lock(quicInitMu_);
  auto [it, fresh] = quicInitLast_.try_emplace(addr.Pack(), now);
  if (fresh) return true;
  if (now - it->second < std::chrono::seconds(3)) return false;
  it->second = now;
  return true;
}

void Proxy::FillInitialFor(std::uint8_t* out, const EntryPtr& e, bool withReceiver) const {
  ConnID dcid = UnpackCID(e->remoteCID.load());
  if (!withReceiver) {
    FillQUICInitialWithGUID(out, probeGUID_, {}, &dcid, &e->localCID);
    return;
  }
  std::shared_lock lock(peersMu_);
  FillQUICInitialWithGUID(out, probeGUID_, e->registered ? e->guid : std::string(), &dcid, &e->localCID);
}

void Proxy::QuicInitialRound() {
  {
    auto sock = conn_.load();
    std::vector<std::string> names;
    if (sock) {
      std::uint8_t buf[kInitialSize];
      std::shared_lock lock(peersMu_);
      for (const auto& [k, e] : peers_) {
        if (!e->cloaked.load() || e->Remote().IsZero()) continue;
        ConnID dcid = UnpackCID(e->remoteCID.load());
        FillQUICInitialWithGUID(buf, probeGUID_, e->registered ? e->guid : std::string(), &dcid, &e->localCID);
        if (sock->SendTo(buf, kInitialSize, e->Remote()).ok()) names.push_back(e->name);
      }
    }
    if (!names.empty()) {
      std::string list = "[";
      for (std::size_t i = 0; i < names.size(); ++i) list += (i ? " " : "") + names[i];
      Debug("Proxy: periodic QUIC Initial to {} peers: {}]", names.size(), list);
    }
    tickerRounds_.fetch_add(1);
  }
}

bool Proxy::SendQUICInitialTo(const std::string& guid) {
  auto sock = conn_.load();
  if (!sock) return false;
  std::uint8_t buf[kInitialSize];
  UdpAddr to;
  {
    std::shared_lock lock(peersMu_);
    EntryPtr found;
    for (const auto& [k, e] : peers_) {
      if (e->guid == guid && !e->Remote().IsZero()) {
        found = e;
        break;
      }
    }
    if (!found) return false;
    ConnID dcid = UnpackCID(found->remoteCID.load());
    FillQUICInitialWithGUID(buf, probeGUID_, guid, &dcid, &found->localCID);
    to = found->Remote();
  }
  return sock->SendTo(buf, kInitialSize, to).ok();
}

}  // namespace lumarest::connproxy
