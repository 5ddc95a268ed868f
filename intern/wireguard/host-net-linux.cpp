#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "intern/wireguard/dns-publish.h"
#include "intern/wireguard/host-net.h"

namespace lumarest::wireguard {

using common::Error;
using common::ErrorKind;

common::Result<std::string> GetAddress(const std::string& ifname) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error(fmt::format("getifaddrs: {}", strerror(errno)));
  bool found = false;
  std::string out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (ifname != a->ifa_name) continue;
    found = true;
    if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && out.empty()) {
      char buf[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof(buf));
      out = buf;
    }
  }
  ::freeifaddrs(list);
  if (!found) return Error(fmt::format("route ip+net: no such network interface"), ErrorKind::kNotExist);
  if (out.empty()) return Error(fmt::format("interface {} has no ip address", ifname), ErrorKind::kNotExist);
  return out;
}

common::Result<std::vector<IPAddr>> InterfaceAddrs(const std::string& ifname) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error(fmt::format("getifaddrs: {}", strerror(errno)));
  bool found = false;
  std::vector<IPAddr> out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (ifname != a->ifa_name) continue;
    found = true;
    if (!a->ifa_addr) continue;
    IPAddr ip;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      out.push_back(ip);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ip.v4 = false;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      out.push_back(ip);
    }
  }
  ::freeifaddrs(list);
  if (!found) return Error("route ip+net: no such network interface", ErrorKind::kNotExist);
  return out;
}

common::Result<int> GetInterfaceIndexByName(const std::string& ifname) {
  unsigned idx = ifname.empty() ? 0 : ::if_nametoindex(ifname.c_str());
  if (idx == 0) return Error(fmt::format("interface {} not found", ifname), ErrorKind::kNotExist);
  return static_cast<int>(idx);
}

std::optional<IPAddr> GetAddressOutbound() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = htonl(0x08080808);
  std::optional<IPAddr> out;
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // connect on UDP only picks the route and source address; nothing is sent.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    IPAddr a;
    std::memcpy(a.bytes.data(), &local.sin_addr, 4);
    out = a;
  }
  ::close(fd);
  return out;
}

common::Result<UdpEndpoint> ResolveUDP(std::string_view hostPort) {
  if (auto ep = UdpEndpoint::Parse(hostPort)) return *ep;
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return Error(fmt::format("address {}: missing port in address", hostPort), ErrorKind::kInvalid);
  std::string host(hostPort.substr(0, colon)), port(hostPort.substr(colon + 1));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Error(fmt::format("lookup {}: {}", host, gai_strerror(rc)), ErrorKind::kNotExist);
  std::optional<UdpEndpoint> v4, v6;
  for (auto* r = res; r; r = r->ai_next) {
    UdpEndpoint ep;
    if (r->ai_family == AF_INET && !v4) {
      auto* sa = reinterpret_cast<sockaddr_in*>(r->ai_addr);
      std::memcpy(ep.ip.bytes.data(), &sa->sin_addr, 4);
      ep.port = ntohs(sa->sin_port);
      v4 = ep;
    } else if (r->ai_family == AF_INET6 && !v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(r->ai_addr);
      ep.ip.v4 = false;
      std::memcpy(ep.ip.bytes.data(), &sa->sin6_addr, 16);
      ep.port = ntohs(sa->sin6_port);
      v6 = ep;
    }
  }
  ::freeaddrinfo(res);
  if (v4) return *v4;
  if (v6) return *v6;
  return Error(fmt::format("lookup {}: no address", host), ErrorKind::kNotExist);
}

common::Status SendNudgeDatagram(const UdpEndpoint& target) {
  int fd = ::socket(target.ip.v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("socket: {}", strerror(errno)));
  sockaddr_storage ss{};
  socklen_t len;
  if (target.ip.v4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(target.port);
    std::memcpy(&sa->sin_addr, target.ip.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(target.port);
    std::memcpy(&sa->sin6_addr, target.ip.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error e(fmt::format("dial udp {}: {}", target.String(), strerror(errno)));
    ::close(fd);
    return e;
  }
  char zero = 0;
  (void)::send(fd, &zero, 1, MSG_NOSIGNAL);
  ::close(fd);
  return common::Ok();
}

common::Status WritePrivateFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, strerror(errno)), errno == ENOENT ? ErrorKind::kNotExist : ErrorKind::kOther);
  // An older file may have been readable by others.
  if (::fchmod(fd, 0600) != 0) {
    Error e(fmt::format("chmod {}: {}", path, strerror(errno)));
    ::close(fd);
    return e;
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e(fmt::format("write {}: {}", path, strerror(errno)));
      ::close(fd);
      return e;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Error(fmt::format("close {}: {}", path, strerror(errno)));
  return common::Ok();
}

std::vector<std::string> SystemDnsServers() {
  std::vector<std::string> out;
  int fd = ::open("/etc/resolv.conf", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // A resolver file is small; more than this is not read.
  std::string text(64 * 1024, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n <= 0) return out;
  text.resize(static_cast<std::size_t>(n));
  std::size_t start = 0;
  while (start < text.size() && out.size() < 8) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    char word[16] = {}, addr[64] = {};
    std::string line = text.substr(start, end - start);
    if (std::sscanf(line.c_str(), " %15s %63s", word, addr) == 2 && std::strcmp(word, "nameserver") == 0) {
      in_addr a{};
      if (::inet_pton(AF_INET, addr, &a) == 1) out.push_back(addr);
    }
    start = end + 1;
  }
  return out;
}

// Linux keeps one resolver list for the host, not one per interface.
std::vector<std::string> AdapterDNSServers(int) { return SystemDnsServers(); }

}  // namespace lumarest::wireguard
