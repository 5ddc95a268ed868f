#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <cstring>

#include "intern/platform/adapters.h"

namespace lumarest::platform {

namespace {

int PrefixOf(const sockaddr* mask, int family) {
  if (!mask) return family == AF_INET ? 32 : 128;
  const std::uint8_t* b = family == AF_INET ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                                            : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int n = family == AF_INET ? 4 : 16, ones = 0;
  for (int i = 0; i < n; ++i) ones += __builtin_popcount(b[i]);
  return ones;
}

}  // namespace

common::Result<std::vector<Adapter>> Adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return common::Error(fmt::format("getifaddrs: {}", strerror(errno)));
  std::vector<Adapter> out;
  auto find = [&](const char* name) -> Adapter& {
    for (auto& a : out)
      if (a.name == name) return a;
    Adapter a;
    a.name = name;
    a.index = static_cast<int>(::if_nametoindex(name));
    out.push_back(std::move(a));
    return out.back();
  };
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Adapter& ad = find(a->ifa_name);
    ad.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
    ad.loopback = a->ifa_flags & IFF_LOOPBACK;
    if (!a->ifa_addr) continue;
    const int fam = a->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      bool zero = true;
      for (int i = 0; i < ll->sll_halen; ++i) zero = zero && ll->sll_addr[i] == 0;
      if (!zero) ad.mac = FormatMac(ll->sll_addr, ll->sll_halen);
    } else if (fam == AF_INET) {
      AdapterAddress x;
      x.ip.resize(4);
      std::memcpy(x.ip.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      x.prefix = PrefixOf(a->ifa_netmask, AF_INET);
      ad.addresses.push_back(std::move(x));
    } else if (fam == AF_INET6) {
      AdapterAddress x;
      x.ip.resize(16);
      std::memcpy(x.ip.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      x.prefix = PrefixOf(a->ifa_netmask, AF_INET6);
      ad.addresses.push_back(std::move(x));
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace lumarest::platform
