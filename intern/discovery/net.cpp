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

std::vector<std::string> HostsFileNames(std::string_view text, std::uint32_t ip) {
  if (text.size() > kMaxHostsFileBytes) return {};
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = line.substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    while (fields.size() <= kMaxHostsFileNames) {
      while (!line.empty() && blank(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      std::size_t end = 0;
      while (end < line.size() && !blank(line[end])) ++end;
      fields.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    if (fields.size() < 2 || ParseIPv4(fields[0]) != ip) continue;
    std::vector<std::string> names;
    for (std::size_t i = 1; i < fields.size(); ++i)
      if (fields[i].size() <= kMaxNameBytes) names.emplace_back(fields[i]);
    if (!names.empty()) return names;
  }
  return {};
}

}  // namespace lumarest::discovery
