#include "cmd/lumarest/daemon/datapath/tunnel-id.h"

#include <cstring>

#include <fmt/format.h>

#include "cmd/lumarest/daemon/core/duration-text.h"
#include "intern/common/task.h"
#include "intern/common/thread-name.h"

namespace lumarest::daemon::datapath {

using namespace std::chrono_literals;
using common::Error;
using connproxy::kProbeSize;
using connproxy::Nonce;
using platform::UdpAddr;
using platform::UdpSocket;

namespace {

constexpr std::size_t kReadBuffer = 128;
constexpr auto kReapEvery = 30s;
constexpr auto kAsyncPingLife = 120s;
constexpr auto kPingLife = 5s;

std::string NonceText(const Nonce& n) { return std::string(reinterpret_cast<const char*>(n.data()), n.size()); }

std::string HexPrefix(const Nonce& n) {
  std::string s;
  for (std::size_t i = 0; i < 8; ++i) s += fmt::format("{:02x}", n[i]);
  return s;
}

std::mutex checkBindMu;
std::string checkBindHost;

}  // namespace

std::size_t TunnelIDServer::NonceHash::operator()(const Nonce& n) const {
  std::uint64_t v;
  std::memcpy(&v, n.data(), sizeof v);
  return static_cast<std::size_t>(v);
}

TunnelIDServer::TunnelIDServer(int port, std::string guid, std::function<void(const std::string&)> log,
                               std::shared_ptr<ProbeResults> results, std::shared_ptr<common::Clock> clock)
    : port_(port),
      guid_(std::move(guid)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : common::RealClock()),
      callback_(std::move(results)) {}

TunnelIDServer::~TunnelIDServer() {
  Stop();
  Wait();
}

void TunnelIDServer::SetCallback(std::shared_ptr<ProbeResults> results) {
  std::lock_guard lock(mu_);
  callback_ = std::move(results);
}

common::Status TunnelIDServer::Start() {
  std::lock_guard lock(mu_);
  if (started_) return Error("tunnel-id: already started");
  auto sock = UdpSocket::Listen(fmt::format("{}:{}", listenHost_, port_));
  if (!sock.ok()) return sock.error().Wrap(fmt::format("tunnel-id: listen on :{}", port_));
  conn_ = *sock;
  if (port_ == 0) port_ = conn_->LocalAddr().port;
  started_ = true;
  Log(fmt::format("tunnel-id: listening on udp4 :{}", port_));
  reader_ = std::jthread([this] {
    common::NameThisThread("tunnel-id read");
    common::RunGuarded("tunnel-id reader", [this] { ReadLoop(); });
  });
  reaper_ = std::jthread([this](std::stop_token st) {
    common::NameThisThread("tunnel-id reap");
    common::RunGuarded("tunnel-id reaper", [&] { Reaper(st); });
  });
  return {};
}

void TunnelIDServer::Stop() {
  std::call_once(stopOnce_, [this] {
    std::shared_ptr<UdpSocket> conn;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
    }
    quit_.request_stop();
    reaper_.request_stop();
    if (conn) conn->Close();
  });
}

void TunnelIDServer::Wait() {
  if (reader_.joinable()) reader_.join();
  if (reaper_.joinable()) reaper_.join();
}

std::size_t TunnelIDServer::PendingForTest() const {
  std::lock_guard lock(probeMu_);
  return pendingProbes_.size();
}

void TunnelIDServer::ReadLoop() {
  std::shared_ptr<UdpSocket> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  std::uint8_t buf[kReadBuffer];
  for (;;) {
    UdpAddr from;
    auto n = conn->RecvFrom(buf, sizeof buf, from);
    if (!n.ok()) {
      if (quit_.stop_requested()) return;
      Log(fmt::format("tunnel-id: read error: {}", n.error().Message()));
      std::this_thread::sleep_for(100ms);
      continue;
    }
    HandlePacket(buf, *n, from);
  }
}

void TunnelIDServer::Reaper(std::stop_token stop) {
  while (clock_->SleepFor(kReapEvery, stop)) {
    const auto now = clock_->Now();
    std::lock_guard lock(probeMu_);
    std::erase_if(pendingProbes_, [&](const auto& kv) {
      const common::Duration life = kv.second.async ? common::Duration(kAsyncPingLife) : common::Duration(kPingLife);
      return now - kv.second.created > life;
    });
    std::erase_if(receivedPings_, [&](const auto& kv) { return now - kv.second.at > kPingLife; });
  }
}

