#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "intern/platform/listening.h"

namespace lumarest::platform {

namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The port word holds the port in network order in its low 16 bits.
int NetPort(std::uint32_t word) {
  std::uint16_t low = static_cast<std::uint16_t>(word & 0xffff);
  return static_cast<int>(static_cast<std::uint16_t>((low >> 8) | (low << 8)));
}

void MapV4(ListeningSocket& l, const std::uint8_t* four) {
  l.ip = {};
  l.ip[10] = 0xff;
  l.ip[11] = 0xff;
  std::memcpy(l.ip.data() + 12, four, 4);
}

bool HexWord(std::string_view s, std::uint32_t& out) {
  if (s.size() != 8) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) f.push_back(line.substr(i, j - i));
    i = j;
  }
  return f;
}

}  // namespace

bool ListeningSocket::Wildcard() const {
  if (!hasIP) return true;
  static const std::array<std::uint8_t, 16> any6{};
  std::array<std::uint8_t, 16> any4{};
  any4[10] = any4[11] = 0xff;
  return ip == any6 || ip == any4;
}

common::Result<std::vector<ListeningSocket>> ParseTcpTable(const std::uint8_t* data, std::size_t size, int family) {
  std::vector<ListeningSocket> out;
  if (size < 4) return out;
  const std::uint32_t count = Le32(data);
  const std::size_t rowSize = family == 2 ? 24 : 56;
  const std::size_t rest = size - 4;
  if (count > rest / rowSize)
    return common::Error(fmt::format("{} table: {} rows in {} bytes", family == 2 ? "tcp" : "tcp6", count, rest));
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* row = data + 4 + i * rowSize;
    ListeningSocket l;
    if (family == 2) {
      if (Le32(row) != 2) continue;
      MapV4(l, row + 4);
      l.port = NetPort(Le32(row + 8));
    } else {
      if (Le32(row + 48) != 2) continue;
      std::memcpy(l.ip.data(), row, 16);
      l.port = NetPort(Le32(row + 20));
    }
    out.push_back(l);
  }
  return out;
}

common::Result<std::vector<ListeningSocket>> ParseProcNetTcp(std::string_view text, bool v6) {
  std::vector<ListeningSocket> out;
  bool header = true;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    auto f = Fields(line);
    if (f.size() < 4) continue;
    if (f[3] != "0A") continue;  // LISTEN
    auto colon = f[1].find(':');
    if (colon == std::string_view::npos) return common::Error(fmt::format("tcp table: bad row \"{}\"", line));
    std::string_view addr = f[1].substr(0, colon), port = f[1].substr(colon + 1);
    unsigned p = 0;
    auto pr = std::from_chars(port.data(), port.data() + port.size(), p, 16);
    if (pr.ec != std::errc() || pr.ptr != port.data() + port.size() || p > 0xffff)
      return common::Error(fmt::format("tcp table: bad row \"{}\"", line));
    ListeningSocket l;
    l.port = static_cast<int>(p);
    // Each 32-bit word is printed in host order, which /proc shares with this reader.
    const std::size_t words = v6 ? 4 : 1;
    if (addr.size() != words * 8) return common::Error(fmt::format("tcp table: bad row \"{}\"", line));
    std::uint8_t raw[16];
    for (std::size_t w = 0; w < words; ++w) {
      std::uint32_t x;
      if (!HexWord(addr.substr(w * 8, 8), x)) return common::Error(fmt::format("tcp table: bad row \"{}\"", line));
      std::memcpy(raw + w * 4, &x, 4);
    }
    if (v6)
      std::memcpy(l.ip.data(), raw, 16);
    else
      MapV4(l, raw);
    out.push_back(l);
  }
  return out;
}

}  // namespace lumarest::platform
