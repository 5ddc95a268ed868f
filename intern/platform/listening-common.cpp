#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstddef>
#endif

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

// The Linux netlink layout of a sock_diag reply, by offset, so that every build (and the fuzzer) can
// parse one; on Linux it is checked against the system's headers below.
constexpr std::size_t kNlHeaderSize = 16;
constexpr std::uint16_t kNlTypeError = 2;
constexpr std::uint16_t kNlTypeDone = 3;
constexpr std::uint16_t kNlTypeSockDiag = 20;
constexpr std::size_t kDiagMsgSize = 72;
constexpr std::size_t kDiagFamilyAt = 0, kDiagStateAt = 1, kDiagPortAt = 4, kDiagSrcAt = 8;
constexpr std::uint8_t kLinuxInet = 2, kLinuxInet6 = 10, kLinuxTcpListen = 10;

#ifdef __linux__
static_assert(NLMSG_HDRLEN == kNlHeaderSize && sizeof(nlmsghdr) == kNlHeaderSize);
static_assert(NLMSG_ERROR == kNlTypeError && NLMSG_DONE == kNlTypeDone && SOCK_DIAG_BY_FAMILY == kNlTypeSockDiag);
static_assert(sizeof(inet_diag_msg) == kDiagMsgSize);
static_assert(offsetof(inet_diag_msg, idiag_family) == kDiagFamilyAt);
static_assert(offsetof(inet_diag_msg, idiag_state) == kDiagStateAt);
static_assert(offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_sport) == kDiagPortAt);
static_assert(offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_src) == kDiagSrcAt);
static_assert(AF_INET == kLinuxInet && AF_INET6 == kLinuxInet6 && TCP_LISTEN == kLinuxTcpListen);
#endif

std::uint32_t Host32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint16_t Host16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
std::int32_t HostInt(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// The kernel sends an errno negated; any code, however odd, gives a positive number.
int ErrnoOf(std::int32_t code) {
  const std::int64_t e = code < 0 ? -static_cast<std::int64_t>(code) : code;
  return static_cast<int>(std::min<std::int64_t>(e, 0x7fffffff));
}

common::Error DiagError(const std::string& what) {
  return common::Error("sock_diag reply: " + what, common::ErrorKind::kInvalid);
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

common::Result<SockDiagBatch> ParseSockDiagListeners(const std::uint8_t* data, std::size_t size, std::uint32_t seq,
                                                     std::uint32_t portId, int* kernelError) {
  if (kernelError) *kernelError = 0;
  SockDiagBatch out;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t left = size - at;
    if (left < kNlHeaderSize) return DiagError(fmt::format("{} bytes after the last message", left));
    const std::uint8_t* m = data + at;
    const std::uint32_t len = Host32(m);
    const std::uint16_t type = Host16(m + 4);
    if (len < kNlHeaderSize) return DiagError(fmt::format("message length {} shorter than its header", len));
    if (len > left) return DiagError(fmt::format("message length {} past the end ({} bytes left)", len, left));
    if (Host32(m + 8) != seq) return DiagError(fmt::format("sequence {}, expected {}", Host32(m + 8), seq));
    if (Host32(m + 12) != portId) return DiagError(fmt::format("port id {}, expected {}", Host32(m + 12), portId));
    const std::uint8_t* body = m + kNlHeaderSize;
    const std::size_t bodySize = len - kNlHeaderSize;
    if (type == kNlTypeDone) {
      // A dump that failed halfway ends with its (negative) errno in place of a count.
      const std::int32_t code = bodySize >= 4 ? HostInt(body) : 0;
      if (code < 0) {
        if (kernelError) *kernelError = ErrnoOf(code);
        return common::Error(fmt::format("sock_diag dump failed: kernel error {}", ErrnoOf(code)));
      }
      out.done = true;
      return out;
    }
    if (type == kNlTypeError) {
      if (bodySize < 4) return DiagError("error message without its code");
      const std::int32_t code = HostInt(body);
      if (code == 0) return DiagError("acknowledgement in place of a dump");
      if (kernelError) *kernelError = ErrnoOf(code);
      return common::Error(fmt::format("sock_diag request: kernel error {}", ErrnoOf(code)));
    }
    if (type == kNlTypeSockDiag) {
      if (bodySize < kDiagMsgSize) return DiagError(fmt::format("socket message of {} bytes", bodySize));
      const std::uint8_t family = body[kDiagFamilyAt];
      if (body[kDiagStateAt] == kLinuxTcpListen && (family == kLinuxInet || family == kLinuxInet6)) {
        ListeningSocket l;
        l.port = (int(body[kDiagPortAt]) << 8) | body[kDiagPortAt + 1];
        if (family == kLinuxInet)
          MapV4(l, body + kDiagSrcAt);
        else
          std::memcpy(l.ip.data(), body + kDiagSrcAt, 16);
        out.sockets.push_back(l);
      }
    }
    // Messages are padded to four bytes; the last one's padding may be left off.
    at += std::min<std::size_t>((std::size_t(len) + 3) & ~std::size_t(3), left);
  }
  return out;
}

common::Result<std::vector<ListeningSocket>> ReadSockDiagDump(const SockDiagRead& read, std::uint32_t seq,
                                                              std::uint32_t portId, int* firstReplyError,
                                                              const SockDiagLimits& limits) {
  if (firstReplyError) *firstReplyError = 0;
  std::vector<ListeningSocket> out;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(limits.room);
  std::size_t total = 0;
  bool replied = false;
  for (std::size_t reads = 0; reads < limits.maxReads; ++reads) {
    auto n = read(buf.get(), limits.room);
    if (!n) return n.error();
    if (*n > limits.room) return common::Error(fmt::format("sock_diag reply of {} bytes cut to {}", *n, limits.room));
    total += *n;
    if (total > limits.maxBytes)
      return common::Error(fmt::format("sock_diag dump larger than {} bytes", limits.maxBytes),
                           common::ErrorKind::kInvalid);
    int kernelError = 0;
    auto batch = ParseSockDiagListeners(buf.get(), *n, seq, portId, &kernelError);
    if (!batch) {
      if (!replied && firstReplyError) *firstReplyError = kernelError;
      return batch.error();
    }
    replied = replied || *n > 0;
    out.insert(out.end(), batch->sockets.begin(), batch->sockets.end());
    if (batch->done) return out;
  }
  return common::Error(fmt::format("sock_diag dump without its end after {} reads", limits.maxReads),
                       common::ErrorKind::kInvalid);
}

}  // namespace lumarest::platform