void TunnelIDServer::HandlePacket(const std::uint8_t* d, std::size_t n, const UdpAddr& from) {
  // Only bare probe packets; the handler checks for itself rather than trust every caller to.
  if (n < kProbeSize || d[0] != 0) return;
  std::span<const std::uint8_t> pkt(d, n);
  const Nonce nonce = connproxy::ParseProbeNonce(pkt);
  const std::string sender = connproxy::ParseProbeGUID(pkt);
  std::shared_ptr<UdpSocket> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  std::uint8_t reply[kProbeSize];
  switch (d[1]) {
    case connproxy::kProbePing: {
      {
        std::lock_guard lock(probeMu_);
        if (receivedPings_.size() < maxReceivedPings_ || receivedPings_.count(nonce))
          receivedPings_[nonce] = ReceivedPing{from, sender, clock_->Now()};
      }
      connproxy::FillProbePacket(reply, connproxy::kProbePong, guid_, nonce);
      (void)conn->SendTo(reply, kProbeSize, from);
      return;
    }
    case connproxy::kProbePong: {
      PendingProbe p;
      {
        std::lock_guard lock(probeMu_);
        auto it = pendingProbes_.find(nonce);
        if (it == pendingProbes_.end()) return;
        p = it->second;
        pendingProbes_.erase(it);
      }
      connproxy::FillProbePacket(reply, connproxy::kProbeOkay, guid_, nonce);
      (void)conn->SendTo(reply, kProbeSize, from);
      Deliver(ProbeResult{.Endpoint = from.String(),
                          .Nonce = NonceText(nonce),
                          .GUID = sender,
                          .RTT = clock_->Now() - p.created,
                          .Success = true,
                          .Initiator = true});
      return;
    }
    case connproxy::kProbeOkay: {
      {
        std::lock_guard lock(probeMu_);
        auto it = receivedPings_.find(nonce);
        if (it == receivedPings_.end()) return;
        receivedPings_.erase(it);
      }
      Deliver(ProbeResult{.Endpoint = from.String(),
                          .Nonce = NonceText(nonce),
                          .GUID = sender,
                          .RTT = {},
                          .Success = true,
                          .Initiator = false});
      return;
    }
    default:
      return;
  }
}

void TunnelIDServer::Deliver(ProbeResult r) {
  std::shared_ptr<ProbeResults> ch;
  {
    std::lock_guard lock(mu_);
    ch = callback_;
  }
  if (!ch) return;
  if (!ch->TrySend(std::move(r))) Log("tunnel-id: result dropped (channel full)");
}

common::Status TunnelIDServer::SendPing(const std::string& tunnelAddress) {
  std::shared_ptr<UdpSocket> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Error("tunnel-id: not started");
  auto to = platform::ResolveUdp4(fmt::format("{}:{}", tunnelAddress, pingPort_ ? pingPort_ : port_));
  if (!to.ok()) return to.error();
  const Nonce nonce = connproxy::GenerateNonce();
  std::uint8_t ping[kProbeSize];
  connproxy::FillProbePacket(ping, connproxy::kProbePing, guid_, nonce);
  {
    std::lock_guard lock(probeMu_);
    pendingProbes_[nonce] = PendingProbe{clock_->Now(), true};
  }
  if (auto st = conn->SendTo(ping, kProbeSize, *to); !st.ok()) {
    std::lock_guard lock(probeMu_);
    pendingProbes_.erase(nonce);
    return st;
  }
  Log(fmt::format("tunnel-id: async ping to {} (nonce={})", tunnelAddress, HexPrefix(nonce)));
  return {};
}

void SetTunnelIDCheckBindHostForTest(std::string host) {
  std::lock_guard lock(checkBindMu);
  checkBindHost = std::move(host);
}

std::string TunnelIDCheckBindHost() {
  std::lock_guard lock(checkBindMu);
  return checkBindHost;
}

common::Result<common::Duration> TunnelIDCheck(const std::string& address, int port, const std::string& ownGUID,
                                               const std::string& expectedGUID, common::Duration timeout) {
  auto to = platform::ResolveUdp4(fmt::format("{}:{}", address, port));
  if (!to.ok()) return to.error();
  std::string host;
  {
    std::lock_guard lock(checkBindMu);
    host = checkBindHost;
  }
  auto sock = UdpSocket::Listen(host + ":0");
  if (!sock.ok()) return sock.error();
  struct Closer {
    std::shared_ptr<UdpSocket> s;
    ~Closer() { s->Close(); }
  } closer{*sock};
  auto& conn = *sock;

  const Nonce nonce = connproxy::GenerateNonce();
  std::uint8_t ping[kProbeSize];
  connproxy::FillProbePacket(ping, connproxy::kProbePing, ownGUID, nonce);
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + timeout;
  std::uint8_t buf[kReadBuffer];
  while (Steady::now() < deadline) {
    const auto sent = Steady::now();
    if (auto st = conn->SendTo(ping, kProbeSize, *to); !st.ok()) return st.error();
    const auto roundEnd = std::min(sent + timeout / 4, deadline);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(roundEnd - Steady::now());
      if (left <= 0ms) break;
      (void)conn->SetReadTimeout(left);
      UdpAddr from;
      auto n = conn->RecvFrom(buf, sizeof buf, from);
      if (!n.ok()) {
        if (n.error().Is(common::ErrorKind::kTimeout)) break;
        return n.error();
      }
      // Only the address pinged counts, as on a connected socket.
      if (!(from == *to)) continue;
      std::span<const std::uint8_t> pkt(buf, *n);
      if (*n < kProbeSize || buf[0] != 0 || buf[1] != connproxy::kProbePong) continue;
      if (connproxy::ParseProbeNonce(pkt) != nonce) continue;
      const std::string got = connproxy::ParseProbeGUID(pkt);
      if (got != expectedGUID) return Error(fmt::format("GUID mismatch: got {}, want {}", got, expectedGUID));
      const common::Duration rtt = Steady::now() - sent;
      std::uint8_t okay[kProbeSize];
      connproxy::FillProbePacket(okay, connproxy::kProbeOkay, ownGUID, nonce);
      (void)conn->SendTo(okay, kProbeSize, *to);
      return rtt;
    }
  }
  return Error(fmt::format("no pong within {}", DurationText(timeout)), common::ErrorKind::kTimeout);
}

}  // namespace lumarest::daemon::datapath
