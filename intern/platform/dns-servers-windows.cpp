#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <fmt/format.h>

#include <string>

#include "intern/platform/dns-servers.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

common::Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    return common::Error(
        fmt::format("open {}: {}", path, SystemMessage(e)),
        e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? common::ErrorKind::kNotExist : common::ErrorKind::kOther);
  }
  std::string text;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD e = GetLastError();
      CloseHandle(h);
      return common::Error(fmt::format("read {}: {}", path, SystemMessage(e)));
    }
    if (n == 0) break;
    if (text.size() + n > maxBytes) {
      CloseHandle(h);
      return common::Error(fmt::format("{} is larger than {} bytes", path, maxBytes), common::ErrorKind::kInvalid);
    }
    text.append(buf, n);
  }
  CloseHandle(h);
  return text;
}

common::Result<std::vector<std::uint32_t>> SystemDnsServers4() {
  std::vector<std::uint8_t> buf;
  ULONG size = 16 * 1024;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the size query and the read: a few tries, within a sane size.
  for (int i = 0; i < 4 && r == ERROR_BUFFER_OVERFLOW && size <= 4 * 1024 * 1024; ++i) {
    buf.resize(size);
    r = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r == ERROR_NO_DATA) return std::vector<std::uint32_t>{};
  if (r != NO_ERROR) return common::Error(fmt::format("list adapters: {}", SystemMessage(r)));
  std::vector<std::uint32_t> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a && out.size() < kMaxDnsServers; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* d = a->FirstDnsServerAddress; d && out.size() < kMaxDnsServers; d = d->Next) {
      const sockaddr* sa = d->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET || d->Address.iSockaddrLength < static_cast<INT>(sizeof(sockaddr_in)))
        continue;
      const std::uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
      bool seen = false;
      for (auto s : out) seen = seen || s == ip;
      if (ip != 0 && !seen) out.push_back(ip);
    }
  }
  return out;
}

}  // namespace lumarest::platform
