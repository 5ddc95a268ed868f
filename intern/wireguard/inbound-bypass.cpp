#include "intern/wireguard/inbound-bypass.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace lumarest::wireguard {

namespace {

std::string Dotted(const std::array<std::uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

// Sources that are never routed: no host could answer from them, or they are this host's own.
bool Routable(const std::array<std::uint8_t, 4>& a) {
  if (a[0] == 0 || a[0] == 127 || a[0] >= 224) return false;  // this network, loopback, multicast, reserved
  if (a[0] == 169 && a[1] == 254) return false;                // link-local
  return true;
}

}  // namespace

std::optional<InboundSegment> ParseInboundSegment(const std::uint8_t* data, std::size_t len) {
  if (!data || len < 20) return std::nullopt;
  if ((data[0] >> 4) != 4) return std::nullopt;
  const std::size_t ihl = std::size_t(data[0] & 0x0f) * 4;
  const std::size_t total = std::size_t(data[2]) << 8 | data[3];
  if (ihl < 20 || total < ihl || total > len) return std::nullopt;
  if (data[9] != 6) return std::nullopt;
  // A later fragment carries no TCP header; a first one may be cut short.
  const unsigned frag = (unsigned(data[6]) << 8 | data[7]) & 0x3fff;
  if (frag != 0) return std::nullopt;
  if (total < ihl + 20) return std::nullopt;
  const std::uint8_t* tcp = data + ihl;
  InboundSegment s;
  for (int i = 0; i < 4; ++i) s.src[i] = data[12 + i];
  for (int i = 0; i < 4; ++i) s.dst[i] = data[16 + i];
  s.srcPort = static_cast<std::uint16_t>(tcp[0] << 8 | tcp[1]);
  s.dstPort = static_cast<std::uint16_t>(tcp[2] << 8 | tcp[3]);
  const auto word = [&](int at) {
    return std::uint32_t(tcp[at]) << 24 | std::uint32_t(tcp[at + 1]) << 16 | std::uint32_t(tcp[at + 2]) << 8 | tcp[at + 3];
  };
  s.seq = word(4);
  s.ackNum = word(8);
  const std::uint8_t flags = tcp[13];
  s.syn = flags & 0x02;
  s.ack = flags & 0x10;
  s.rst = flags & 0x04;
  return s;
}

InboundBypass::InboundBypass(InboundPolicy policy, std::shared_ptr<common::Clock> clock,
                             std::function<void(const std::string&)> route,
                             std::function<void(const std::string&)> unroute)
    : policy_(std::move(policy)),
      clock_(clock ? std::move(clock) : common::RealClock()),
      route_(std::move(route)),
      unroute_(std::move(unroute)) {
  tokens_ = policy_.burst;
}

InboundBypass::~InboundBypass() {
  Stop();
  RemoveAll();
}

void InboundBypass::OnSegment(const InboundSegment& seg) {
  // Only what the decision can use: connection attempts, this host's answers and the handshake's completion.
  if (seg.outbound ? (!seg.syn || !seg.ack || seg.rst || !Routable(seg.dst))
                   : (seg.rst || !(seg.syn || seg.ack) || !Routable(seg.src)))
    return;
  std::lock_guard lock(queueMu_);
  if (queue_.size() >= policy_.maxQueued) return;
  queue_.push_back(seg);
}

bool InboundBypass::TakeToken(common::TimePoint now) {
  if (!started_) {
    lastRefill_ = now;
    started_ = true;
  }
  if (policy_.refill.count() > 0 && now > lastRefill_) {
    double gained = double((now - lastRefill_).count()) / double(policy_.refill.count());
    tokens_ = std::min<double>(policy_.burst, tokens_ + gained);
    lastRefill_ = now;
  }
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void InboundBypass::Handle(const InboundSegment& seg, common::TimePoint now) {
  if (seg.outbound) {
    std::lock_guard lock(entriesMu_);
    auto it = entries_.find(Dotted(seg.dst));
    if (it == entries_.end() || it->second.state != State::kPending || seg.srcPort != it->second.port) return;
    Entry& e = it->second;
    e.synAckSeq[e.synAcks++ % e.synAckSeq.size()] = seg.seq;
    return;
  }
  const std::string src = Dotted(seg.src);
  bool routeIt = false;
  {
    std::lock_guard lock(entriesMu_);
    auto it = entries_.find(src);
    if (it != entries_.end()) {
      Entry& e = it->second;
      if (seg.syn && !seg.ack) {
        if (e.state == State::kPending) return;  // a retransmission earns nothing more
        e.expires = now + policy_.establishedTtl;
      } else if (seg.ack && !seg.syn && seg.dstPort == e.port) {
        if (e.state == State::kPending) {
          // Only the host that received the SYN-ACK knows what to acknowledge.
          const auto n = std::min(e.synAcks, e.synAckSeq.size());
          if (std::none_of(e.synAckSeq.begin(), e.synAckSeq.begin() + n,
                           [&](std::uint32_t isn) { return seg.ackNum == std::uint32_t(isn + 1); }))
            return;
          e.state = State::kEstablished;
        }
        e.expires = now + policy_.establishedTtl;
      }
      return;
    }
    if (!seg.syn || seg.ack) return;  // only an attempt opens an entry
    if (!policy_.allowedPorts.count(seg.dstPort)) return;
    if (entries_.size() >= policy_.maxEntries) return;
  }
  if (!policy_.listening || !policy_.listening(seg.dstPort)) return;
  {
    std::lock_guard lock(entriesMu_);
    if (entries_.size() >= policy_.maxEntries || entries_.count(src) || !TakeToken(now)) return;
    entries_[src] = Entry{State::kPending, seg.dstPort, now + policy_.pendingTtl};
    routeIt = true;
  }
  if (routeIt && route_) route_(src);
}

void InboundBypass::RunOnce() {
  std::lock_guard run(runMu_);
  std::deque<InboundSegment> batch;
  {
    std::lock_guard lock(queueMu_);
    batch.swap(queue_);
  }
  const auto now = clock_->Now();
  for (const auto& seg : batch) Handle(seg, now);
  std::vector<std::string> expired;
  {
    std::lock_guard lock(entriesMu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.expires <= now) {
        expired.push_back(it->first);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& e : expired)
    if (unroute_) unroute_(e);
}

void InboundBypass::RemoveAll() {
  std::vector<std::string> all;
  {
    std::lock_guard lock(entriesMu_);
    for (const auto& [a, e] : entries_) all.push_back(a);
    entries_.clear();
  }
  for (const auto& a : all)
    if (unroute_) unroute_(a);
}

void InboundBypass::Start() {
  std::lock_guard lock(workerMu_);
  if (worker_.joinable()) return;
  worker_ = std::jthread([this](std::stop_token stop) {
    while (clock_->SleepFor(policy_.tick, stop)) RunOnce();
  });
}

void InboundBypass::Stop() {
  std::jthread w;
  {
    std::lock_guard lock(workerMu_);
    w = std::move(worker_);
  }
  if (w.joinable()) {
    w.request_stop();
    w.join();
  }
}

std::map<std::string, InboundBypass::State> InboundBypass::Entries() const {
  std::lock_guard lock(entriesMu_);
  std::map<std::string, State> out;
  for (const auto& [a, e] : entries_) out[a] = e.state;
  return out;
}

}  // namespace lumarest::wireguard
