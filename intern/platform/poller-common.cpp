#include "intern/platform/poller.h"

namespace lumarest::platform {

std::intptr_t UdpPoller::HoldHandle(const UdpSocket& s) {
  s.uses_.fetch_add(1, std::memory_order_acq_rel);
  std::intptr_t h = s.handle_.load();
  if (h == -1) s.Leave();
  return h;
}

std::intptr_t UdpPoller::EnterHandle(const UdpSocket& s) {
  if (!s.Enter()) return -1;
  std::intptr_t h = s.handle_.load();
  if (h == -1) s.Leave();
  return h;
}

void UdpPoller::Release(const UdpSocket& s) { s.Leave(); }

}  // namespace lumarest::platform
