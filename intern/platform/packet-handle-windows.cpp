#include <windows.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "intern/platform/packet-handle.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

namespace {

// The driver DLL's entry points, declared from their calling contract; the address record is
// the 80 bytes of PacketAddress.
using OpenFn = HANDLE(__cdecl*)(const char* filter, int layer, INT16 priority, UINT64 flags);
using RecvFn = BOOL(__cdecl*)(HANDLE, void* packet, UINT len, UINT* recvLen, void* addr);
using SendFn = BOOL(__cdecl*)(HANDLE, const void* packet, UINT len, UINT* sendLen, const void* addr);
using ShutdownFn = BOOL(__cdecl*)(HANDLE, int how);
using CloseFn = BOOL(__cdecl*)(HANDLE);
using ChecksumsFn = BOOL(__cdecl*)(void* packet, UINT len, void* addr, UINT64 flags);

constexpr int kShutdownBoth = 3;

struct Api {
  OpenFn open = nullptr;
  RecvFn recv = nullptr;
  SendFn send = nullptr;
  ShutdownFn shutdown = nullptr;
  CloseFn close = nullptr;
  ChecksumsFn checksums = nullptr;
};

common::Error NotAvailable(const std::string& why) {
  return common::Error("packet capture is not available: " + why, common::ErrorKind::kNotExist);
}

common::Result<const Api*> LoadApi() {
  static Api api;
  static common::Status loaded = [] {
    // Only from the program's own folder or System32, never from the working directory.
    HMODULE m = LoadLibraryExW(L"WinDivert.dll", nullptr,
                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) return common::Status(NotAvailable(fmt::format("load WinDivert.dll: {}", SystemMessage(GetLastError()))));
    auto get = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
    api.open = reinterpret_cast<OpenFn>(get("WinDivertOpen"));
    api.recv = reinterpret_cast<RecvFn>(get("WinDivertRecv"));
    api.send = reinterpret_cast<SendFn>(get("WinDivertSend"));
    api.shutdown = reinterpret_cast<ShutdownFn>(get("WinDivertShutdown"));
    api.close = reinterpret_cast<CloseFn>(get("WinDivertClose"));
    api.checksums = reinterpret_cast<ChecksumsFn>(get("WinDivertHelperCalcChecksums"));
    if (!api.open || !api.recv || !api.send || !api.shutdown || !api.close || !api.checksums)
      return common::Status(NotAvailable("WinDivert.dll lacks an entry point"));
    return common::Ok();
  }();
  if (!loaded) return loaded.error();
  return &api;
}

class DriverPacketHandle : public PacketHandle {
 public:
  DriverPacketHandle(const Api* api, HANDLE h) : api_(api), h_(h) {}
  ~DriverPacketHandle() override { Close(); }

  common::Result<std::size_t> Recv(std::span<std::uint8_t> buf, PacketAddress& addr) override {
    UINT got = 0;
    if (!api_->recv(h_, buf.data(), static_cast<UINT>(buf.size()), &got, addr.data())) {
      DWORD err = GetLastError();
      auto kind = (err == ERROR_NO_DATA || err == ERROR_OPERATION_ABORTED || err == ERROR_INVALID_HANDLE)
                      ? common::ErrorKind::kClosed
                      : common::ErrorKind::kOther;
      return common::Error(fmt::format("packet receive: {}", SystemMessage(err)), kind);
    }
    return static_cast<std::size_t>(got);
  }
  common::Status Send(std::span<const std::uint8_t> packet, const PacketAddress& addr) override {
    UINT sent = 0;
    if (!api_->send(h_, packet.data(), static_cast<UINT>(packet.size()), &sent, addr.data()))
      return common::Error(fmt::format("packet send: {}", SystemMessage(GetLastError())));
    return common::Ok();
  }
  void CalcChecksums(std::span<std::uint8_t> packet, PacketAddress& addr) override {
    api_->checksums(packet.data(), static_cast<UINT>(packet.size()), addr.data(), 0);
  }
  void Shutdown() override {
    if (h_ != INVALID_HANDLE_VALUE) api_->shutdown(h_, kShutdownBoth);
    Cancel();
  }
  void Cancel() override {
    if (h_ != INVALID_HANDLE_VALUE) CancelIoEx(h_, nullptr);
  }
  void Close() override {
    if (h_ != INVALID_HANDLE_VALUE) api_->close(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  const Api* api_;
  HANDLE h_;
};

}  // namespace

std::string PacketDeviceName(const PacketOpenRequest&) { return {}; }

common::Result<std::unique_ptr<PacketHandle>> OpenPacketHandle(const PacketOpenRequest& request) {
  // The driver understands more than the subset; refusing what this program cannot read keeps
  // every filter it opens one whose meaning the tests check.
  if (auto f = PacketFilter::Compile(request.filter); !f) return f.error();
  auto api = LoadApi();
  if (!api) return api.error();
  HANDLE h = (*api)->open(request.filter.c_str(), static_cast<int>(request.layer), request.priority, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // No driver file, or the driver service cannot be installed or started.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_SERVICE_DOES_NOT_EXIST ||
        err == ERROR_SERVICE_DISABLED || err == ERROR_DRIVER_BLOCKED || err == 577 /* invalid image hash: unsigned driver */)
      return NotAvailable(fmt::format("open driver: {}", SystemMessage(err)));
    return common::Error(fmt::format("open packet handle: {}", SystemMessage(err)),
                         err == ERROR_ACCESS_DENIED ? common::ErrorKind::kDenied : common::ErrorKind::kOther);
  }
  return std::unique_ptr<PacketHandle>(new DriverPacketHandle(*api, h));
}

}  // namespace lumarest::platform
