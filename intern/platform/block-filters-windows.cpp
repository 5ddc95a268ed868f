#include <windows.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "intern/platform/block-filters.h"
#include "intern/platform/platform.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

namespace {

// Our own copies of the filtering platform's records, field for field (x64 layout).
struct wfpGUID {
  std::uint32_t data1;
  std::uint16_t data2, data3;
  std::uint8_t data4[8];
};
struct wfpDisplayData {
  wchar_t* name;
  wchar_t* description;
};
struct wfpByteBlob {
  std::uint32_t size;
  std::uint8_t* data;
};
struct wfpSession {
  wfpGUID sessionKey;
  wfpDisplayData displayData;
  std::uint32_t flags;
  std::uint32_t txnWaitTimeoutInMSec;
  DWORD processId;
  void* sid;
  wchar_t* username;
  BOOL kernelMode;
};
struct wfpSublayer {
  wfpGUID subLayerKey;
  wfpDisplayData displayData;
  std::uint16_t flags;
  wfpGUID* providerKey;
  wfpByteBlob providerData;
  std::uint16_t weight;
};
struct wfpV6AddrMask {
  std::uint8_t addr[16];
  std::uint8_t prefixLength;
};
struct wfpValue {
  std::uint32_t type;
  union {
    std::uint64_t* uint64;
    wfpV6AddrMask* v6AddrMask;
    void* any;
  };
};
struct wfpFilterCondition {
  wfpGUID fieldKey;
  std::uint32_t matchType;
  wfpValue conditionValue;
};
struct wfpAction {
  std::uint32_t type;
  wfpGUID filterType;
};
struct wfpFilter {
  wfpGUID filterKey;
  wfpDisplayData displayData;
  std::uint32_t flags;
  wfpGUID* providerKey;
  wfpByteBlob providerData;
  wfpGUID layerKey;
  wfpGUID subLayerKey;
  wfpValue weight;
  std::uint32_t numFilterConditions;
  wfpFilterCondition* filterCondition;
  wfpAction action;
  union {
    std::uint64_t rawContext;
    wfpGUID providerContextKey;
  };
  wfpGUID* reserved;
  std::uint64_t filterId;
  wfpValue effectiveWeight;
};
static_assert(sizeof(wfpFilter) == 200, "FWPM_FILTER0 layout");
static_assert(sizeof(wfpSession) == 72, "FWPM_SESSION0 layout");
static_assert(sizeof(wfpSublayer) == 72, "FWPM_SUBLAYER0 layout");

constexpr std::uint32_t kSessionFlagDynamic = 1;
constexpr std::uint32_t kAuthnWinNT = 10;
constexpr std::uint32_t kV6AddrMask = 257;
constexpr std::uint32_t kMatchEqual = 0;
constexpr std::uint32_t kActionBlock = 0x1001;

constexpr wfpGUID kRouteSublayerKey{0x60a19669, 0x92d3, 0x4272, {0x97, 0x0d, 0xc3, 0x3f, 0xd5, 0x3b, 0x4d, 0x95}};
constexpr wfpGUID kConditionIPRemoteAddress{0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr wfpGUID kLayerAleAuthConnectV6{0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdb, 0x3b, 0x6b, 0x4}};

using EngineOpenFn = DWORD(WINAPI*)(const wchar_t*, std::uint32_t, void*, const wfpSession*, HANDLE*);
using SubLayerAddFn = DWORD(WINAPI*)(HANDLE, const wfpSublayer*, void*);
using FilterAddFn = DWORD(WINAPI*)(HANDLE, const wfpFilter*, void*, std::uint64_t*);
using FilterDeleteFn = DWORD(WINAPI*)(HANDLE, std::uint64_t);
using EngineCloseFn = DWORD(WINAPI*)(HANDLE);

struct Api {
  EngineOpenFn open = nullptr;
  SubLayerAddFn subLayerAdd = nullptr;
  FilterAddFn filterAdd = nullptr;
  FilterDeleteFn filterDelete = nullptr;
  EngineCloseFn close = nullptr;
  common::Status loaded;
};

template <typename F>
bool Resolve(HMODULE m, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  return out != nullptr;
}

const Api& Fwpuclnt() {
  static const Api api = [] {
    Api a;
    HMODULE m = LoadLibraryExW(L"fwpuclnt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!m) {
      a.loaded = common::Error(fmt::format("load fwpuclnt.dll: {}", SystemMessage(GetLastError())));
      return a;
    }
    if (!Resolve(m, "FwpmEngineOpen0", a.open) || !Resolve(m, "FwpmSubLayerAdd0", a.subLayerAdd) ||
        !Resolve(m, "FwpmFilterAdd0", a.filterAdd) || !Resolve(m, "FwpmFilterDeleteById0", a.filterDelete) ||
        !Resolve(m, "FwpmEngineClose0", a.close))
      a.loaded = common::Error("fwpuclnt.dll lacks a filtering-platform entry point");
    return a;
  }();
  return api;
}

common::Error Failed(const char* entry, DWORD code) {
  return common::Error(fmt::format("{}: {}", entry, SystemMessage(code)));
}

class WfpSession : public BlockFilters {
 public:
  explicit WfpSession(HANDLE engine) : engine_(engine) {}
  ~WfpSession() override { Fwpuclnt().close(engine_); }

