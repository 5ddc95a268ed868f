#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <optional>

#include "intern/platform/listening.h"

namespace lumarest::platform {

namespace {

// A busy host's table stays far below this; past it the read is refused rather than truncated.
constexpr std::size_t kMaxTableBytes = 32 * 1024 * 1024;

common::Result<std::string> ReadTable(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A kernel without IPv6 has no tcp6 table: no listeners there.
    if (errno == ENOENT) return std::string();
    return common::Error(fmt::format("open {}: {}", path, strerror(errno)));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      common::Error e(fmt::format("read {}: {}", path, strerror(errno)));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxTableBytes) {
      ::close(fd);
      return common::Error(fmt::format("read {}: table larger than {} bytes", path, kMaxTableBytes));
    }
  }
  ::close(fd);
  return out;
}

common::Result<std::vector<ListeningSocket>> ProcTable(bool v6) {
  auto text = ReadTable(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!text) return text.error();
  return ParseProcNetTcp(*text, v6);
}

// The reply time of a silent kernel, so that a sync never hangs on it.
constexpr int kDiagReplySeconds = 2;

std::atomic<std::uint32_t> diagSequence{1};

// A sock_diag socket connected to the kernel (so that no other process can write to it).
class DiagSocket {
 public:
  DiagSocket() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
      openError_ = errno;
      return;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    timeval tv{kDiagReplySeconds, 0};
    sockaddr_nl self{};
    socklen_t selfLen = sizeof self;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) {
      openError_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
    portId_ = self.nl_pid;
  }
  ~DiagSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  DiagSocket(const DiagSocket&) = delete;
  DiagSocket& operator=(const DiagSocket&) = delete;
  bool Open() const { return fd_ >= 0; }
  int OpenError() const { return openError_; }

  // The family's listeners; nullopt when the kernel refuses the dump (no such family or no support).
  common::Result<std::optional<std::vector<ListeningSocket>>> Listeners(int family) {
    struct {
      nlmsghdr head;
      inet_diag_req_v2 req;
    } msg{};
    const std::uint32_t seq = diagSequence.fetch_add(1, std::memory_order_relaxed);
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.head.nlmsg_seq = seq;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << TCP_LISTEN;
    for (;;) {
      ssize_t n = ::send(fd_, &msg, sizeof msg, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return common::Error(fmt::format("sock_diag request: {}", strerror(errno)));
      break;
    }
    auto read = [this](std::uint8_t* buf, std::size_t room) -> common::Result<std::size_t> {
      for (;;) {
        sockaddr_nl from{};
        socklen_t fromLen = sizeof from;
        // MSG_TRUNC: the datagram's whole length, so that a cut reply shows.
        ssize_t n = ::recvfrom(fd_, buf, room, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
          return common::Error(fmt::format("sock_diag: no reply within {} s", kDiagReplySeconds),
                               common::ErrorKind::kTimeout);
        if (n < 0) return common::Error(fmt::format("sock_diag reply: {}", strerror(errno)));
        // Only the kernel may answer; anything else counts as a read that brought nothing.
        if (from.nl_family != AF_NETLINK || from.nl_pid != 0) return std::size_t(0);
        return static_cast<std::size_t>(n);
      }
    };
    int refusal = 0;
    auto list = ReadSockDiagDump(read, seq, portId_, &refusal);
    if (list) return std::optional(std::move(*list));
    if (refusal == EOPNOTSUPP || refusal == ENOENT || refusal == EINVAL || refusal == EAFNOSUPPORT)
      return std::optional<std::vector<ListeningSocket>>();
    if (refusal != 0) return common::Error(fmt::format("sock_diag dump of family {}: {}", family, strerror(refusal)));
    return list.error().Wrap(fmt::format("sock_diag dump of family {}", family));
  }

 private:
  int fd_ = -1;
  int openError_ = 0;
  std::uint32_t portId_ = 0;
};

}  // namespace

common::Result<std::vector<ListeningSocket>> ProcListeningTcp() {
  auto l4 = ProcTable(false);
  if (!l4) return l4.error();
  auto l6 = ProcTable(true);
  if (!l6) return l6.error();
  l4->insert(l4->end(), l6->begin(), l6->end());
  return l4;
}

common::Result<std::vector<ListeningSocket>> SockDiagListeningTcp() {
  DiagSocket s;
  if (!s.Open())
    return common::Error(fmt::format("sock_diag socket: {}", strerror(s.OpenError())), common::ErrorKind::kNotExist);
  std::vector<ListeningSocket> out;
  for (int family : {AF_INET, AF_INET6}) {
    auto l = s.Listeners(family);
    if (!l) return l.error();
    if (!*l)
      return common::Error(fmt::format("sock_diag: the kernel refuses the dump of family {}", family),
                           common::ErrorKind::kNotExist);
    out.insert(out.end(), (*l)->begin(), (*l)->end());
  }
  return out;
}

// The sock_diag dump walks only the kernel's listening table; reading /proc/net/tcp walks every
// connection's as well, which costs milliseconds per call whatever the host's load.
common::Result<std::vector<ListeningSocket>> ListeningTcp() {
  DiagSocket s;
  if (!s.Open()) return ProcListeningTcp();
  std::vector<ListeningSocket> out;
  for (bool v6 : {false, true}) {
    auto l = s.Listeners(v6 ? AF_INET6 : AF_INET);
    if (!l) return l.error();
    // A refused family is read from /proc, where a kernel without IPv6 has no tcp6 table at all.
    if (!*l) {
      auto p = ProcTable(v6);
      if (!p) return p.error();
      *l = std::move(*p);
    }
    out.insert(out.end(), (*l)->begin(), (*l)->end());
  }
  return out;
}

}  // namespace lumarest::platform
