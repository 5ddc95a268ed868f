#include "cmd/lumarest/daemon/datapath/tunnel-id-check.h"

#include <fmt/format.h>

#include <algorithm>

#include "cmd/lumarest/daemon/core/duration-text.h"
#include "cmd/lumarest/daemon/datapath/tunnel-id.h"

namespace lumarest::daemon::datapath {

using connproxy::kProbeSize;
using connproxy::Nonce;
using platform::UdpAddr;
using platform::UdpSocket;
using Steady = std::chrono::steady_clock;

std::size_t PongMatcher::NonceHash::operator()(const Nonce& n) const {
  std::size_t h = 1469598103934665603ull;
  for (auto b : n) h = (h ^ b) * 1099511628211ull;
  return h;
}

void PongMatcher::Expect(std::size_t index, const UdpAddr& to, const Nonce& nonce, std::string guid) {
  if (byNonce_.insert_or_assign(nonce, Entry{index, to, std::move(guid)}).second) ++open_;
}

std::optional<PongMatcher::Pong> PongMatcher::Match(std::span<const std::uint8_t> d, const UdpAddr& from) {
  if (d.size() < kProbeSize || d[0] != 0 || d[1] != connproxy::kProbePong) return std::nullopt;
  auto it = byNonce_.find(connproxy::ParseProbeNonce(d));
  // Only the address pinged counts, as on a connected socket.
  if (it == byNonce_.end() || !(it->second.to == from)) return std::nullopt;
  Pong p{it->second.index, connproxy::ParseProbeGUID(d), false};
  p.guidMatches = p.guid == it->second.guid;
  byNonce_.erase(it);
  --open_;
  return p;
}

namespace {
// A datagram bigger than a probe is read whole and refused by the matcher.
constexpr std::size_t kReadBuffer = 128;
// Pongs are read after every kDrainEvery pings of a round, kDrainBatch at a call.
constexpr std::size_t kDrainEvery = 16;
constexpr int kDrainBatch = 16;
constexpr int kRecvBuffer = 2 << 20;
}  // namespace

std::vector<IDCheckAnswer> TunnelIDChecks(const std::vector<IDCheckTarget>& targets, const std::string& ownGUID,
                                          common::Duration timeout, common::Clock& clock) {
  std::vector<IDCheckAnswer> out(targets.size());
  const auto deadline = clock.Now() + timeout;
  // Room for the pongs of a thousand peers arriving together (the system may grant less).
  auto sock = UdpSocket::Listen(TunnelIDCheckBindHost() + ":0", platform::UdpOptions{.recvBufferBytes = kRecvBuffer});
  if (!sock.ok()) {
    for (auto& a : out) a.error = sock.error().Message();
    return out;
  }
  struct Closer {
    std::shared_ptr<UdpSocket> s;
    ~Closer() { s->Close(); }
  } closer{*sock};
  UdpSocket& conn = **sock;

  struct Pending {
    UdpAddr to;
    std::uint8_t ping[kProbeSize];
    Nonce nonce;
    Steady::time_point sent{};
  };
  std::vector<Pending> pending(targets.size());
  std::vector<std::size_t> open;
  PongMatcher matcher;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto to = UdpAddr::Parse(fmt::format("{}:{}", targets[i].address, targets[i].port));
    if (!to) {
      out[i].error = fmt::format("invalid address {}:{}", targets[i].address, targets[i].port);
      continue;
    }
    pending[i].to = *to;
    pending[i].nonce = connproxy::GenerateNonce();
    connproxy::FillProbePacket(pending[i].ping, connproxy::kProbePing, ownGUID, pending[i].nonce);
    matcher.Expect(i, *to, pending[i].nonce, targets[i].expectedGUID);
    open.push_back(i);
  }

  auto answered = [&](std::size_t i) { return out[i].ok || !out[i].error.empty(); };
  auto anyOpen = [&] { return std::any_of(open.begin(), open.end(), [&](std::size_t i) { return !answered(i); }); };
  // True when the datagram answered an open check.
  auto take = [&](std::span<const std::uint8_t> datagram, const UdpAddr& from) {
    auto pong = matcher.Match(datagram, from);
    if (!pong || answered(pong->index)) return false;
    const std::size_t i = pong->index;
    if (!pong->guidMatches) {
      out[i].error = fmt::format("GUID mismatch: got {}, want {}", pong->guid, targets[i].expectedGUID);
      return true;
    }
    out[i].ok = true;
    out[i].rtt = Steady::now() - pending[i].sent;
    std::uint8_t okay[kProbeSize];
    connproxy::FillProbePacket(okay, connproxy::kProbeOkay, ownGUID, pending[i].nonce);
    (void)conn.SendTo(okay, kProbeSize, pending[i].to);
    return true;
  };
  std::uint8_t bufs[kDrainBatch][kReadBuffer];
  platform::UdpMessage msgs[kDrainBatch];
  // The pongs already there, without waiting. While a round's pings go out, the answers of the
  // first ones come in: left unread, a thousand of them overflow the socket's buffer and wait
  // for the next round. A failed read is left to the blocking read after the round.
  auto drain = [&](std::size_t& waiting) {
    for (;;) {
      for (int k = 0; k < kDrainBatch; ++k) msgs[k] = platform::UdpMessage{.data = bufs[k], .cap = kReadBuffer};
      auto n = conn.TryRecvBatch(msgs, kDrainBatch);
      if (!n.ok() || *n == 0) return;
      for (int k = 0; k < *n; ++k)
        if (take(std::span<const std::uint8_t>(msgs[k].data, msgs[k].len), msgs[k].addr)) --waiting;
    }
  };
  auto failOpen = [&](const std::string& error) {
    for (std::size_t i : open)
      if (!answered(i)) out[i].error = error;
  };
  while (anyOpen() && clock.Now() < deadline) {
    // One round: every target still open is pinged (again).
    open.erase(std::remove_if(open.begin(), open.end(), answered), open.end());
    std::size_t waiting = open.size();
    std::size_t sent = 0;
    for (std::size_t i : open) {
      if (answered(i)) continue;
      pending[i].sent = Steady::now();
      if (auto st = conn.SendTo(pending[i].ping, kProbeSize, pending[i].to); !st.ok()) {
        out[i].error = st.Message();
        --waiting;
      }
      if (++sent % kDrainEvery == 0) drain(waiting);
    }
    const auto roundEnd = std::min(clock.Now() + timeout / 4, deadline);
    while (waiting > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(roundEnd - clock.Now());
      if (left <= std::chrono::milliseconds(0)) break;
      (void)conn.SetReadTimeout(left);
      for (int k = 0; k < kDrainBatch; ++k) msgs[k] = platform::UdpMessage{.data = bufs[k], .cap = kReadBuffer};
      auto n = conn.RecvBatch(msgs, kDrainBatch);
      if (!n.ok()) {
        if (n.error().Is(common::ErrorKind::kTimeout)) break;
        // The socket is gone: every open check fails with its error.
        failOpen(n.error().Message());
        return out;
      }
      for (int k = 0; k < *n; ++k)
        if (take(std::span<const std::uint8_t>(msgs[k].data, msgs[k].len), msgs[k].addr)) --waiting;
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!answered(i)) out[i].error = fmt::format("no pong within {}", DurationText(timeout));
  return out;
}

}  // namespace lumarest::daemon::datapath
