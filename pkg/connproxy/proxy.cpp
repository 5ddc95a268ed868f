#include <thread>

#include "intern/common/task.h"
#include "pkg/connproxy/proxy-internal.h"

namespace lumarest::connproxy {

using common::Error;
using common::TimePoint;

std::string DurationText(common::Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  auto h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

std::shared_ptr<ProbeChannel> NewProbeResultChannel(int peerCount) {
  return std::make_shared<ProbeChannel>(peerCount <= 50 ? 64 : peerCount <= 500 ? 512 : 2048);
}

Proxy::Proxy(Config config) : config_(std::move(config)) {
  clock_ = config_.clock ? config_.clock : common::RealClock();
}

common::Result<std::shared_ptr<Proxy>> Proxy::New(Config config) {
  if (!config.transform) return Error("proxy: a transform is required", common::ErrorKind::kInvalid);
  auto wg = platform::ResolveUdp4(fmt::format("127.0.0.1:{}", config.wgPort));
  if (!wg.ok()) return wg.error();
  auto poller = platform::UdpPoller::New();
  if (!poller.ok()) return poller.error().Wrap("proxy");
  std::shared_ptr<Proxy> p(new Proxy(std::move(config)));
  p->poller_ = std::move(*poller);
  p->wgAddr_.store(wg->Pack());
  p->probeGUID_ = p->config_.guid;
  if (!p->probeGUID_.empty()) {
    p->pendingProbes_.emplace();
    p->receivedPings_.emplace();
  }
  // One thread for every loopback socket, registered before Start or after.
  Proxy* raw = p.get();
  if (!p->tasks_.Start("connproxy loop", [raw](std::stop_token stop) {
        if (!common::RunGuarded("proxy loopback loop", [&] { raw->LoopbackLoop(stop); })) raw->MarkDead("loopback loop");
      }))
    return Error("proxy: cannot start the loopback loop");
  return p;
}

// A proxy that never started may still hold readers of registered peers: they end here too.
Proxy::~Proxy() { Halt(); }

bool Proxy::Tracing() const {
  return config_.logTrace && (!config_.traceOn || config_.traceOn());
}

bool Proxy::Debugging() const {
  return config_.logDebug && (!config_.debugOn || config_.debugOn());
}

void Proxy::LogRWErr(const std::string& line, const Error& err) const {
  if (err.Is(common::ErrorKind::kClosed)) {
    Trace("{}", line);
  } else {
    Info("{}", line);
  }
}

common::Result<std::shared_ptr<UdpSocket>> Proxy::ListenPublic(const std::string& address) {
  if (listenForTest_) return listenForTest_(address);
  platform::UdpOptions opt;
  opt.control = config_.control;
  opt.shareAddress = true;
  opt.recvBufferBytes = kPublicSocketBuffer;
  opt.sendBufferBytes = kPublicSocketBuffer;
  return UdpSocket::Listen(address, opt);
}

void Proxy::Spawn(std::function<void()> fn) {
  // Refused once Stop began: the proxy is going and its sockets with it. What a task holds (a
  // reader's socket) is gone when Stop's join returns, so a proxy started right after gets the
  // same loopback ports.
  (void)tasks_.Start("connproxy", [fn = std::move(fn)](std::stop_token) { fn(); });
}

common::Status Proxy::Start() {
  auto sock = ListenPublic(fmt::format(":{}", config_.listenPort));
  if (!sock.ok()) return sock.error();
  if (auto rb = (*sock)->RecvBufferSize(); rb.ok()) Info("UDP receive buffer: {}KB", *rb / 1024);
  conn_.store(*sock);
  Debug("listen {}, forward to local WG {}", (*sock)->ListenText(), UdpAddr::Unpack(wgAddr_.load()).String());
  started_.store(true);
  threads_.emplace_back([this] {
    if (!common::RunGuarded("proxy loop", [this] { Loop(); })) MarkDead("read loop");
  });
  Repeat([] { return common::Duration(std::chrono::seconds(60)); }, &Proxy::ReaperRound);
  Repeat([] { return common::Duration(std::chrono::seconds(120 + static_cast<int>(FastRandom() % 120))); },
         &Proxy::QuicInitialRound);
  if (!probeGUID_.empty()) Repeat([] { return common::Duration(std::chrono::seconds(30)); }, &Proxy::ProbeReaperRound);
  return {};
}

void Proxy::Repeat(std::function<common::Duration()> interval, void (Proxy::*round)()) {
  std::size_t slot;
  {
    std::lock_guard lock(timersMu_);
    slot = timers_.size();
    timers_.push_back(0);
  }
  // Each firing arms the next one; the pending timer is the only owner of the chain, so Stop's
  // cancel ends it.
  auto arm = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakArm = arm;
  std::weak_ptr<Proxy> weak = weak_from_this();
  *arm = [weak, weakArm, interval, round, slot] {
    auto self = weak.lock();
    auto again = weakArm.lock();
    if (!self || !again) return;
    std::lock_guard lock(self->timersMu_);
    if (self->stopped_.load()) return;
    self->timers_[slot] = self->clock_->AfterFunc(interval(), [weak, again, round] {
      {
        auto me = weak.lock();
        if (!me || me->stopped_.load()) return;
        if (!common::RunGuarded("proxy timer", [&] { ((*me).*round)(); })) {
          me->MarkDead("timer");
          return;  // a dead proxy's timers stop with it
        }
      }
      (*again)();
    });
  };
  (*arm)();
}

void Proxy::Stop() {
  if (started_.load()) Halt();
}

void Proxy::Halt() {
  if (stopped_.exchange(true)) return;
  quit_.request_stop();
  {
    std::lock_guard lock(timersMu_);
    for (auto id : timers_) clock_->Cancel(id);
  }
  if (auto c = conn_.load()) c->Close();
  {
    std::unique_lock lock(peersMu_);
    for (auto& [k, e] : peers_) {
      e->removed.store(true);
      RetireLoop(e->wgSock.load());
    }
    peers_.clear();
    autoEntries_ = 0;
    registeredByAddr_.clear();
    registeredByIP_.clear();
    candidateByAddr_.clear();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  tasks_.RequestStop();
  // A wake sent before the wait begins stays queued on the wake socket, so none is lost.
  poller_->Wake();
  tasks_.Join();
  // The loop thread is gone: what it still watched is let go here, so that the ports are free
  // when Stop returns.
  // The poller goes too: the sockets its last wait watched may still be held open by it. Nothing
  // reaches it after this (AttachLoop sees stopped_, RetireLoop finds no registration).
  std::vector<std::shared_ptr<LoopReg>> left;
  std::unique_ptr<platform::UdpPoller> poller;
  {
    std::lock_guard lock(loopRegsMu_);
    for (auto& [k, r] : loopRegs_) left.push_back(std::move(r));
    loopRegs_.clear();
    for (auto& r : loopRetired_) left.push_back(std::move(r));
    loopRetired_.clear();
    poller = std::move(poller_);
  }
  for (const auto& r : left) {
    if (poller) poller->Remove(r->sock);
    r->sock->Close();
  }
  poller.reset();
}

std::optional<UdpAddr> Proxy::Addr() const {
  auto c = conn_.load();
  if (!c) return std::nullopt;
  return c->LocalAddr();
}

void Proxy::MarkDead(const std::string& what) {
  if (dead_.exchange(true)) return;
  Info("Error: proxy {} ended by an exception; the proxy is dead until it is rebuilt", what);
}

bool Proxy::FromWireGuard(const UdpAddr& src, TimePoint now) {
  const std::uint64_t wg = wgAddr_.load();
  if (src.Pack() == wg) return true;
  if (!config_.wgListenPort || src.ip != UdpAddr::Loopback(0).ip) return false;
  // Anyone on this host can send from a loopback port: only WireGuard's own port is followed,
  // and it is asked at most every 200 ms.
  auto last = lastWGPortCheck_.load();
  if (last != 0 && ToNs(now) - last < std::chrono::nanoseconds(std::chrono::milliseconds(200)).count() &&
      ToNs(now) >= last)
    return false;
  if (!lastWGPortCheck_.compare_exchange_strong(last, ToNs(now))) return false;
  const int port = config_.wgListenPort();
  if (port != src.port) return false;
  std::uint64_t expected = wg;
  if (!wgAddr_.compare_exchange_strong(expected, src.Pack())) return expected == src.Pack();
  UdpAddr old = UdpAddr::Unpack(wg);
  Info("WG port drift: proxy targeted :{}, WG on :{} - updating", old.port, port);
  return true;
}

void Proxy::UpdateWGAddr(int port) { wgAddr_.store(UdpAddr::Loopback(static_cast<std::uint16_t>(port)).Pack()); }

common::Status Proxy::RebindPublicSocket() {
  auto old = conn_.load();
  if (!old) return Error("rebind: proxy not started");
  std::string text = old->LocalAddr().String();
  // The replacement is opened while the old socket still holds the port, so that a failure
  // leaves the proxy with the socket it had.
  auto fresh = ListenPublic(text);
  if (!fresh.ok()) return fresh.error().Wrap("rebind " + text);
  conn_.store(*fresh);
  old->Close();
  {
    std::unique_lock lock(loopMu_);
    loopCv_.wait_for(lock, std::chrono::seconds(2), [&] { return loopSock_ != old.get() || dead_.load(); });
  }
  Info("Proxy: rebind public socket {}", text);
  return {};
}

common::Result<int> Proxy::RebindPublicPort() {
  auto old = conn_.load();
  if (!old) return Error("re-port: proxy not started");
  std::shared_ptr<UdpSocket> fresh;
  for (int i = 0; i < 5 && !fresh; ++i) {
    auto s = ListenPublic(":0");
    if (!s.ok()) return s.error().Wrap("re-port");
    if ((*s)->LocalAddr().port > 49151) {
      fresh = *s;
    } else {
      (*s)->Close();
    }
  }
  if (!fresh) return Error(fmt::format("re-port: no port above {} in 5 tries", 49151));
  conn_.store(fresh);
  old->Close();
  {
    std::unique_lock lock(peersMu_);
    for (auto& [k, e] : peers_) e->NoteInbound();
  }
  int port = fresh->LocalAddr().port;
  Info("Proxy: re-port public socket {} -> :{}", old->LocalAddr().String(), port);
  return port;
}

// ---------------------------------------------------------------- read loop

void Proxy::Loop() {
  constexpr int kBatch = platform::kUdpMaxBatch;
  std::unique_ptr<std::uint8_t[]> storageBuf(new std::uint8_t[static_cast<std::size_t>(kBatch) * kMaxDatagram]);
  std::uint8_t* storage = storageBuf.get();
  platform::UdpMessage in[kBatch];
  std::shared_ptr<UdpSocket> sock;
  while (!quit_.stop_requested()) {
    auto cur = conn_.load();
    if (!cur) break;
    if (cur != sock) {
      sock = std::move(cur);
      std::lock_guard lock(loopMu_);
      loopSock_ = sock.get();
      loopCv_.notify_all();
    }
    for (int i = 0; i < kBatch; ++i)
      in[i] = platform::UdpMessage{storage + static_cast<std::size_t>(i) * kMaxDatagram, kMaxDatagram, 0, {}};
    auto got = sock->RecvBatch(in, kBatch);
    if (!got.ok()) {
      if (quit_.stop_requested()) break;
      LogRWErr("Error: read: " + got.error().Message(), got.error());
      // A closed socket that has not been replaced yet (failed rebind): wait for a new one
      // without spinning.
      if (got.error().Is(common::ErrorKind::kClosed) && conn_.load() == sock)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    Dispatch(in, *got);
  }
}

void Proxy::Dispatch(platform::UdpMessage* in, int n) {
  constexpr int kBatch = platform::kUdpMaxBatch;
  platform::UdpMessage out[kBatch];
  UdpAddr outSrc[kBatch];
  if (n > kBatch) n = kBatch;
  TimePoint now = Now();
  bool tracing = Tracing();
  UdpAddr wg = UdpAddr::Unpack(wgAddr_.load());
  EntryPtr queued;
  int nq = 0;
  auto flush = [&] {
    if (nq > 0 && queued) DeliverToWG(queued, out, nq, outSrc, now);
    nq = 0;
    queued.reset();
  };
  for (int i = 0; i < n; ++i) {
    std::span<std::uint8_t> d(in[i].data, in[i].len);
    const UdpAddr src = in[i].addr;
    if (d.size() < 4 || src.IsZero()) continue;
    EntryPtr e = LookupPeer(src, d, now);
    if (!e) {
      flush();
      HandleHubRemote(d, src, now, tracing);
      continue;
    }
    auto payload = InboundPacket(d, e, src, now, tracing);
    if (!payload) continue;
    if (queued && queued != e) flush();
    queued = e;
    out[nq] = platform::UdpMessage{payload->data(), payload->size(), payload->size(), wg};
    outSrc[nq] = src;
    ++nq;
  }
  flush();
}

void Proxy::DispatchForTest(std::span<std::uint8_t> datagram, const UdpAddr& src) {
  platform::UdpMessage m{datagram.data(), datagram.size(), datagram.size(), src};
  Dispatch(&m, 1);
}

void Proxy::DeliverToWG(const EntryPtr& e, platform::UdpMessage* msgs, int n, const UdpAddr* srcs,
                        TimePoint now, bool viaStream) {
  auto sock = e->wgSock.load();
  std::optional<common::Error> failed;
  int sent = 0;
  if (sock) {
    while (sent < n) {
      auto r = sock->SendBatch(msgs + sent, n - sent);
      if (!r.ok()) {
        failed = r.error();
        break;
      }
      sent += *r;
    }
  }
  if (sent < n) {
    // Built only on failure: the delivered batch allocates nothing.
    const common::Error err = failed ? *failed : common::Error("no loopback socket", common::ErrorKind::kClosed);
    LogRWErr(fmt::format("Error: write to WG for {}: {}", e->Remote().String(), err.Message()), err);
    RecoverZombiePeer(e, err);
    return;
  }
  bool proof = false;
  for (int i = 0; i < n; ++i) {
    if (msgs[i].len > 0 && msgs[i].data[0] == kWGInitiation) {
      e->NoteInit(now);
    } else {
      e->NoteInbound();
      proof = true;
    }
    if (!viaStream) NoteInboundInit(e, {msgs[i].data, msgs[i].len}, srcs[i], now);
  }
  const std::uint8_t flags = e->flags.load(std::memory_order_relaxed);
  if (flags & Entry::kHasStream) e->inViaStream.store(viaStream, std::memory_order_relaxed);
  // Initiations alone prove nothing: anyone can send one, and a peer that hears nothing from us
  // keeps sending them.
  if (!viaStream && proof && (flags & Entry::kWatched)) e->path.NoteProof();
}

void Proxy::NoteInboundInit(const EntryPtr& e, std::span<const std::uint8_t> payload, const UdpAddr& src,
                            TimePoint now) {
  if (e->Confirms(src) || !IsWireGuard(payload)) return;
  if (payload.size() >= 8 && payload[0] == kWGInitiation) {
    std::uint32_t idx;
    std::memcpy(&idx, payload.data() + 4, 4);
    std::lock_guard lock(e->initsMu);
    auto* slot = &e->inits[0];
    for (auto& p : e->inits) {
      if (p.at == 0 || (p.index == idx && p.from == src)) {
        slot = &p;
        break;
      }
      if (p.at < slot->at) slot = &p;
    }
    *slot = Entry::PendingInit{idx, src, ToNs(now)};
  }
  VerifyAddress(e, src, now);
}

Proxy::EntryPtr Proxy::CandidateLocked(std::uint64_t addr) const {
  auto it = candidateByAddr_.find(addr);
  if (it == candidateByAddr_.end()) return nullptr;
  const EntryPtr& e = it->second;
  if (e->removed.load() || !e->registered || e->candidate.load() != addr) return nullptr;
  return e;
}

Proxy::EntryPtr Proxy::LookupPeer(const UdpAddr& src, std::span<const std::uint8_t> d, TimePoint now) {
  EntryPtr cand;
  const std::uint64_t s = src.Pack();
  {
    std::shared_lock lock(peersMu_);
    auto byAddr = registeredByAddr_.find(s);
    EntryPtr e = byAddr != registeredByAddr_.end() ? byAddr->second : CandidateLocked(s);
    if (e) {
      std::string g = ExtractGUIDFromPacket(d);
      if (!g.empty() && g != e->guid) {
        Debug("NAT: identity mismatch at {}: pkt guid={}, entry guid={}", src.String(), g, e->guid);
        return nullptr;
      }
      // From its own key while it sends elsewhere (WireGuard proved that address): delivered, but
      // the observation stays until WireGuard answers a handshake from here.
      if (e->Confirms(src)) e->SetObserved(src, now);
      return e;
    }
    auto ip = registeredByIP_.find(src.ip);
    if (ip == registeredByIP_.end() || ip->second.empty()) return nullptr;
    std::string g = ExtractGUIDFromPacket(d);
    if (ip->second.size() == 1) {
      if (!g.empty() && g != ip->second.front()->guid) return nullptr;
      cand = ip->second.front();
    } else {
      if (g.empty()) return nullptr;
      for (const auto& c : ip->second) {
        if (c->guid == g) {
          cand = c;
          break;
        }
      }
      if (!cand) return nullptr;
    }
    if (cand->Confirms(src)) {
      cand->SetObserved(src, now);
      return cand;
    }
    if (cand->candidate.load(std::memory_order_relaxed) == s) return cand;
  }
  std::unique_lock lock(peersMu_);
  if (auto it = registeredByAddr_.find(s); it != registeredByAddr_.end()) return it->second;
  if (peers_.count(s)) return nullptr;
  if (cand->removed.load()) return nullptr;
  // A datagram alone does not move the entry: anyone can send one from any port of the peer's
  // IP. It reaches WireGuard through the entry (WireGuard authenticates it), and the entry
  // moves once WireGuard answers a handshake initiation from that address.
  SetCandidateLocked(cand, src);
  return cand;
}

std::optional<std::span<std::uint8_t>> Proxy::InboundPacket(std::span<std::uint8_t> d, const EntryPtr& e,
                                                            const UdpAddr& src, TimePoint now, bool tracing) {
  e->Touch(now);
  const UdpAddr a = e->Remote();
  if (!IsQUICLongHeader(d)) {
    if (!probeGUID_.empty() && IsProbe(d)) {
      HandleProbe(d, src, false);
      return std::nullopt;
    }
    if (IsQUICHeader(d)) {
      if (!probeGUID_.empty() && IsProbeBehindHeader(d)) {
        HandleProbe(d.subspan(kShortHeaderSize), src, false);
        return std::nullopt;
      }
      auto body = d.subspan(kShortHeaderSize);
      auto r = config_.transform->Unwrap(body.data(), body.size());
      if (!r.ok()) {
        Info("Error: unwrap from {}: {}", a.String(), r.error().Message());
        return std::nullopt;
      }
      if (tracing && *r > 0) Trace("<- {} ({} bytes, type {}) [NAT/quic]", a.String(), *r, body[0]);
      return body.first(*r);
    }
    if (IsWireGuard(d)) {
      if (tracing) Trace("<- {} ({} bytes, type {}) [NAT/plain]", a.String(), d.size(), d[0]);
      return d;
    }
    auto r = config_.transform->Unwrap(d.data(), d.size());
    if (!r.ok()) {
      Info("Error: unwrap from {}: {}", a.String(), r.error().Message());
      return std::nullopt;
    }
    if (tracing && *r > 0) Trace("<- {} ({} bytes, type {}) [NAT/unwrapped]", a.String(), *r, d[0]);
    return d.first(*r);
  }
  if (!IsValidQUICInitial(d)) return std::nullopt;
  if (!e->hasRemoteCID.load(std::memory_order_acquire)) {
    e->remoteCID.store(PackCID(InitialSourceCID(d)));
    e->hasRemoteCID.store(true, std::memory_order_release);
  }
  std::optional<Bytes> pong;
  if (!probeGUID_.empty()) {
    if (auto probe = ExtractProbeFromInitial(d)) pong = HandleProbe(*probe, src, true);
  }
  std::optional<std::span<std::uint8_t>> payload;
  if (auto data = ExtractWGDataFromInitial(d)) {
    auto r = config_.transform->Unwrap(data->data(), data->size());
    if (r.ok()) {
      payload = data->first(*r);
      Debug("<- {} (QUIC Initial + WG data {}B)", a.String(), *r);
    }
  }
  auto sock = conn_.load();
  if (sock) {
    std::uint8_t reply[kInitialSize];
    if (pong) {
      auto b = MakeQUICInitialWithProbe(*pong);
      (void)sock->SendTo(b.data(), b.size(), a);
      Debug("<- {} (QUIC Initial, probe pong)", a.String());
    } else if (QuicInitialAllowed(a)) {
      FillInitialFor(reply, e, true);
      (void)sock->SendTo(reply, kInitialSize, a);
      Debug("<- {} (QUIC Initial, replied)", a.String());
    } else {
      Debug("<- {} (QUIC Initial, rate-limited)", a.String());
    }
  }
  return payload;
}

void Proxy::HandleHubRemote(std::span<std::uint8_t> d, const UdpAddr& src, TimePoint now, bool tracing) {
  if (!IsQUICLongHeader(d)) {
    if (IsProbe(d)) {
      if (!probeGUID_.empty()) HandleProbe(d, src, false);
      if (!probeGUID_.empty()) return;
    }
    bool shortHeader = IsQUICHeader(d);
    if (shortHeader && IsProbeBehindHeader(d) && !probeGUID_.empty()) {
      HandleProbe(d.subspan(kShortHeaderSize), src, false);
      return;
    }
    EntryPtr e = GetOrCreatePeer(src, now);
    if (!e) return;
    auto sock = e->wgSock.load();
    UdpAddr wg = UdpAddr::Unpack(wgAddr_.load());
    std::span<std::uint8_t> payload;
    if (!shortHeader && IsWireGuard(d)) {
      if (e->cloaked.exchange(false)) Debug("NAT: {} auto-detect plain WG, cloaked=false", src.String());
      payload = d;
    } else {
      auto body = shortHeader ? d.subspan(kShortHeaderSize) : d;
      auto r = config_.transform->Unwrap(body.data(), body.size());
      if (!r.ok()) {
        Info("Error: unwrap from {}: {}", src.String(), r.error().Message());
        return;
      }
      payload = body.first(*r);
    }
    common::Status st = sock ? sock->SendTo(payload.data(), payload.size(), wg)
                             : common::Status(Error(std::string(platform::kClosedSocketText), common::ErrorKind::kClosed));
    if (!st.ok()) {
      LogRWErr(fmt::format("Error: write to WG for {}: {}", src.String(), st.Message()), st.error());
      RecoverZombiePeer(e, st.error());
      return;
    }
    if (!payload.empty() && payload[0] == kWGInitiation) {
      e->NoteInit(now);
    } else {
      e->NoteInbound();
    }
    if (tracing && !payload.empty() && !IsWireGuard(d))
      Trace("<- {} ({} bytes, type {}) [NAT/unwrapped]", src.String(), payload.size(), payload[0]);
    return;
  }
  if (!IsValidQUICInitial(d)) return;
  std::optional<Bytes> pong;
  if (!probeGUID_.empty()) {
    if (auto probe = ExtractProbeFromInitial(d)) pong = HandleProbe(*probe, src, true);
  }
  EntryPtr e = GetOrCreatePeer(src, now);
  if (e && !e->hasRemoteCID.load(std::memory_order_acquire)) {
    e->remoteCID.store(PackCID(InitialSourceCID(d)));
    e->hasRemoteCID.store(true, std::memory_order_release);
  }
  if (auto data = ExtractWGDataFromInitial(d); data && e) {
    auto r = config_.transform->Unwrap(data->data(), data->size());
    if (r.ok()) {
      if (auto sock = e->wgSock.load()) {
        if (sock->SendTo(data->data(), *r, UdpAddr::Unpack(wgAddr_.load())).ok()) {
          if (*r > 0 && (*data)[0] == kWGInitiation) {
            e->NoteInit(now);
          } else {
            e->NoteInbound();
          }
        }
      }
      Debug("<- {} (QUIC Initial + WG data {}B) [NAT]", src.String(), *r);
    }
  }
  auto sock = conn_.load();
  if (!sock) return;
  if (pong) {
    auto b = MakeQUICInitialWithProbe(*pong);
    (void)sock->SendTo(b.data(), b.size(), src);
    Debug("<- {} (QUIC Initial, probe pong) [NAT]", src.String());
  } else if (QuicInitialAllowed(src)) {
    std::uint8_t reply[kInitialSize];
    if (e) {
      FillInitialFor(reply, e, false);
    } else {
      FillQUICInitialWithGUID(reply, probeGUID_, {}, nullptr, nullptr);
    }
    (void)sock->SendTo(reply, kInitialSize, src);
    Debug("<- {} (QUIC Initial, replied) [NAT]", src.String());
  } else {
    Debug("<- {} (QUIC Initial, rate-limited) [NAT]", src.String());
  }
}

}  // namespace lumarest::connproxy
