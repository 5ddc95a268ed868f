#include <winsock2.h>
#include <windows.h>

#include <fmt/format.h>

#include <mutex>

#include "intern/platform/listening.h"

namespace lumarest::platform {

namespace {

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);

// Loaded from the system folder only, on first use.
GetExtendedTcpTableFn TableProc() {
  static GetExtendedTcpTableFn fn = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE m = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m) fn = reinterpret_cast<GetExtendedTcpTableFn>(reinterpret_cast<void*>(GetProcAddress(m, "GetExtendedTcpTable")));
  });
  return fn;
}

constexpr int kTableOwnerPidListener = 3;

common::Result<std::vector<ListeningSocket>> ReadTable(int family) {
  auto fn = TableProc();
  if (!fn) return common::Error("GetExtendedTcpTable is not available");
  DWORD size = 0;
  fn(nullptr, &size, FALSE, static_cast<ULONG>(family), kTableOwnerPidListener, 0);
  if (size == 0) return std::vector<ListeningSocket>{};
  std::vector<std::uint8_t> buf(size);
  DWORD got = size;
  DWORD r = fn(buf.data(), &got, FALSE, static_cast<ULONG>(family), kTableOwnerPidListener, 0);
  if (r != NO_ERROR) return common::Error(fmt::format("GetExtendedTcpTable({}): error {}", family, r));
  return ParseTcpTable(buf.data(), buf.size(), family);
}

}  // namespace

common::Result<std::vector<ListeningSocket>> ListeningTcp() {
  auto v4 = ReadTable(AF_INET);
  if (!v4) return v4.error();
  auto v6 = ReadTable(AF_INET6);
  if (!v6) return v6.error();
  v4->insert(v4->end(), v6->begin(), v6->end());
  return v4;
}

}  // namespace lumarest::platform
