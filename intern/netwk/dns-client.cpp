#include "intern/netwk/dns-client.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "intern/platform/platform.h"
#include "intern/platform/udp.h"

namespace lumarest::netwk {

namespace {
constexpr std::uint16_t kTypeA = 1;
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

}  // namespace lumarest::netwk
