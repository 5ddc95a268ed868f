#include "intern/platform/registry.h"

namespace lumarest::platform {

std::string RegTypeName(RegType type) {
  switch (type) {
    case RegType::kSz:
      return "REG_SZ";
    case RegType::kExpandSz:
      return "REG_EXPAND_SZ";
    case RegType::kMultiSz:
      return "REG_MULTI_SZ";
    case RegType::kDword:
      return "REG_DWORD";
  }
  return "REG_SZ";
}

common::Result<RegValue> ReadRegValue(Registry& reg, RegHive hive, const std::string& path, const std::string& name) {
  auto key = reg.OpenKey(hive, path, kRegQuery);
  if (!key) return key.error();
  return (*key)->GetValue(name);
}

}  // namespace lumarest::platform
