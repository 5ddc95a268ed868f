#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "intern/platform/poller.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

// WSAPoll over every watched socket and a loopback socket of its own that Wake sends to. The
// waiting thread keeps its own copy of the set (and a use of each socket, so that no handle is
// closed and reused under the poll); Add and Remove only mark the set changed and wake it.
struct UdpPoller::Impl {
  struct Reg {
    std::shared_ptr<UdpSocket> sock;
    std::uint64_t tag = 0;
  };
  mutable std::mutex mu;
  std::vector<Reg> regs;
  std::uint64_t generation = 0;
  std::shared_ptr<UdpSocket> wakeSock;
  UdpAddr wakeAddr;

  // Set while a Wait uses held and fds; otherwise Remove lets go of a held socket itself, so that
  // a socket removed after the last Wait is released (and its port free) when it is closed.
  bool waiting = false;

  // The waiting thread's own while waiting; under mu otherwise.
  std::uint64_t seen = ~0ull;
  std::vector<Reg> held;  // each with a use taken
  std::vector<WSAPOLLFD> fds;
  std::size_t next = 0;

  void Drop() {
    for (auto& r : held) UdpPoller::Release(*r.sock);
    held.clear();
  }
  ~Impl() {
    Drop();
    if (wakeSock) wakeSock->Close();
  }
};

UdpPoller::UdpPoller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpPoller::~UdpPoller() = default;

common::Result<std::unique_ptr<UdpPoller>> UdpPoller::New() {
  auto impl = std::make_unique<Impl>();
  auto s = UdpSocket::Listen("127.0.0.1:0");
  if (!s.ok()) return s.error().Wrap("poller");
  impl->wakeSock = *s;
  impl->wakeAddr = (*s)->LocalAddr();
  return std::unique_ptr<UdpPoller>(new UdpPoller(std::move(impl)));
}

common::Status UdpPoller::Add(const std::shared_ptr<UdpSocket>& sock, std::uint64_t tag) {
  if (tag == ~0ull) return Error("poller: reserved tag", ErrorKind::kInvalid);
  if (sock->Closed()) return Error("poller add: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& r : impl_->regs)
      if (r.sock == sock) return Error("poller add: already watched", ErrorKind::kExists);
    impl_->regs.push_back({sock, tag});
    ++impl_->generation;
  }
  Wake();
  return {};
}

void UdpPoller::Remove(const std::shared_ptr<UdpSocket>& sock) {
  bool found = false;
  {
    std::lock_guard lock(impl_->mu);
    for (std::size_t i = 0; i < impl_->regs.size(); ++i) {
      if (impl_->regs[i].sock != sock) continue;
      impl_->regs[i] = std::move(impl_->regs.back());
      impl_->regs.pop_back();
      ++impl_->generation;
      found = true;
      break;
    }
    if (found && !impl_->waiting) {
      auto& held = impl_->held;
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (held[i].sock != sock) continue;
        UdpPoller::Release(*held[i].sock);
        held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
  }
  if (found) Wake();
}

common::Result<int> UdpPoller::Wait(std::uint64_t* tags, int max, std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  int out = 0;
  {
    std::lock_guard lock(m.mu);
    if (m.seen != m.generation) {
      m.Drop();
      m.fds.clear();
      std::intptr_t wh = EnterHandle(*m.wakeSock);
      if (wh == -1) return Error("poller: " + std::string(kClosedSocketText), ErrorKind::kClosed);
      Release(*m.wakeSock);
      m.fds.push_back(WSAPOLLFD{static_cast<SOCKET>(wh), POLLRDNORM, 0});
      for (const auto& r : m.regs) {
        std::intptr_t h = EnterHandle(*r.sock);
        if (h == -1) {
          // Closed while watched: reported once, so that its owner reads the close and removes it.
          if (out < max) tags[out++] = r.tag;
          continue;
        }
        m.held.push_back(r);
        m.fds.push_back(WSAPOLLFD{static_cast<SOCKET>(h), POLLRDNORM, 0});
      }
      m.seen = m.generation;
    }
    if (out > 0) return out;
    m.waiting = true;
  }
  struct Done {
    Impl& m;
    ~Done() {
      std::lock_guard lock(m.mu);
      m.waiting = false;
    }
  } done{m};
  for (auto& f : m.fds) f.revents = 0;
  int rc = WSAPoll(m.fds.data(), static_cast<ULONG>(m.fds.size()),
                   timeout.count() < 0 ? -1 : static_cast<INT>(timeout.count()));
  if (rc == SOCKET_ERROR) return Error("WSAPoll: " + SystemMessage(static_cast<DWORD>(WSAGetLastError())));
  if (rc == 0) return 0;
  constexpr SHORT kReady = POLLRDNORM | POLLERR | POLLHUP | POLLNVAL;
  if (m.fds[0].revents & kReady) {
    std::uint8_t buf[16];
    UdpMessage msgs[8];
    for (auto& x : msgs) x = UdpMessage{buf, sizeof buf, 0, {}};
    while (true) {
      auto r = m.wakeSock->TryRecvBatch(msgs, 8);
      if (!r.ok() || *r < 8) break;
    }
  }
  // The scan starts where the last one stopped, so that more ready sockets than max are all
  // served in turn.
  const std::size_t n = m.held.size();
  std::size_t i = n ? m.next % n : 0;
  for (std::size_t k = 0; k < n && out < max; ++k, i = (i + 1) % n)
    if (m.fds[i + 1].revents & kReady) tags[out++] = m.held[i].tag;
  m.next = i;
  return out;
}

void UdpPoller::Wake() {
  std::uint8_t b = 0;
  (void)impl_->wakeSock->SendTo(&b, 1, impl_->wakeAddr);
}

}  // namespace lumarest::platform