  common::Result<std::uint64_t> AddBlock(const std::array<std::uint8_t, 16>& network, int bits,
                                         const std::string& name) override {
    wfpV6AddrMask mask{};
    std::memcpy(mask.addr, network.data(), 16);
    mask.prefixLength = static_cast<std::uint8_t>(bits);
    wfpFilterCondition cond{};
    cond.fieldKey = kConditionIPRemoteAddress;
    cond.matchType = kMatchEqual;
    cond.conditionValue.type = kV6AddrMask;
    cond.conditionValue.v6AddrMask = &mask;
    std::wstring wname = Widen(name);
    wfpFilter f{};
    f.displayData.name = wname.data();
    f.layerKey = kLayerAleAuthConnectV6;
    f.subLayerKey = kRouteSublayerKey;
    f.weight.type = 0;
    f.numFilterConditions = 1;
    f.filterCondition = &cond;
    f.action.type = kActionBlock;
    std::uint64_t id = 0;
    if (DWORD r = Fwpuclnt().filterAdd(engine_, &f, nullptr, &id); r != 0) return Failed("FwpmFilterAdd0", r);
    return id;
  }

  common::Status Delete(std::uint64_t id) override {
    if (DWORD r = Fwpuclnt().filterDelete(engine_, id); r != 0) return Failed("FwpmFilterDeleteById0", r);
    return common::Ok();
  }

 private:
  HANDLE engine_;
};

}  // namespace

std::string BlockFiltersStateDir() { return {}; }
std::string BlockFiltersStateFile() { return {}; }

common::Result<std::unique_ptr<BlockFilters>> OpenBlockFilters() {
  const Api& api = Fwpuclnt();
  if (!api.loaded.ok()) return api.loaded.error();
  std::wstring name = L"Lumarest";
  wfpSession session{};
  session.displayData.name = name.data();
  session.flags = kSessionFlagDynamic;
  HANDLE engine = nullptr;
  if (DWORD r = api.open(nullptr, kAuthnWinNT, nullptr, &session, &engine); r != 0) return Failed("FwpmEngineOpen0", r);
  wfpSublayer sub{};
  sub.subLayerKey = kRouteSublayerKey;
  sub.displayData.name = name.data();
  sub.weight = 0x100;
  if (DWORD r = api.subLayerAdd(engine, &sub, nullptr); r != 0) {
    api.close(engine);
    return Failed("FwpmSubLayerAdd0", r);
  }
  return std::unique_ptr<BlockFilters>(new WfpSession(engine));
}

}  // namespace lumarest::platform
