#pragma once
// The Windows registry. Linux: a file-backed store under the simulated Windows root
// ($WINSIM_ROOT/state/registry.json, else the parent of %SystemRoot%), shared with the test
// harness; keys and value names are compared without case, as on Windows.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::platform {

enum class RegHive { kLocalMachine, kCurrentUser };

enum class RegType { kSz, kExpandSz, kMultiSz, kDword };

// Access asked for when a key is opened; a write through a key opened for queries only fails.
enum RegAccess : unsigned {
  kRegQuery = 1,
  kRegSet = 2,
  kRegAll = kRegQuery | kRegSet,
};

struct RegValue {
  RegType type = RegType::kSz;
  std::string text;                 // kSz, kExpandSz (unexpanded)
  std::vector<std::string> multi;   // kMultiSz
  std::uint32_t dword = 0;          // kDword
};

// "REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD".
std::string RegTypeName(RegType type);

// An open key; closed by its destructor. A missing value fails with kNotExist.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  virtual common::Result<RegValue> GetValue(const std::string& name) = 0;
  virtual common::Status SetValue(const std::string& name, const RegValue& value) = 0;
  virtual common::Status DeleteValue(const std::string& name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // A missing key fails with kNotExist.
  virtual common::Result<std::unique_ptr<RegistryKey>> OpenKey(RegHive hive, const std::string& path,
                                                               unsigned access) = 0;
  // Opens the key, creating it and its parents when missing.
  virtual common::Result<std::unique_ptr<RegistryKey>> CreateKey(RegHive hive, const std::string& path,
                                                                 unsigned access) = 0;
  // Deletes the key with its values and subkeys; a missing key fails with kNotExist.
  virtual common::Status DeleteKey(RegHive hive, const std::string& path) = 0;
};

// The host's registry.
Registry& SystemRegistry();

// Convenience forms over a registry.
common::Result<RegValue> ReadRegValue(Registry& reg, RegHive hive, const std::string& path, const std::string& name);

}  // namespace lumarest::platform
