#include <windows.h>

#include <fmt/format.h>

#include "intern/platform/dns-cache.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

common::Status FlushDnsCache() {
  using FlushFn = BOOL(WINAPI*)();
  static FlushFn fn = nullptr;
  static common::Status loaded = [] {
    HMODULE m = LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return common::Status(common::Error(fmt::format("load dnsapi.dll: {}", SystemMessage(GetLastError()))));
    fn = reinterpret_cast<FlushFn>(reinterpret_cast<void*>(GetProcAddress(m, "DnsFlushResolverCache")));
    if (!fn) return common::Status(common::Error("DnsFlushResolverCache is not available"));
    return common::Ok();
  }();
  if (!loaded) return loaded;
  if (!fn()) return common::Error(fmt::format("DnsFlushResolverCache: {}", SystemMessage(GetLastError())));
  return common::Ok();
}

}  // namespace lumarest::platform
