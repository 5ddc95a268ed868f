#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "intern/platform/packet-handle.h"

namespace lumarest::platform {

namespace {

common::Error SysError(std::string_view what, int err) {
  auto kind = (err == ENOENT || err == ENODEV) ? common::ErrorKind::kNotExist
              : (err == EPERM || err == EACCES) ? common::ErrorKind::kDenied
                                                 : common::ErrorKind::kOther;
  return common::Error(fmt::format("{}: {}", what, std::strerror(err)), kind);
}

// A TUN device standing for one diverting handle: what the host routes into it is what the
// handle receives, and what is sent enters the host's stack as if it arrived on the device.
class TunPacketHandle : public PacketHandle {
 public:
  TunPacketHandle(int fd, int wake, std::uint32_t ifIdx, PacketLayer layer, PacketFilter filter)
      : fd_(fd), wake_(wake), ifIdx_(ifIdx), layer_(layer), filter_(std::move(filter)) {}
  ~TunPacketHandle() override { Close(); }

  common::Result<std::size_t> Recv(std::span<std::uint8_t> buf, PacketAddress& addr) override {
    for (;;) {
      if (shut_.load()) return common::Error("packet handle shut down", common::ErrorKind::kClosed);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return SysError("poll packet device", errno);
      }
      if (fds[1].revents) {
        std::uint64_t v;
        if (::read(wake_, &v, sizeof v) < 0) { /* drained by another reader */ }
        if (shut_.load()) return common::Error("packet handle shut down", common::ErrorKind::kClosed);
        return common::Error("packet receive cancelled", common::ErrorKind::kClosed);
      }
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return SysError("read packet device", errno);
      }
      // The route steers the role's traffic here; whatever else arrives is not this handle's.
      PacketFilter::Context ctx{false, [](std::uint32_t) { return true; }};
      if (!filter_.Matches(buf.first(static_cast<std::size_t>(n)), ctx)) continue;
      addr = PacketAddress();
      addr.SetLayer(layer_);
      addr.SetIfIdx(ifIdx_);
      return static_cast<std::size_t>(n);
    }
  }
  common::Status Send(std::span<const std::uint8_t> packet, const PacketAddress&) override {
    if (::write(fd_, packet.data(), packet.size()) < 0) return SysError("write packet device", errno);
    return common::Ok();
  }
  void CalcChecksums(std::span<std::uint8_t> packet, PacketAddress&) override { CalcChecksumsPortable(packet); }
  void Shutdown() override {
    shut_.store(true);
    Cancel();
  }
  void Cancel() override {
    std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) { /* counter full: a wake-up is pending anyway */ }
  }
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
  }

 private:
  int fd_;
  int wake_;
  std::uint32_t ifIdx_;
  PacketLayer layer_;
  PacketFilter filter_;
  std::atomic<bool> shut_{false};
};

}  // namespace

std::string PacketDeviceName(const PacketOpenRequest& request) {
  return fmt::format("pk{}{}", request.layer == PacketLayer::kNetworkForward ? 'f' : 'n', std::abs(int(request.priority)));
}

common::Result<std::unique_ptr<PacketHandle>> OpenPacketHandle(const PacketOpenRequest& request) {
  auto filter = PacketFilter::Compile(request.filter);
  if (!filter) return filter.error();
  const std::string name = PacketDeviceName(request);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return SysError("packet capture is not available: open /dev/net/tun", errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int err = errno;
    ::close(fd);
    return SysError(fmt::format("packet capture is not available: attach {}", name), err);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return SysError("eventfd", err);
  }
  std::uint32_t idx = 0;
  if (int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); s >= 0) {
    if (::ioctl(s, SIOCGIFINDEX, &ifr) == 0) idx = static_cast<std::uint32_t>(ifr.ifr_ifindex);
    ::close(s);
  }
  return std::unique_ptr<PacketHandle>(new TunPacketHandle(fd, wake, idx, request.layer, std::move(*filter)));
}

}  // namespace lumarest::platform
