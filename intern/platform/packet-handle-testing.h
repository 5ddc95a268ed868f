#pragma once
// Test support: IPv4 packets built byte by byte, with valid checksums, and readers of their
// fields.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intern/platform/packet-handle.h"

namespace lumarest::platform::testing {

inline std::uint32_t Ip(std::string_view dotted) {
  std::uint32_t out = 0, part = 0;
  for (char c : dotted) {
    if (c == '.') {
      out = out << 8 | part;
      part = 0;
    } else {
      part = part * 10 + std::uint32_t(c - '0');
    }
  }
  return out << 8 | part;
}

inline std::uint16_t Get16(const std::vector<std::uint8_t>& p, std::size_t off) {
  return static_cast<std::uint16_t>(p.at(off) << 8 | p.at(off + 1));
}
inline std::uint32_t Get32(const std::vector<std::uint8_t>& p, std::size_t off) {
  return std::uint32_t(Get16(p, off)) << 16 | Get16(p, off + 2);
}
inline void Put16(std::vector<std::uint8_t>& p, std::size_t off, std::uint16_t v) {
  p.at(off) = static_cast<std::uint8_t>(v >> 8);
  p.at(off + 1) = static_cast<std::uint8_t>(v);
}
inline void Put32(std::vector<std::uint8_t>& p, std::size_t off, std::uint32_t v) {
  Put16(p, off, static_cast<std::uint16_t>(v >> 16));
  Put16(p, off + 2, static_cast<std::uint16_t>(v));
}

// A 20-byte IPv4 header for proto, then body; total length and checksums filled in.
inline std::vector<std::uint8_t> Ipv4(std::uint8_t proto, std::uint32_t src, std::uint32_t dst,
                                      std::vector<std::uint8_t> body, std::uint16_t id = 0x1234) {
  std::vector<std::uint8_t> p(20 + body.size());
  std::copy(body.begin(), body.end(), p.begin() + 20);
  p[0] = 0x45;
  p[8] = 64;
  p[9] = proto;
  Put16(p, 4, id);
  Put32(p, 12, src);
  Put32(p, 16, dst);
  Put16(p, 2, static_cast<std::uint16_t>(p.size()));
  CalcChecksumsPortable(p);
  return p;
}

inline std::vector<std::uint8_t> Tcp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                                     std::uint8_t flags, std::uint32_t seq = 1000, std::uint32_t ack = 0,
                                     std::size_t payload = 0) {
  std::vector<std::uint8_t> t(20 + payload, 0);
  Put16(t, 0, sport);
  Put16(t, 2, dport);
  Put32(t, 4, seq);
  Put32(t, 8, ack);
  t[12] = 0x50;
  t[13] = flags;
  Put16(t, 14, 65535);
  for (std::size_t i = 0; i < payload; ++i) t[20 + i] = static_cast<std::uint8_t>(i);
  return Ipv4(6, src, dst, std::move(t));
}

inline std::vector<std::uint8_t> Udp(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                                     std::size_t payload = 4) {
  std::vector<std::uint8_t> u(8 + payload, 0);
  Put16(u, 0, sport);
  Put16(u, 2, dport);
  Put16(u, 4, static_cast<std::uint16_t>(u.size()));
  for (std::size_t i = 0; i < payload; ++i) u[8 + i] = static_cast<std::uint8_t>('a' + i % 26);
  return Ipv4(17, src, dst, std::move(u));
}

inline std::vector<std::uint8_t> Icmp(std::uint32_t src, std::uint32_t dst, std::uint8_t type, std::uint8_t code,
                                      std::uint16_t id, std::uint16_t seq = 1, std::size_t payload = 4) {
  std::vector<std::uint8_t> m(8 + payload, 0);
  m[0] = type;
  m[1] = code;
  Put16(m, 4, id);
  Put16(m, 6, seq);
  for (std::size_t i = 0; i < payload; ++i) m[8 + i] = static_cast<std::uint8_t>(i);
  return Ipv4(1, src, dst, std::move(m));
}

// An ICMP error of type/code from src to dst quoting the first 28 bytes of about.
inline std::vector<std::uint8_t> IcmpError(std::uint32_t src, std::uint32_t dst, std::uint8_t type, std::uint8_t code,
                                           const std::vector<std::uint8_t>& about) {
  std::vector<std::uint8_t> m(8, 0);
  m[0] = type;
  m[1] = code;
  m.insert(m.end(), about.begin(), about.begin() + std::min<std::size_t>(28, about.size()));
  return Ipv4(1, src, dst, std::move(m));
}

inline PacketAddress Addr(PacketLayer layer, bool outbound = false, std::uint32_t ifIdx = 7) {
  PacketAddress a;
  a.SetLayer(layer);
  a.SetOutbound(outbound);
  a.SetIfIdx(ifIdx);
  return a;
}

}  // namespace lumarest::platform::testing
