// The WireGuard driver through its own device-control requests. The adapter is found by name in
// the adapter table; its device interface through SetupAPI, which every Windows install has. No
// library of WireGuard for Windows is needed.
#include <winsock2.h>
#include <ws2ipdef.h>
#include <windows.h>
#include <iphlpapi.h>
#include <setupapi.h>

#include <fmt/format.h>

#include <algorithm>

#include "intern/platform/platform.h"
#include "intern/platform/wide.h"
#include "intern/wireguard/adapters-windows.h"
#include "intern/wireguard/device.h"
#include "intern/wireguard/driver-layout.h"

namespace lumarest::wireguard {

namespace {

using common::Error;
using common::ErrorKind;

// GUID_DEVINTERFACE_NET.
const GUID kNetInterfaceClass = {0xCAC88484, 0x7515, 0x4C03, {0x82, 0xE6, 0x71, 0xA8, 0x7A, 0xBA, 0xC3, 0x61}};

Error NotExist(const std::string& name) { return Error(fmt::format("device {} does not exist", name), ErrorKind::kNotExist); }

// The adapter table's GUID for the adapter with that friendly name; empty when there is none.
common::Result<std::string> AdapterGuid(const std::string& name) {
  std::vector<std::uint8_t> buf;
  if (auto st = ListAdapters(buf); !st) return st.error();
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next)
    if (a->FriendlyName && platform::Narrow(a->FriendlyName) == name && a->AdapterName) return std::string(a->AdapterName);
  return std::string();
}

std::vector<std::string> MultiSz(const std::vector<wchar_t>& w) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < w.size() && w[i] != L'\0';) {
    std::wstring one(&w[i]);
    out.push_back(platform::Narrow(one));
    i += one.size() + 1;
  }
  return out;
}

// Every present net-class device interface with what the match needs.
std::vector<driver::InterfaceCandidate> NetInterfaces() {
  std::vector<driver::InterfaceCandidate> out;
  HDEVINFO set = SetupDiGetClassDevsW(&kNetInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return out;
  for (DWORD i = 0; i < 4096; ++i) {
    SP_DEVICE_INTERFACE_DATA ifd{};
    ifd.cbSize = sizeof ifd;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kNetInterfaceClass, i, &ifd)) break;
    DWORD need = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &ifd, nullptr, 0, &need, nullptr);
    if (need < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || need > 65536) continue;
    std::vector<std::uint8_t> detailBuf(need);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBuf.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &ifd, detail, need, nullptr, &dev)) continue;
    driver::InterfaceCandidate c;
    c.path = platform::Narrow(detail->DevicePath);

    std::vector<wchar_t> ids(1024, L'\0');
    DWORD type = 0;
    if (SetupDiGetDeviceRegistryPropertyW(set, &dev, SPDRP_HARDWAREID, &type, reinterpret_cast<BYTE*>(ids.data()),
                                          static_cast<DWORD>((ids.size() - 2) * sizeof(wchar_t)), nullptr))
      c.hardwareIds = MultiSz(ids);

    HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_QUERY_VALUE);
    if (key != INVALID_HANDLE_VALUE) {
      wchar_t guid[64] = {};
      DWORD size = sizeof guid - sizeof(wchar_t);
      if (RegQueryValueExW(key, L"NetCfgInstanceId", nullptr, &type, reinterpret_cast<BYTE*>(guid), &size) ==
              ERROR_SUCCESS &&
          type == REG_SZ)
        c.netCfgInstanceId = platform::Narrow(guid);
      RegCloseKey(key);
    }
    out.push_back(std::move(c));
  }
  SetupDiDestroyDeviceInfoList(set);
  return out;
}

class Control {
 public:
  ~Control() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  common::Status Open(const std::string& name) {
    auto guid = AdapterGuid(name);
    if (!guid) return guid.error().Wrap("find device " + name);
    if (guid->empty()) return NotExist(name);
    const std::string path = driver::FindDriverInterface(NetInterfaces(), *guid);
    if (path.empty()) return NotExist(name);
    h_ = CreateFileW(platform::Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) {
      const DWORD e = GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_DEV_NOT_EXIST) return NotExist(name);
      return Error(fmt::format("open device {}: {}", name, platform::SystemMessage(e)),
                   e == ERROR_ACCESS_DENIED ? ErrorKind::kDenied : ErrorKind::kOther);
    }
    return common::Ok();
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

class DriverClient : public DeviceClient {
 public:
  common::Result<Device> GetDevice(const std::string& name) override {
    Control c;
    if (auto st = c.Open(name); !st) return st.error();
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      DWORD bytes = 0;
      if (DeviceIoControl(c.get(), driver::kIoctlGet, nullptr, 0, buf.data(), static_cast<DWORD>(buf.size()), &bytes,
                          nullptr)) {
        buf.resize(std::min<std::size_t>(bytes, buf.size()));
        break;
      }
      const DWORD e = GetLastError();
      if (e != ERROR_MORE_DATA) return Error(fmt::format("read device {}: {}", name, platform::SystemMessage(e)));
      // The driver names the size it needs; peers may have been added since, so never shrink.
      const std::size_t want = std::max<std::size_t>(bytes, buf.size() * 2);
      if (want > driver::kMaxGetBytes)
        return Error(fmt::format("read device {}: configuration larger than {} bytes", name, driver::kMaxGetBytes));
      buf.assign(want, 0);
    }
    auto d = driver::DecodeDevice(buf, name);
    if (!d) return d.error().Wrap("read device " + name);
    return d;
  }

  common::Result<std::vector<std::string>> Devices() override {
    std::vector<std::string> out;
    std::vector<std::uint8_t> buf;
    if (auto st = ListAdapters(buf); !st) return st.error();
    const auto ifaces = NetInterfaces();
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
      if (!a->FriendlyName || !a->AdapterName) continue;
      if (!driver::FindDriverInterface(ifaces, a->AdapterName).empty()) out.push_back(platform::Narrow(a->FriendlyName));
    }
    return out;
  }

  common::Status ConfigureDevice(const std::string& name, const DeviceChange& change) override {
    auto buf = driver::EncodeChange(change);
    if (!buf) return buf.error();
    Control c;
    if (auto st = c.Open(name); !st) return st;
    // A direct-input request: the driver reads the configuration from the output buffer.
    DWORD bytes = static_cast<DWORD>(buf->size());
    if (!DeviceIoControl(c.get(), driver::kIoctlSet, nullptr, 0, buf->data(), bytes, &bytes, nullptr))
      return Error(fmt::format("configure device {}: {}", name, platform::SystemMessage(GetLastError())));
    return common::Ok();
  }
};

}  // namespace

std::unique_ptr<DeviceClient> NewPlatformDeviceClient() { return std::make_unique<DriverClient>(); }

}  // namespace lumarest::wireguard
