#include "cmd/lumarest/daemon/core/machine-path.h"

#include <gtest/gtest.h>

#include <map>

namespace lumarest::daemon {
namespace {

// One key with one value, in memory.
class OneValue final : public platform::Registry {
 public:
  struct Key final : platform::RegistryKey {
    explicit Key(OneValue* r) : r(r) {}
    common::Result<platform::RegValue> GetValue(const std::string& name) override {
      if (!r->value || name != "Path") return common::Error("not found", common::ErrorKind::kNotExist);
      return *r->value;
    }
    common::Status SetValue(const std::string&, const platform::RegValue& v) override {
      ++r->writes;
      if (r->failWrite) return common::Error("Access is denied.", common::ErrorKind::kDenied);
      r->value = v;
      return {};
    }
    common::Status DeleteValue(const std::string&) override { return {}; }
    OneValue* r;
  };
  common::Result<std::unique_ptr<platform::RegistryKey>> OpenKey(platform::RegHive, const std::string& path,
                                                                 unsigned) override {
    if (!keyExists || path != kMachineEnvironmentKey) return common::Error("not found", common::ErrorKind::kNotExist);
    return std::unique_ptr<platform::RegistryKey>(std::make_unique<Key>(this));
  }
  common::Result<std::unique_ptr<platform::RegistryKey>> CreateKey(platform::RegHive h, const std::string& p,
                                                                   unsigned a) override {
    return OpenKey(h, p, a);
  }
  common::Status DeleteKey(platform::RegHive, const std::string&) override { return {}; }

  bool keyExists = true;
  bool failWrite = false;
  std::optional<platform::RegValue> value;
  int writes = 0;
};

TEST(MachinePathTest, OnlyATextValueWithVariablesIsRewritten) {
  using platform::RegType;
  struct Case {
    const char* name;
    RegType type;
    std::string text;
    bool repaired;
    RegType after;
  } cases[] = {
      {"REG_SZ with a variable", RegType::kSz, R"(%SystemRoot%\system32;C:\Tools)", true, RegType::kExpandSz},
      {"already REG_EXPAND_SZ", RegType::kExpandSz, R"(%SystemRoot%\system32)", false, RegType::kExpandSz},
      {"REG_SZ without a variable", RegType::kSz, R"(C:\Windows\system32)", false, RegType::kSz},
  };
  for (const auto& c : cases) {
    OneValue reg;
    reg.value = platform::RegValue{.type = c.type, .text = c.text};
    auto r = RepairMachinePathType(reg);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.repaired) << c.name;
    EXPECT_EQ(reg.value->type, c.after) << c.name;
    EXPECT_EQ(reg.value->text, c.text) << c.name;
    EXPECT_EQ(reg.writes, c.repaired ? 1 : 0) << c.name;
  }
}

TEST(MachinePathTest, FailuresAreReturned) {
  OneValue missingKey;
  missingKey.keyExists = false;
  EXPECT_FALSE(RepairMachinePathType(missingKey).ok());

  OneValue missingValue;
  EXPECT_FALSE(RepairMachinePathType(missingValue).ok());

  OneValue readOnly;
  readOnly.failWrite = true;
  readOnly.value = platform::RegValue{.type = platform::RegType::kSz, .text = "%X%"};
  EXPECT_FALSE(RepairMachinePathType(readOnly).ok());
}

}  // namespace
}  // namespace lumarest::daemon
