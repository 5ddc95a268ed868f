#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "intern/platform/poller.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {
constexpr std::uint64_t kWakeTag = ~0ull;
constexpr int kMaxEvents = 128;
}  // namespace

struct UdpPoller::Impl {
  int ep = -1;
  int wake = -1;
  ~Impl() {
    if (wake >= 0) ::close(wake);
    if (ep >= 0) ::close(ep);
  }
};

UdpPoller::UdpPoller(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpPoller::~UdpPoller() = default;

common::Result<std::unique_ptr<UdpPoller>> UdpPoller::New() {
  auto impl = std::make_unique<Impl>();
  impl->ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (impl->ep < 0) return Error(std::string("epoll_create1: ") + std::strerror(errno));
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake < 0) return Error(std::string("eventfd: ") + std::strerror(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(impl->ep, EPOLL_CTL_ADD, impl->wake, &ev) != 0)
    return Error(std::string("epoll_ctl: ") + std::strerror(errno));
  return std::unique_ptr<UdpPoller>(new UdpPoller(std::move(impl)));
}

common::Status UdpPoller::Add(const std::shared_ptr<UdpSocket>& sock, std::uint64_t tag) {
  if (tag == kWakeTag) return Error("poller: reserved tag", ErrorKind::kInvalid);
  std::intptr_t h = EnterHandle(*sock);
  if (h == -1) return Error("poller add: " + std::string(kClosedSocketText), ErrorKind::kClosed);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag;
  int rc = ::epoll_ctl(impl_->ep, EPOLL_CTL_ADD, static_cast<int>(h), &ev);
  int err = errno;
  Release(*sock);
  if (rc != 0) return Error(std::string("poller add: ") + std::strerror(err), err == EEXIST ? ErrorKind::kExists : ErrorKind::kOther);
  return {};
}

void UdpPoller::Remove(const std::shared_ptr<UdpSocket>& sock) {
  // A socket whose descriptor is already gone left the epoll set with it.
  std::intptr_t h = HoldHandle(*sock);
  if (h == -1) return;
  (void)::epoll_ctl(impl_->ep, EPOLL_CTL_DEL, static_cast<int>(h), nullptr);
  Release(*sock);
}

common::Result<int> UdpPoller::Wait(std::uint64_t* tags, int max, std::chrono::milliseconds timeout) {
  epoll_event evs[kMaxEvents];
  if (max > kMaxEvents) max = kMaxEvents;
  if (max < 1) return 0;
  int n = ::epoll_wait(impl_->ep, evs, max, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  if (n < 0) {
    if (errno == EINTR) return 0;
    return Error(std::string("epoll_wait: ") + std::strerror(errno));
  }
  int out = 0;
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.u64 == kWakeTag) {
      std::uint64_t v;
      (void)!::read(impl_->wake, &v, sizeof v);
      continue;
    }
    tags[out++] = evs[i].data.u64;
  }
  return out;
}

void UdpPoller::Wake() {
  std::uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
}

}  // namespace lumarest::platform
