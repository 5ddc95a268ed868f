#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "intern/platform/wide.h"
#include "intern/wireguard/adapters-windows.h"
#include "intern/wireguard/dns-publish.h"
#include "intern/wireguard/host-net.h"

namespace lumarest::wireguard {

using common::Error;
using common::ErrorKind;

namespace {

void InitWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  });
}

class Socket {
 public:
  explicit Socket(int family) : s_(::socket(family, SOCK_DGRAM, IPPROTO_UDP)) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }
  bool ok() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

IP_ADAPTER_ADDRESSES* FindAdapter(std::vector<std::uint8_t>& buf, const std::string& ifname) {
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
    if (platform::Narrow(a->FriendlyName ? a->FriendlyName : L"") == ifname) return a;
  return nullptr;
}

}  // namespace

common::Status ListAdapters(std::vector<std::uint8_t>& buf) {
  ULONG size = 16 * 1024;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 4 && r == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    r = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r != NO_ERROR) return Error(fmt::format("list adapters: {}", platform::SystemMessage(r)));
  return common::Ok();
}

common::Result<std::vector<IPAddr>> InterfaceAddrs(const std::string& ifname) {
  std::vector<std::uint8_t> buf;
  if (auto st = ListAdapters(buf); !st) return st.error();
  auto* a = FindAdapter(buf, ifname);
  if (!a) return Error("route ip+net: no such network interface", ErrorKind::kNotExist);
  std::vector<IPAddr> out;
  for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
    if (!u->Address.lpSockaddr) continue;
    IPAddr ip;
    if (u->Address.lpSockaddr->sa_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr, 4);
      out.push_back(ip);
    } else if (u->Address.lpSockaddr->sa_family == AF_INET6) {
      ip.v4 = false;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(u->Address.lpSockaddr)->sin6_addr, 16);
      out.push_back(ip);
    }
  }
  return out;
}

common::Result<int> GetInterfaceIndexByName(const std::string& ifname) {
  std::vector<std::uint8_t> buf;
  if (auto st = ListAdapters(buf); !st) return st.error();
  auto* a = FindAdapter(buf, ifname);
  if (!a) return Error(fmt::format("interface {} not found", ifname), ErrorKind::kNotExist);
  // The IPv4 index; an adapter without IPv4 has only the IPv6 one.
  return static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
}

common::Result<std::string> GetAddress(const std::string& ifname) {
  std::vector<std::uint8_t> buf;
  if (auto st = ListAdapters(buf); !st) return st.error();
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (platform::Narrow(a->FriendlyName ? a->FriendlyName : L"") != ifname) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (u->Address.lpSockaddr && u->Address.lpSockaddr->sa_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr);
        IPAddr ip;
        std::memcpy(ip.bytes.data(), &sa->sin_addr, 4);
        return ip.String();
      }
    }
    return Error(fmt::format("interface {} has no ip address", ifname), ErrorKind::kNotExist);
  }
  return Error("route ip+net: no such network interface", ErrorKind::kNotExist);
}

std::optional<IPAddr> GetAddressOutbound() {
  InitWinsock();
  Socket s(AF_INET);
  if (!s.ok()) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = htonl(0x08080808);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) return std::nullopt;
  sockaddr_in local{};
  int len = sizeof(local);
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  IPAddr a;
  std::memcpy(a.bytes.data(), &local.sin_addr, 4);
  return a;
}

common::Result<UdpEndpoint> ResolveUDP(std::string_view hostPort) {
  if (auto ep = UdpEndpoint::Parse(hostPort)) return *ep;
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos)
    return Error(fmt::format("address {}: missing port in address", hostPort), ErrorKind::kInvalid);
  InitWinsock();
  std::string host(hostPort.substr(0, colon)), port(hostPort.substr(colon + 1));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Error(fmt::format("lookup {}: {}", host, platform::SystemMessage(static_cast<DWORD>(rc))), ErrorKind::kNotExist);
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
  InitWinsock();
  Socket s(target.ip.v4 ? AF_INET : AF_INET6);
  if (!s.ok()) return Error(fmt::format("socket: {}", platform::SystemMessage(WSAGetLastError())));
  sockaddr_storage ss{};
  int len;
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
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Error(fmt::format("dial udp {}: {}", target.String(), platform::SystemMessage(WSAGetLastError())));
  char zero = 0;
  (void)::send(s.get(), &zero, 1, 0);
  return common::Ok();
}

common::Status WritePrivateFile(const std::string& path, const std::string& content) {
  // Full access for SYSTEM and the Administrators group only, nothing inherited.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &sd,
                                                            nullptr))
    return Error(fmt::format("security descriptor: {}", platform::SystemMessage(GetLastError())));
  SECURITY_ATTRIBUTES sa{sizeof(sa), sd, FALSE};
  std::wstring wpath = platform::Widen(path);
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    LocalFree(sd);
    return Error(fmt::format("open {}: {}", path, platform::SystemMessage(e)),
                 e == ERROR_PATH_NOT_FOUND ? ErrorKind::kNotExist : ErrorKind::kOther);
  }
  // CREATE_ALWAYS keeps the security of a file that was already there.
  BOOL secured = SetFileSecurityW(wpath.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  DWORD secErr = GetLastError();
  LocalFree(sd);
  DWORD written = 0;
  BOOL ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok || written != content.size()) return Error(fmt::format("write {}: {}", path, platform::SystemMessage(e)));
  if (!secured) return Error(fmt::format("secure {}: {}", path, platform::SystemMessage(secErr)));
  return common::Ok();
}

std::vector<std::string> SystemDnsServers() {
  std::vector<std::string> out;
  ULONG size = 0;
  if (GetNetworkParams(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0 || size > 1024 * 1024) return out;
  std::vector<unsigned char> buf(size);
  auto* info = reinterpret_cast<FIXED_INFO*>(buf.data());
  if (GetNetworkParams(info, &size) != NO_ERROR) return out;
  for (const IP_ADDR_STRING* a = &info->DnsServerList; a != nullptr && out.size() < 8; a = a->Next) {
    std::string text(a->IpAddress.String, strnlen(a->IpAddress.String, sizeof a->IpAddress.String));
    in_addr parsed{};
    if (!text.empty() && inet_pton(AF_INET, text.c_str(), &parsed) == 1) out.push_back(text);
  }
  return out;
}

std::vector<std::string> AdapterDNSServers(int ifIndex) {
  std::vector<std::string> out;
  std::vector<std::uint8_t> buf;
  ULONG size = 16 * 1024;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  for (int i = 0; i < 3 && r == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    r = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                             reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (static_cast<int>(a->IfIndex) != ifIndex) continue;
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
      const sockaddr* sa = d->Address.lpSockaddr;
      if (!sa) continue;
      const unsigned char* b = nullptr;
      if (sa->sa_family == AF_INET) {
        b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
      } else if (sa->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(v6, mapped, 12) == 0) b = v6 + 12;
      }
      if (b) out.push_back(fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]));
    }
    break;
  }
  return out;
}

}  // namespace lumarest::wireguard
