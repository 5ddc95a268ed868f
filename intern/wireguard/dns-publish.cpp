#include "intern/wireguard/dns-publish.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "intern/netwk/dial.h"
#include "intern/netwk/dns-client.h"
#include "intern/platform/platform.h"
#include "intern/platform/udp.h"
#include "intern/wireguard/host-net-query.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::wireguard {

namespace {

constexpr std::uint16_t kTypeNS = 2;
constexpr std::uint16_t kClassIN = 1;
constexpr std::chrono::milliseconds kNSLimit{3000};
constexpr std::chrono::milliseconds kServerLimit{2000};
constexpr std::chrono::milliseconds kPollEvery{500};

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// A possibly compressed name read at pos (pos moves past it in the record); false when malformed.
// Pointers may only go backwards, and a name has at most 255 bytes, so no answer can loop.
bool ReadName(const std::uint8_t* data, std::size_t len, std::size_t& pos, std::string* out) {
  std::size_t at = pos;
  bool jumped = false;
  std::string name;
  for (int hops = 0; hops < 128; ++hops) {
    if (at >= len) return false;
    const std::uint8_t l = data[at];
    if ((l & 0xC0) == 0xC0) {
      if (at + 2 > len) return false;
      const std::size_t target = std::size_t(l & 0x3F) << 8 | data[at + 1];
      if (target >= at) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      at = target;
      continue;
    }
    if (l & 0xC0) return false;
    if (l == 0) {
      if (!jumped) pos = at + 1;
      if (out) *out = name;
      return true;
    }
    if (at + 1 + l > len) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(data + at + 1), l);
    if (name.size() > 255) return false;
    at += 1 + l;
  }
  return false;
}

// One UDP question and its answer from the server alone, within the limit.
common::Result<std::vector<std::uint8_t>> Exchange(const std::string& server, const std::vector<std::uint8_t>& query,
                                                   std::uint16_t id, std::chrono::milliseconds limit) {
  auto to = platform::UdpAddr::Parse(server);
  if (!to) return common::Error("DNS server " + server + " is not an IPv4 address", common::ErrorKind::kInvalid);
  auto sock = platform::UdpSocket::Listen(":0");
  if (!sock) return sock.error();
  std::shared_ptr<platform::UdpSocket> s = *sock;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Closing the socket at the deadline wakes the read where receive time-outs are not honoured.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return done; })) s->Close();
  });
  auto finish = [&] {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
  };
  common::Result<std::vector<std::uint8_t>> result = common::Error("i/o timeout", common::ErrorKind::kTimeout);
  if (auto st = s->SendTo(query.data(), query.size(), *to); !st.ok()) {
    finish();
    return st.error();
  }
  std::vector<std::uint8_t> buf(1500);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    (void)s->SetReadTimeout(left);
    platform::UdpAddr from;
    auto n = s->RecvFrom(buf.data(), buf.size(), from);
    if (!n) {
      if (!n.error().Is(common::ErrorKind::kTimeout) && !n.error().Is(common::ErrorKind::kClosed)) result = n.error();
      break;
    }
    if (from != *to || *n < 2 || Get16(buf.data()) != id) continue;
    buf.resize(*n);
    result = std::move(buf);
    break;
  }
  finish();
  return result;
}

common::Result<std::vector<std::string>> SystemLookupNS(const std::string& zone, std::chrono::milliseconds limit) {
  auto servers = SystemDnsServers();
  if (servers.empty()) return common::Error("no DNS server configured", common::ErrorKind::kNotExist);
  std::uint16_t id = 0;
  if (auto st = platform::RandomBytes(&id, sizeof id); !st.ok()) return st.error();
  auto query = EncodeNSQuery(id, zone);
  if (!query) return query.error();
  auto answer = Exchange(servers.front() + ":53", *query, id, limit);
  if (!answer) return answer.error().Wrap("lookup " + zone);
  return DecodeNSResponse(id, answer->data(), answer->size());
}

common::Result<std::string> FirstIPv4Of(const std::string& host) {
  if (auto a = IPAddr::Parse(host); a && a->v4) return host;
  auto addrs = netwk::SystemLookup(host, kServerLimit);
  if (!addrs) return addrs.error();
  for (const auto& a : *addrs)
    if (a.find(':') == std::string::npos) return a;
  return common::Error("no IPv4 address for " + host, common::ErrorKind::kNotExist);
}

