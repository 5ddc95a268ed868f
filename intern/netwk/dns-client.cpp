#include "intern/netwk/dns-client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "intern/platform/platform.h"
#include "intern/platform/udp.h"

namespace lumarest::netwk {

namespace {
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::uint16_t kTypePTR = 12;
constexpr std::uint16_t kClassIN = 1;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// Skips a possibly compressed name; false when it runs past the end.
bool SkipName(const std::uint8_t* data, std::size_t len, std::size_t& pos) {
  for (int labels = 0; labels < 128; ++labels) {
    if (pos >= len) return false;
    const std::uint8_t l = data[pos];
    if ((l & 0xC0) == 0xC0) {
      if (pos + 2 > len) return false;
      pos += 2;
      return true;
    }
    if (l & 0xC0) return false;
    ++pos;
    if (l == 0) return true;
    pos += l;
  }
  return false;
}
common::Error Malformed(std::string_view what) {
  return common::Error("malformed DNS response: " + std::string(what), common::ErrorKind::kInvalid);
}

// Reads a possibly compressed name at pos into out and moves pos past it. A pointer must point
// before the run of labels it ends, so that every name ends; a cut name, a reserved label kind or
// more labels or bytes than a name may have is an error.
common::Status ReadName(const std::uint8_t* data, std::size_t len, std::size_t& pos, std::string& out) {
  out.clear();
  std::size_t at = pos, runStart = pos;
  bool jumped = false;
  int labels = 0;
  for (;;) {
    if (at >= len) return Malformed("name runs past the end");
    const std::uint8_t l = data[at];
    if (l == 0) {
      if (!jumped) pos = at + 1;
      return common::Ok();
    }
    if ((l & 0xC0) == 0xC0) {
      if (at + 1 >= len) return Malformed("name runs past the end");
      const std::size_t target = (std::size_t{l & 0x3Fu} << 8) | data[at + 1];
      if (target >= runStart) return Malformed("name pointer does not point back");
      if (!jumped) pos = at + 2;
      jumped = true;
      runStart = at = target;
      continue;
    }
    if (l & 0xC0) return Malformed("reserved label type");
    if (at + 1 + l > len) return Malformed("name runs past the end");
    if (++labels > kMaxDnsNameLabels) return Malformed("too many labels");
    if (!out.empty()) out.push_back('.');
    out.append(reinterpret_cast<const char*>(data + at + 1), l);
    if (out.size() > kMaxDnsNameBytes) return Malformed("name too long");
    at += 1 + std::size_t{l};
  }
}

bool SameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string IPv4Text(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 8) & 0xff) +
         "." + std::to_string(ip & 0xff);
}

}  // namespace

common::Result<std::vector<std::uint8_t>> EncodeAQuery(std::uint16_t id, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return common::Error("invalid name", common::ErrorKind::kInvalid);
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const auto label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63) return common::Error("invalid name", common::ErrorKind::kInvalid);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, kTypeA, 0, kClassIN});
  return q;
}

common::Result<std::vector<std::string>> DecodeAResponse(std::uint16_t id, const std::uint8_t* data, std::size_t len) {
  const auto bad = [] { return common::Error("malformed DNS response", common::ErrorKind::kInvalid); };
  if (len < 12) return bad();
  if (Get16(data) != id || !(data[2] & 0x80)) return bad();
  const int rcode = data[3] & 0x0F;
  if (rcode == 3) return common::Error("no such host", common::ErrorKind::kNotExist);
  if (rcode != 0) return common::Error("DNS server failure (rcode " + std::to_string(rcode) + ")");
  const std::uint16_t qd = Get16(data + 4), an = Get16(data + 6);
  std::size_t pos = 12;
  for (int i = 0; i < qd; ++i) {
    if (!SkipName(data, len, pos) || pos + 4 > len) return bad();
    pos += 4;
  }
  std::vector<std::string> out;
  for (int i = 0; i < an; ++i) {
    if (!SkipName(data, len, pos) || pos + 10 > len) return bad();
    const std::uint16_t type = Get16(data + pos), cls = Get16(data + pos + 2), rdlen = Get16(data + pos + 8);
    pos += 10;
    if (pos + rdlen > len) return bad();
    if (type == kTypeA && cls == kClassIN && rdlen == 4) {
      out.push_back(std::to_string(data[pos]) + "." + std::to_string(data[pos + 1]) + "." +
                    std::to_string(data[pos + 2]) + "." + std::to_string(data[pos + 3]));
    }
    pos += rdlen;
  }
  return out;
}

