#include <windows.h>

#include <algorithm>
#include <vector>

#include "intern/platform/registry.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;

namespace {

Error RegError(LSTATUS code) {
  ErrorKind kind = ErrorKind::kOther;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::kNotExist;
  if (code == ERROR_ACCESS_DENIED) kind = ErrorKind::kDenied;
  return Error(SystemMessage(static_cast<DWORD>(code)), kind);
}

HKEY Root(RegHive hive) { return hive == RegHive::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

REGSAM Sam(unsigned access) {
  REGSAM sam = 0;
  if (access & kRegQuery) sam |= KEY_QUERY_VALUE;
  if (access & kRegSet) sam |= KEY_SET_VALUE;
  if (access == kRegAll) sam = KEY_ALL_ACCESS;
  return sam;
}

std::wstring KeyPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return Widen(path);
}

class WinKey final : public RegistryKey {
 public:
  explicit WinKey(HKEY key) : key_(key) {}
  ~WinKey() override { RegCloseKey(key_); }

  common::Result<RegValue> GetValue(const std::string& name) override {
    std::wstring wname = Widen(name);
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return RegError(rc);
    std::vector<BYTE> buf(size + sizeof(wchar_t) * 2, 0);
    DWORD got = size;
    rc = RegQueryValueExW(key_, wname.c_str(), nullptr, &type, buf.data(), &got);
    if (rc != ERROR_SUCCESS) return RegError(rc);
    RegValue out;
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ: {
        out.type = type == REG_SZ ? RegType::kSz : RegType::kExpandSz;
        std::wstring w(reinterpret_cast<const wchar_t*>(buf.data()), got / sizeof(wchar_t));
        while (!w.empty() && w.back() == L'\0') w.pop_back();
        out.text = Narrow(w);
        return out;
      }
      case REG_MULTI_SZ: {
        out.type = RegType::kMultiSz;
        const wchar_t* p = reinterpret_cast<const wchar_t*>(buf.data());
        std::size_t n = got / sizeof(wchar_t);
        std::size_t i = 0;
        while (i < n && p[i] != L'\0') {
          std::wstring item(p + i);
          out.multi.push_back(Narrow(item));
          i += item.size() + 1;
        }
        return out;
      }
      case REG_DWORD: {
        out.type = RegType::kDword;
        DWORD v = 0;
        std::copy_n(buf.data(), std::min<std::size_t>(sizeof(v), got), reinterpret_cast<BYTE*>(&v));
        out.dword = v;
        return out;
      }
      default:
        return Error("unsupported registry value type " + std::to_string(type), ErrorKind::kInvalid);
    }
  }

  common::Status SetValue(const std::string& name, const RegValue& value) override {
    std::wstring wname = Widen(name);
    LSTATUS rc = ERROR_SUCCESS;
    switch (value.type) {
      case RegType::kSz:
      case RegType::kExpandSz: {
        std::wstring w = Widen(value.text);
        rc = RegSetValueExW(key_, wname.c_str(), 0, value.type == RegType::kSz ? REG_SZ : REG_EXPAND_SZ,
                            reinterpret_cast<const BYTE*>(w.c_str()), static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
        break;
      }
      case RegType::kMultiSz: {
        std::wstring all;
        for (const auto& s : value.multi) {
          all += Widen(s);
          all.push_back(L'\0');
        }
        all.push_back(L'\0');
        rc = RegSetValueExW(key_, wname.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(all.data()),
                            static_cast<DWORD>(all.size() * sizeof(wchar_t)));
        break;
      }
      case RegType::kDword: {
        DWORD v = value.dword;
        rc = RegSetValueExW(key_, wname.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof(v));
        break;
      }
    }
    if (rc != ERROR_SUCCESS) return RegError(rc);
    return {};
  }

  common::Status DeleteValue(const std::string& name) override {
    LSTATUS rc = RegDeleteValueW(key_, Widen(name).c_str());
    if (rc != ERROR_SUCCESS) return RegError(rc);
    return {};
  }

 private:
  HKEY key_;
};

class WinRegistry final : public Registry {
 public:
  common::Result<std::unique_ptr<RegistryKey>> OpenKey(RegHive hive, const std::string& path,
                                                       unsigned access) override {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(Root(hive), KeyPath(path).c_str(), 0, Sam(access), &key);
    if (rc != ERROR_SUCCESS) return RegError(rc);
    return std::unique_ptr<RegistryKey>(std::make_unique<WinKey>(key));
  }

  common::Result<std::unique_ptr<RegistryKey>> CreateKey(RegHive hive, const std::string& path,
                                                         unsigned access) override {
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExW(Root(hive), KeyPath(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 Sam(access), nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return RegError(rc);
    return std::unique_ptr<RegistryKey>(std::make_unique<WinKey>(key));
  }

  common::Status DeleteKey(RegHive hive, const std::string& path) override {
    LSTATUS rc = RegDeleteTreeW(Root(hive), KeyPath(path).c_str());
    if (rc != ERROR_SUCCESS) return RegError(rc);
    rc = RegDeleteKeyW(Root(hive), KeyPath(path).c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return RegError(rc);
    return {};
  }
};

}  // namespace

Registry& SystemRegistry() {
  static WinRegistry* reg = new WinRegistry();
  return *reg;
}

}  // namespace lumarest::platform
