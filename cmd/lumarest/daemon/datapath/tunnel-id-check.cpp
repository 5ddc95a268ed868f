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
}  // namespace

std::vector<IDCheckAnswer> TunnelIDChecks(const std::vector<IDCheckTarget>& targets, const std::string& ownGUID,
                                          common::Duration timeout, common::Clock& clock) {
  std::vector<IDCheckAnswer> out(targets.size());
  const auto deadline = clock.Now() + timeout;
  auto sock = UdpSocket::Listen(TunnelIDCheckBindHost() + ":0");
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
  std::uint8_t buf[kReadBuffer];
  while (anyOpen() && clock.Now() < deadline) {
    // One round: every target still open is pinged (again).
    open.erase(std::remove_if(open.begin(), open.end(), answered), open.end());
    for (std::size_t i : open) {
      pending[i].sent = Steady::now();
      if (auto st = conn.SendTo(pending[i].ping, kProbeSize, pending[i].to); !st.ok()) out[i].error = st.Message();
    }
    const auto roundEnd = std::min(clock.Now() + timeout / 4, deadline);
    std::size_t waiting = std::count_if(open.begin(), open.end(), [&](std::size_t i) { return !answered(i); });
    while (waiting > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(roundEnd - clock.Now());
      if (left <= std::chrono::milliseconds(0)) break;
      (void)conn.SetReadTimeout(left);
      UdpAddr from;
      auto n = conn.RecvFrom(buf, sizeof buf, from);
      if (!n.ok()) {
        if (n.error().Is(common::ErrorKind::kTimeout)) break;
        // The socket is gone: every open check fails with its error.
        for (std::size_t i : open)
          if (!answered(i)) out[i].error = n.error().Message();
        return out;
      }
      auto pong = matcher.Match(std::span<const std::uint8_t>(buf, *n), from);
      if (!pong || answered(pong->index)) continue;
      const std::size_t i = pong->index;
      --waiting;
      if (!pong->guidMatches) {
        out[i].error = fmt::format("GUID mismatch: got {}, want {}", pong->guid, targets[i].expectedGUID);
        continue;
      }
      out[i].ok = true;
      out[i].rtt = Steady::now() - pending[i].sent;
      std::uint8_t okay[kProbeSize];
      connproxy::FillProbePacket(okay, connproxy::kProbeOkay, ownGUID, pending[i].nonce);
      (void)conn.SendTo(okay, kProbeSize, pending[i].to);
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!answered(i)) out[i].error = fmt::format("no pong within {}", DurationText(timeout));
  return out;
}

}  // namespace lumarest::daemon::datapath