common::Result<std::vector<std::string>> QueryA(const std::string& server, const std::string& name,
                                                std::chrono::milliseconds limit) {
  auto to = platform::UdpAddr::Parse(server);
  if (!to) return common::Error("DNS server " + server + " is not an IPv4 address", common::ErrorKind::kInvalid);
  std::uint16_t id = 0;
  if (auto st = platform::RandomBytes(&id, sizeof id); !st.ok()) return st.error();
  auto query = EncodeAQuery(id, name);
  if (!query) return query.error();
  auto sock = platform::UdpSocket::Listen(":0");
  if (!sock) return sock.error();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Not every socket layer honours a receive time-out (Wine's does not): closing the socket at
  // the deadline wakes the read everywhere.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<platform::UdpSocket> s = *sock;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_until(lock, deadline, [&] { return done; })) s->Close();
  });
  struct Stop {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& done;
    std::thread& t;
    ~Stop() {
      {
        std::lock_guard lock(mu);
        done = true;
      }
      cv.notify_all();
      t.join();
    }
  } stop{mu, cv, done, watchdog};
  if (auto st = (*sock)->SendTo(query->data(), query->size(), *to); !st.ok()) return st.error();
  std::uint8_t buf[1500];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return common::Error("lookup " + name + ": i/o timeout", common::ErrorKind::kTimeout);
    (void)(*sock)->SetReadTimeout(left);
    platform::UdpAddr from;
    auto n = (*sock)->RecvFrom(buf, sizeof buf, from);
    if (!n) {
      if (n.error().Is(common::ErrorKind::kTimeout) || n.error().Is(common::ErrorKind::kClosed))
        return common::Error("lookup " + name + ": i/o timeout", common::ErrorKind::kTimeout);
      return n.error();
    }
    if (from != *to) continue;  // only the server we asked may answer
    auto decoded = DecodeAResponse(id, buf, *n);
    if (!decoded && decoded.error().Is(common::ErrorKind::kInvalid)) continue;
    if (!decoded) return decoded.error().Wrap("lookup " + name);
    if (decoded->empty()) return common::Error("no address for " + name, common::ErrorKind::kNotExist);
    return decoded;
  }
}

std::string ReverseName4(std::uint32_t ipv4) {
  return std::to_string(ipv4 & 0xff) + "." + std::to_string((ipv4 >> 8) & 0xff) + "." +
         std::to_string((ipv4 >> 16) & 0xff) + "." + std::to_string(ipv4 >> 24) + ".in-addr.arpa";
}

std::vector<std::uint8_t> EncodePTRQuery(std::uint16_t id, std::uint32_t ipv4) {
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                 0, 1, 0, 0, 0, 0, 0, 0};
  const std::string name = ReverseName4(ipv4);
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto dot = rest.find('.');
    const auto label = rest.substr(0, dot);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  q.push_back(0);
  q.insert(q.end(), {0, kTypePTR, 0, kClassIN});
  return q;
}

