// The text protocol on wireguard-go's control socket: one request per connection.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "intern/platform/platform.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/uapi.h"

namespace lumarest::wireguard {

namespace {

using common::Error;
using common::ErrorKind;

constexpr int kIoTimeoutMs = 5000;
// Far above any real answer (a peer takes a few hundred bytes).
constexpr std::size_t kMaxAnswerBytes = 64u << 20;

std::string SocketDir() {
  auto d = platform::GetEnv("LUMAREST_WG_SOCKET_DIR");
  return d ? *d : std::string("/run/wireguard");
}

class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  common::Status Open(const std::string& name) {
    std::string path = SocketDir() + "/" + name + ".sock";
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (name.empty() || name.find('/') != std::string::npos || path.size() >= sizeof(sa.sun_path))
      return Error(fmt::format("no such device: {}", name), ErrorKind::kNotExist);
    memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Error(fmt::format("socket: {}", strerror(errno)));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      int e = errno;
      // A missing socket and one nobody listens on (a killed wireguard-go) both mean no device.
      if (e == ENOENT || e == ECONNREFUSED)
        return Error(fmt::format("device {} does not exist: {}", name, strerror(e)), ErrorKind::kNotExist);
      return Error(fmt::format("connect {}: {}", path, strerror(e)), e == EACCES ? ErrorKind::kDenied : ErrorKind::kOther);
    }
    return common::Ok();
  }

  common::Status Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("write to device: {}", strerror(errno)));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return common::Ok();
  }

  // Reads until the answer is whole (see AnswerReader), or until the device closes.
  common::Result<std::string> ReadAnswer(bool dropPeers = false) {
    AnswerReader answer(dropPeers, kMaxAnswerBytes);
    char buf[16384];
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, kIoTimeoutMs);
      if (r == 0) return Error("device did not answer in time", ErrorKind::kTimeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("poll device: {}", strerror(errno)));
      }
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("read from device: {}", strerror(errno)));
      }
      if (n == 0) return std::move(answer.Text());
      auto whole = answer.Take(std::string_view(buf, static_cast<std::size_t>(n)));
      if (!whole) return whole.error();
      if (*whole) return std::move(answer.Text());
    }
  }

 private:
  int fd_ = -1;
};

class UapiClient : public DeviceClient {
 public:
  common::Result<Device> GetDevice(const std::string& name) override { return Get(name, true); }
  common::Result<Device> GetInterface(const std::string& name) override { return Get(name, false); }

  common::Result<std::vector<std::string>> Devices() override {
    std::vector<std::string> out;
    DIR* dir = ::opendir(SocketDir().c_str());
    if (!dir) {
      if (errno == ENOENT) return out;
      return Error(fmt::format("read {}: {}", SocketDir(), strerror(errno)));
    }
    while (auto* e = ::readdir(dir)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.ends_with(".sock")) out.push_back(n.substr(0, n.size() - 5));
    }
    ::closedir(dir);
    return out;
  }

  common::Status ConfigureDevice(const std::string& name, const DeviceChange& change) override {
    // Validated before anything reaches the device: it applies a failing request up to the bad line.
    auto req = EncodeSetRequest(change);
    if (!req) return req.error();
    Conn c;
    if (auto st = c.Open(name); !st) return st;
    if (auto st = c.Send(*req); !st) return st;
    auto answer = c.ReadAnswer();
    if (!answer) return answer.error();
    return ParseSetResponse(*answer);
  }

 private:
  static common::Result<Device> Get(const std::string& name, bool withPeers) {
    Conn c;
    if (auto st = c.Open(name); !st) return st.error();
    if (auto st = c.Send("get=1\n\n"); !st) return st.error();
    auto answer = c.ReadAnswer(!withPeers);
    if (!answer) return answer.error();
    auto d = ParseGetResponse(*answer, withPeers);
    if (!d) return d.error();
    d->Name = name;
    return d;
  }
};

}  // namespace

std::unique_ptr<DeviceClient> NewPlatformDeviceClient() { return std::make_unique<UapiClient>(); }

}  // namespace lumarest::wireguard