std::mutex depsMu;
DnsPublishDeps& TheDeps() {
  static auto* d = new DnsPublishDeps();
  return *d;
}

DnsPublishDeps Deps() {
  DnsPublishDeps d;
  {
    std::lock_guard lock(depsMu);
    d = TheDeps();
  }
  if (!d.LookupNS) d.LookupNS = SystemLookupNS;
  if (!d.ServerAddress) d.ServerAddress = FirstIPv4Of;
  if (!d.QueryA) d.QueryA = netwk::QueryA;
  if (!d.Clock) d.Clock = common::RealClock();
  return d;
}

}  // namespace

common::Result<std::vector<std::uint8_t>> EncodeNSQuery(std::uint16_t id, std::string_view zone) {
  // The A query's encoding with the question type changed: the name rules are the same.
  auto q = netwk::EncodeAQuery(id, zone);
  if (!q) return q.error();
  (*q)[q->size() - 3] = kTypeNS;
  return q;
}

common::Result<std::vector<std::string>> DecodeNSResponse(std::uint16_t id, const std::uint8_t* data, std::size_t len) {
  const auto bad = [] { return common::Error("malformed DNS response", common::ErrorKind::kInvalid); };
  if (!data || len < 12) return bad();
  if (Get16(data) != id || !(data[2] & 0x80)) return bad();
  if (data[2] & 0x02) return common::Error("truncated DNS response", common::ErrorKind::kInvalid);
  const int rcode = data[3] & 0x0F;
  if (rcode == 3) return common::Error("no such host", common::ErrorKind::kNotExist);
  if (rcode != 0) return common::Error("DNS server failure (rcode " + std::to_string(rcode) + ")");
  const std::uint16_t qd = Get16(data + 4), an = Get16(data + 6);
  std::size_t pos = 12;
  for (int i = 0; i < qd; ++i) {
    if (!ReadName(data, len, pos, nullptr) || pos + 4 > len) return bad();
    pos += 4;
  }
  std::vector<std::string> out;
  for (int i = 0; i < an; ++i) {
    if (!ReadName(data, len, pos, nullptr) || pos + 10 > len) return bad();
    const std::uint16_t type = Get16(data + pos), cls = Get16(data + pos + 2), rdlen = Get16(data + pos + 8);
    pos += 10;
    if (pos + rdlen > len) return bad();
    if (type == kTypeNS && cls == kClassIN) {
      std::size_t at = pos;
      std::string host;
      if (!ReadName(data, len, at, &host) || at > pos + rdlen) return bad();
      if (!host.empty()) out.push_back(host);
    }
    pos += rdlen;
  }
  return out;
}

void SetDnsPublishDepsForTest(DnsPublishDeps deps) {
  std::lock_guard lock(depsMu);
  TheDeps() = std::move(deps);
}

ServersAnswer allServersAnswer(const std::vector<std::string>& servers, const std::string& name,
                               const std::string& address) {
  auto d = Deps();
  for (auto server : servers) {
    if (!server.empty() && server.back() == '.') server.pop_back();
    auto ip = d.ServerAddress(server);
    if (!ip) return {false, false};
    auto answers = d.QueryA(netwk::JoinHostPort(*ip, "53"), name, kServerLimit);
    if (!answers) return {false, answers.error().Is(common::ErrorKind::kNotExist)};
    if (std::find(answers->begin(), answers->end(), address) == answers->end()) return {false, true};
  }
  return {true, true};
}

bool WaitDNSPublished(const std::string& name, const std::string& address, std::chrono::milliseconds longest,
                      const std::function<void()>& pending) {
  const std::string zone = dnsZone(name);
  if (zone.empty()) return false;
  auto d = Deps();
  auto servers = d.LookupNS(zone, kNSLimit);
  if (!servers || servers->empty()) return false;
  const auto deadline = d.Clock->Now() + longest;
  for (bool first = true;; first = false) {
    auto r = allServersAnswer(*servers, name, address);
    if (r.allAnswered) return true;
    if (first) {
      if (!r.retry) return false;
      if (pending) pending();
    }
    if (d.Clock->Now() > deadline) return false;
    d.Clock->SleepFor(kPollEvery);
  }
}

}  // namespace lumarest::wireguard