common::Result<std::vector<std::string>> DecodePTRResponse(std::uint16_t id, std::uint32_t ipv4,
                                                           const std::uint8_t* data, std::size_t len) {
  if (len > kMaxDnsMessageBytes) return Malformed("larger than " + std::to_string(kMaxDnsMessageBytes) + " bytes");
  if (len < 12) return Malformed("short header");
  if (Get16(data) != id || !(data[2] & 0x80) || ((data[2] >> 3) & 0x0F) != 0) return Malformed("not our answer");
  const int rcode = data[3] & 0x0F;
  if (rcode == 3) return common::Error("no such host", common::ErrorKind::kNotExist);
  if (rcode != 0) return common::Error("DNS server failure (rcode " + std::to_string(rcode) + ")");
  if (data[2] & 0x02) return common::Error("truncated DNS response");
  const std::uint16_t qd = Get16(data + 4), an = Get16(data + 6);
  if (qd != 1) return Malformed("not one question");
  if (an > kMaxDnsRecords) return Malformed("too many answers");
  std::size_t pos = 12;
  std::string qname;
  if (auto st = ReadName(data, len, pos, qname); !st.ok()) return st.error();
  if (pos + 4 > len) return Malformed("short question");
  if (!SameName(qname, ReverseName4(ipv4)) || Get16(data + pos) != kTypePTR || Get16(data + pos + 2) != kClassIN)
    return Malformed("answer to another question");
  pos += 4;

  struct Record {
    std::string owner;
    std::uint16_t type = 0;
    std::string target;
  };
  std::vector<Record> records;
  for (int i = 0; i < an; ++i) {
    Record r;
    if (auto st = ReadName(data, len, pos, r.owner); !st.ok()) return st.error();
    if (pos + 10 > len) return Malformed("short record");
    r.type = Get16(data + pos);
    const std::uint16_t cls = Get16(data + pos + 2), rdlen = Get16(data + pos + 8);
    pos += 10;
    if (pos + rdlen > len) return Malformed("record data runs past the end");
    const std::size_t end = pos + rdlen;
    if (cls == kClassIN && (r.type == kTypePTR || r.type == kTypeCNAME)) {
      std::size_t at = pos;
      if (auto st = ReadName(data, len, at, r.target); !st.ok()) return st.error();
      if (at > end) return Malformed("name runs past its record");
      records.push_back(std::move(r));
    }
    pos = end;
  }

  // The reverse name, or the alias it leads to, owns the PTR records.
  std::string owner = qname;
  for (int hops = 0;; ++hops) {
    std::vector<std::string> names;
    for (const auto& r : records)
      if (r.type == kTypePTR && SameName(r.owner, owner) && !r.target.empty()) names.push_back(r.target);
    if (!names.empty()) return names;
    const auto alias = std::find_if(records.begin(), records.end(),
                                    [&](const Record& r) { return r.type == kTypeCNAME && SameName(r.owner, owner); });
    if (alias == records.end()) return names;
    if (hops >= kMaxDnsAliases) return Malformed("too many aliases");
    owner = alias->target;
  }
}

common::Result<std::vector<std::string>> QueryPTR(const std::string& server, std::uint32_t ipv4,
                                                  std::chrono::milliseconds limit, std::stop_token stop) {
  const std::string what = "lookup " + IPv4Text(ipv4) + " at " + server.substr(0, 64);
  const common::Error timeout(what + ": i/o timeout", common::ErrorKind::kTimeout);
  auto to = platform::UdpAddr::Parse(server);
  if (!to) return common::Error("DNS server " + server.substr(0, 64) + " is not an IPv4 address", common::ErrorKind::kInvalid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint16_t id = 0;
  if (auto st = platform::RandomBytes(&id, sizeof id); !st.ok()) return st.error();
  const auto query = EncodePTRQuery(id, ipv4);
  auto sock = platform::UdpSocket::Listen(":0");
  if (!sock) return sock.error();
  const std::shared_ptr<platform::UdpSocket> s = *sock;
  // A stop wakes the receive at once; the socket is closed on every way out.
  std::stop_callback onStop(stop, [s] { s->Close(); });
  struct Closer {
    std::shared_ptr<platform::UdpSocket> s;
    ~Closer() { s->Close(); }
  } closer{s};
  if (stop.stop_requested()) return timeout;
  if (auto st = s->SendTo(query.data(), query.size(), *to); !st.ok()) return st.error().Wrap(what);
  std::vector<std::uint8_t> buf(kMaxDnsMessageBytes + 1);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0) || stop.stop_requested()) return timeout;
    if (auto st = s->SetReadTimeout(left); !st.ok()) return st.error().Is(common::ErrorKind::kClosed) ? timeout : st.error();
    platform::UdpAddr from;
    auto n = s->RecvFrom(buf.data(), buf.size(), from);
    if (!n) {
      if (n.error().Is(common::ErrorKind::kTimeout) || n.error().Is(common::ErrorKind::kClosed)) return timeout;
      return n.error().Wrap(what);
    }
    if (from != *to) continue;  // only the server we asked may answer
    auto decoded = DecodePTRResponse(id, ipv4, buf.data(), *n);
    if (!decoded && decoded.error().Is(common::ErrorKind::kInvalid)) continue;
    if (!decoded) return decoded.error().Wrap(what);
    if (decoded->empty()) return common::Error(what + ": no name", common::ErrorKind::kNotExist);
    return decoded;
  }
}

}  // namespace lumarest::netwk
