#include "intern/discovery/net.h"

#include "intern/discovery/parse.h"
#include "intern/platform/udp.h"

namespace lumarest::discovery {

common::Result<std::vector<std::uint8_t>> UdpExchange(const std::string& ip, std::uint16_t port,
                                                      std::span<const std::uint8_t> request,
                                                      std::chrono::milliseconds timeout, std::stop_token stop) {
  const auto addr = ParseIPv4(ip);
  if (!addr) return common::Error("not an IPv4 address: " + ip.substr(0, 64), common::ErrorKind::kInvalid);
  const platform::UdpAddr to{*addr, port};
  auto sock = platform::UdpSocket::Listen(":0");
  if (!sock.ok()) return sock.error();
  auto s = *sock;
  std::stop_callback onStop(stop, [s] { s->Close(); });
  struct Closer {
    std::shared_ptr<platform::UdpSocket> s;
    ~Closer() { s->Close(); }
  } closer{s};
  if (auto st = s->SendTo(request.data(), request.size(), to); !st.ok()) return st.error();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::uint8_t> buf(kMaxAnswerBytes);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0) || stop.stop_requested())
      return common::Error("i/o timeout", common::ErrorKind::kTimeout);
    if (auto st = s->SetReadTimeout(left); !st.ok()) return st.error();
    platform::UdpAddr from;
    auto n = s->RecvFrom(buf.data(), buf.size(), from);
    if (!n.ok()) {
      // Windows reports an earlier ICMP port-unreachable on the next receive; that ends the query too.
      return n.error();
    }
    if (from != to) continue;
    buf.resize(*n);
    return buf;
  }
}

}  // namespace lumarest::discovery
