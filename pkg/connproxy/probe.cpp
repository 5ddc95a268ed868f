#include <algorithm>

#include "pkg/connproxy/probe-waiters.h"
#include "pkg/connproxy/proxy-internal.h"

namespace lumarest::connproxy {

using common::TimePoint;

namespace {

// Received pings are kept only to match their okay; a flood must not grow the table without end.
constexpr std::size_t kMaxReceivedPings = 8192;
constexpr std::size_t kMaxPendingProbes = 8192;

std::size_t HashNonce(const Nonce& n) {
  std::uint64_t a, b;
  std::memcpy(&a, n.data(), 8);
  std::memcpy(&b, n.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

std::string RTTText(common::Duration d) {
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

std::size_t Proxy::NonceHash::operator()(const Nonce& n) const { return HashNonce(n); }

void Proxy::SetProbeCallback(std::shared_ptr<ProbeChannel> ch) {
  std::lock_guard lock(probeMu_);
  probeCallback_ = std::move(ch);
}

std::size_t Proxy::PendingProbesForTest() const {
  std::lock_guard lock(probeMu_);
  return pendingProbes_ ? pendingProbes_->size() : 0;
}

bool Proxy::CloakForAddress(const std::string& address, const UdpAddr& addr, const std::string& guid,
                            std::string& receiverGUID) const {
  std::shared_lock lock(peersMu_);
  EntryPtr e = guid.empty() ? nullptr : RegisteredByGUIDLocked(guid);
  if (!e) e = FindLocked(addr);
  if (!e) {
    // A candidate or observed address of a known peer: its traffic must look like the rest of
    // that peer's traffic.
    for (const auto& [k, x] : peers_) {
      if (x->observed.load() == addr.Pack() ||
          std::find(x->candidates.begin(), x->candidates.end(), address) != x->candidates.end()) {
        e = x;
        break;
      }
    }
  }
  if (!e) return false;
  receiverGUID = e->guid;
  return e->cloaked.load();
}

common::Status Proxy::SendProbe(const std::string& address, const Nonce& nonce, const std::string& guid) {
  auto addr = platform::ResolveUdp4(address);
  if (!addr.ok()) return addr.error();
  std::string receiver;
  bool cloaked = CloakForAddress(address, *addr, guid, receiver);
  auto sock = conn_.load();
  if (!sock) return common::Error("probe to " + address + ": proxy not started");
  return SendProbeOn(sock, *addr, cloaked, nonce, receiver, false);
}

common::Status Proxy::SendProbeOn(const std::shared_ptr<UdpSocket>& sock, const UdpAddr& addr, bool cloaked,
                                  const Nonce& nonce, const std::string& receiverGUID, bool internal) {
  TimePoint now = Now();
  {
    std::lock_guard lock(probeMu_);
    if (pendingProbes_ && pendingProbes_->size() < kMaxPendingProbes)
      (*pendingProbes_)[nonce] = PendingProbe{addr, now, internal};
  }
  Bytes ping = MakeProbePacket(kProbePing, probeGUID_, nonce);
  auto bytes = std::make_shared<Bytes>(cloaked ? MakeQUICInitialWithProbe(ping) : MakeRawProbe(ping, receiverGUID));
  const char* kind = cloaked ? "probe-in-Initial" : "probe-raw";
  auto st = sock->SendTo(bytes->data(), bytes->size(), addr);
  if (!st.ok()) return st.error().Wrap("probe to " + addr.String());
  if (Tracing()) Trace("-> {} ({} {}B, nonce={})", addr.String(), kind, bytes->size(), HexPrefix(nonce));
  // Our own checks of unproven addresses go out once: a stranger's traffic must not make us send
  // three datagrams for one.
  if (internal) return {};
  // Two resends, 1 s apart, while the ping is unanswered.
  std::weak_ptr<Proxy> weak = weak_from_this();
  auto resend = std::make_shared<std::function<void(int)>>();
  std::weak_ptr<std::function<void(int)>> weakResend = resend;
  *resend = [weak, weakResend, sock, addr, nonce, bytes](int round) {
    auto self = weak.lock();
    if (!self || self->quit_.stop_requested()) return;
    {
      std::lock_guard lock(self->probeMu_);
      if (!self->pendingProbes_ || !self->pendingProbes_->count(nonce)) return;
    }
    (void)sock->SendTo(bytes->data(), bytes->size(), addr);
    if (round < 2) {
      if (auto next = weakResend.lock()) {
        self->clock_->AfterFunc(std::chrono::seconds(1), [next, round] { (*next)(round + 1); });
      }
    }
  };
  clock_->AfterFunc(std::chrono::seconds(1), [resend] { (*resend)(1); });
  return {};
}

std::optional<ConnID> Proxy::PeerRemoteCID(const UdpAddr& addr) const {
  std::shared_lock lock(peersMu_);
  auto it = registeredByAddr_.find(addr.Pack());
  if (it == registeredByAddr_.end() || !it->second->hasRemoteCID.load()) return std::nullopt;
  return UnpackCID(it->second->remoteCID.load());
}

void Proxy::SendShortHeaderProbe(std::uint8_t type, const Nonce& nonce, const UdpAddr& to) {
  std::uint8_t buf[kShortHeaderSize + kProbeSize];
  auto cid = PeerRemoteCID(to);
  FillQUICHeader(buf, cid ? &*cid : nullptr);
  FillProbePacket(buf + kShortHeaderSize, type, probeGUID_, nonce);
  if (auto sock = conn_.load()) (void)sock->SendTo(buf, sizeof buf, to);
}

void Proxy::DeliverProbeResult(ProbeResult r) {
  std::shared_ptr<ProbeChannel> ch;
  {
    std::lock_guard lock(probeMu_);
    ch = probeCallback_;
  }
  if (!ch) return;
  if (!ch->TrySend(std::move(r))) Info("Warning: probe result dropped (channel full)");
}

std::optional<Bytes> Proxy::HandleProbe(std::span<const std::uint8_t> pkt, const UdpAddr& from, bool deferred) {
  if (pkt.size() < kProbeSize || probeGUID_.empty()) return std::nullopt;
  const std::uint8_t type = pkt[1];
  const Nonce nonce = ParseProbeNonce(pkt);
  const std::string guid = ParseProbeGUID(pkt);
  TimePoint now = Now();
  switch (type) {
    case kProbePing: {
      {
        std::lock_guard lock(probeMu_);
        if (receivedPings_ && receivedPings_->size() < kMaxReceivedPings)
          (*receivedPings_)[nonce] = ReceivedPing{from, guid, now};
      }
      if (!guid.empty()) UpdatePeerEndpointByGUID(guid, from);
      if (deferred) {
        if (Tracing())
          Trace("<- {} (probe ping, nonce={}, guid={}) -> pong [deferred to Initial]", from.String(), HexPrefix(nonce), guid);
        return MakeProbePacket(kProbePong, probeGUID_, nonce);
      }
      SendShortHeaderProbe(kProbePong, nonce, from);
      if (Tracing()) Trace("<- {} (probe ping, nonce={}, guid={}) -> pong", from.String(), HexPrefix(nonce), guid);
      return std::nullopt;
    }
    case kProbePong: {
      PendingProbe p;
      {
        std::lock_guard lock(probeMu_);
        auto it = pendingProbes_->find(nonce);
        if (it == pendingProbes_->end()) {
          if (Tracing()) Trace("<- {} (probe pong, no matching nonce)", from.String());
          return std::nullopt;
        }
        p = it->second;
        pendingProbes_->erase(it);
      }
      if (!guid.empty()) {
        // A pong proves only that someone there knows the GUID and our nonce; WireGuard's
        // handshake proves the peer.
        UpdatePeerEndpointByGUID(guid, from);
        NoteInboundByGUID(guid);
      }
      SendShortHeaderProbe(kProbeOkay, nonce, from);
      common::Duration rtt = now - p.created;
      if (!p.internal) DeliverProbeResult(ProbeResult{from.String(), nonce, guid, rtt, true, true});
      if (Tracing())
        Trace("<- {} (probe pong, nonce={}, guid={}, rtt={}) -> okay", from.String(), HexPrefix(nonce), guid, RTTText(rtt));
      return std::nullopt;
    }
    case kProbeOkay: {
      {
        std::lock_guard lock(probeMu_);
        auto it = receivedPings_->find(nonce);
        if (it == receivedPings_->end()) {
          if (Tracing()) Trace("<- {} (probe okay, no matching nonce)", from.String());
          return std::nullopt;
        }
        receivedPings_->erase(it);
      }
      DeliverProbeResult(ProbeResult{from.String(), nonce, guid, common::Duration(0), true, false});
      if (Tracing()) Trace("<- {} (probe okay, nonce={}, guid={})", from.String(), HexPrefix(nonce), guid);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

void Proxy::ProbeReaperRound() {
  {
    TimePoint now = Now();
    std::lock_guard lock(probeMu_);
    for (auto it = pendingProbes_->begin(); it != pendingProbes_->end();)
      it = now - it->second.created > std::chrono::seconds(5) ? pendingProbes_->erase(it) : std::next(it);
    for (auto it = receivedPings_->begin(); it != receivedPings_->end();)
      it = now - it->second.created > std::chrono::seconds(5) ? receivedPings_->erase(it) : std::next(it);
  }
}

// ---------------------------------------------------------------- waiters

std::size_t ProbeWaiters::Hash::operator()(const Nonce& n) const { return HashNonce(n); }

std::shared_ptr<ProbeWaiters> ProbeWaiters::New(std::function<void(const ProbeResult&)> unmatched,
                                                std::shared_ptr<common::Clock> clock) {
  std::shared_ptr<ProbeWaiters> w(new ProbeWaiters());
  w->unmatched_ = std::move(unmatched);
  w->clock_ = clock ? std::move(clock) : common::RealClock();
  return w;
}

void ProbeWaiters::Run(ProbeChannel& results, std::stop_token stop) {
  for (;;) {
    auto r = results.Receive(stop);
    if (!r) return;
    std::shared_ptr<common::Channel<ProbeResult>> ch;
    {
      std::lock_guard lock(mu_);
      auto it = waiters_.find(r->nonce);
      if (it != waiters_.end()) {
        ch = it->second;
        waiters_.erase(it);
      }
    }
    if (ch) {
      ch->TrySend(std::move(*r));
    } else if (unmatched_) {
      unmatched_(*r);
    }
  }
}

std::shared_ptr<ProbeWaiters::Waiter> ProbeWaiters::Register(const Nonce& nonce) {
  std::shared_ptr<Waiter> w(new Waiter(shared_from_this(), nonce));
  std::lock_guard lock(mu_);
  if (stopped_)
    w->ch_->Close();
  else
    waiters_[nonce] = w->ch_;
  return w;
}

// Closing a channel wakes its waiter with no result; nothing is waited on a stop token (whose
// callbacks can hang on Windows).
void ProbeWaiters::Stop() {
  std::unordered_map<Nonce, std::shared_ptr<common::Channel<ProbeResult>>, Hash> waiting;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    waiting.swap(waiters_);
  }
  for (auto& [nonce, ch] : waiting) ch->Close();
}

bool ProbeWaiters::Remove(const Nonce& nonce, const std::shared_ptr<common::Channel<ProbeResult>>& ch) {
  std::lock_guard lock(mu_);
  auto it = waiters_.find(nonce);
  if (it == waiters_.end() || it->second != ch) return false;
  waiters_.erase(it);
  return true;
}

std::pair<ProbeResult, bool> ProbeWaiters::Waiter::Wait(common::Duration timeout) {
  auto& clock = *w_->clock_;
  if (auto r = ch_->ReceiveUntil(clock, clock.Now() + timeout)) return {std::move(*r), true};
  if (w_->Remove(nonce_, ch_)) return {ProbeResult{}, false};
  // The dispatcher took the result just as the time ran out: it is on its way into the channel.
  if (auto r = ch_->ReceiveUntil(*common::RealClock(), common::RealClock()->Now() + std::chrono::seconds(1)))
    return {std::move(*r), true};
  return {ProbeResult{}, false};
}

void ProbeWaiters::Waiter::Cancel() { w_->Remove(nonce_, ch_); }

}  // namespace lumarest::connproxy
