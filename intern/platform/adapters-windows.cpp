#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <fmt/format.h>

#include <cstring>

#include "intern/platform/adapters.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

common::Result<std::vector<Adapter>> Adapters() {
  std::vector<std::uint8_t> buf;
  ULONG size = 16 * 1024;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the size query and the read: a few tries.
  for (int i = 0; i < 4 && r == ERROR_BUFFER_OVERFLOW; ++i) {
    buf.resize(size);
    r = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r == ERROR_NO_DATA) return std::vector<Adapter>{};
  if (r != NO_ERROR) return common::Error(fmt::format("list adapters: {}", SystemMessage(r)));
  std::vector<Adapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Adapter ad;
    ad.name = Narrow(a->FriendlyName ? a->FriendlyName : L"");
    ad.index = static_cast<int>(a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex);
    ad.up = a->OperStatus == IfOperStatusUp;
    ad.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    if (a->PhysicalAddressLength > 0) ad.mac = FormatMac(a->PhysicalAddress, a->PhysicalAddressLength);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      AdapterAddress x;
      x.prefix = u->OnLinkPrefixLength;
      if (sa->sa_family == AF_INET) {
        x.ip.resize(4);
        std::memcpy(x.ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      } else if (sa->sa_family == AF_INET6) {
        x.ip.resize(16);
        std::memcpy(x.ip.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
      } else {
        continue;
      }
      ad.addresses.push_back(std::move(x));
    }
    out.push_back(std::move(ad));
  }
  return out;
}

}  // namespace lumarest::platform
