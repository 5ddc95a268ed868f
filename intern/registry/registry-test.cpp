#include "intern/registry/registry.h"

#include <gtest/gtest.h>

#include "intern/registry/fake-registry.h"
#include "intern/uuid/uuid.h"

namespace lumarest::registry {
namespace {

using platform::RegHive;
using platform::RegType;
using platform::RegValue;

class RegistryValuesTest : public ::testing::Test {
 protected:
  void SetGUID(RegValue v) { reg_.Set(RegHive::kLocalMachine, kIdentityKey, kIdentityValue, std::move(v)); }
  testing::FakeRegistry reg_;
};

TEST_F(RegistryValuesTest, StoredIdentifierIsNormalisedOrAbsent) {
  const struct {
    const char* name;
    RegValue value;
    std::string want;
  } cases[] = {
      {"upper case with blanks",
       {.text = "  0B7E5D5E-3C1F-4A8E-9A55-1D2F3E4A5B6C \t"},
       "0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6c"},
      {"expandable text",
       {.type = RegType::kExpandSz, .text = "0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6c"},
       "0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6c"},
      {"35 characters", {.text = "0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6"}, ""},
      {"underscore", {.text = "0b7e5d5e_3c1f-4a8e-9a55-1d2f3e4a5b6c"}, ""},
      {"not text", {.type = RegType::kDword, .dword = 7}, ""},
  };
  for (const auto& c : cases) {
    SetGUID(c.value);
    EXPECT_EQ(Stored(reg_), c.want) << c.name;
  }
}

TEST_F(RegistryValuesTest, MissingKeyIsAnErrorAndStoreCreatesIt) {
  auto got = GetCwGUID(reg_);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(common::ErrorKind::kNotExist));
  EXPECT_EQ(Stored(reg_), "");

  ASSERT_TRUE(Store(" 0B7E5D5E-3C1F-4A8E-9A55-1D2F3E4A5B6C", reg_).ok());
  const RegValue* v = reg_.Get(RegHive::kLocalMachine, kIdentityKey, kIdentityValue);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, RegType::kSz);
  EXPECT_EQ(v->text, "0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6c");

  reg_.RefuseWrites(true);
  EXPECT_FALSE(Store("11111111-2222-4333-8444-555555555555", reg_).ok());
  EXPECT_EQ(Stored(reg_), "0b7e5d5e-3c1f-4a8e-9a55-1d2f3e4a5b6c");
}

TEST_F(RegistryValuesTest, AnInvalidStoredIdentifierGivesAFreshOneEachTime) {
  SetGUID({.text = "not-an-identifier"});
  uuid::SetStoredReader([this] { return Stored(reg_); });
  const std::string a = uuid::GetUUID(), b = uuid::GetUUID();
  uuid::SetStoredReader(nullptr);
  EXPECT_TRUE(uuid::IsValid(a));
  EXPECT_NE(a, b);
}

TEST_F(RegistryValuesTest, RunEntryNeedsTheKeyAndHoldsAQuotedPath) {
  const std::string exe = R"(C:\Program Files\Lumarest\lumarest-ui.exe)";
  EXPECT_FALSE(AddRun("Lumarest Load Systray", RunCommandLine(exe), reg_).ok()) << "the Run key must exist";
  reg_.Set(RegHive::kCurrentUser, kRunKey, "Other", {.text = "x"});
  ASSERT_TRUE(AddRun("Lumarest Load Systray", RunCommandLine(exe), reg_).ok());
  const RegValue* v = reg_.Get(RegHive::kCurrentUser, kRunKey, "Lumarest Load Systray");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, RegType::kSz);
  EXPECT_EQ(v->text, "\"" + exe + "\"");
  EXPECT_EQ(RunCommandLine(v->text), v->text) << "an already quoted path is not quoted twice";
  ASSERT_TRUE(DeleteRun("Lumarest Load Systray", reg_).ok());
  EXPECT_EQ(reg_.Get(RegHive::kCurrentUser, kRunKey, "Lumarest Load Systray"), nullptr);
  EXPECT_NE(reg_.Get(RegHive::kCurrentUser, kRunKey, "Other"), nullptr);
}

TEST_F(RegistryValuesTest, InstallationTypeIsDesktopOnlyForClient) {
  EXPECT_FALSE(GetWindowsInstallationType(reg_).ok());
  const struct {
    const char* stored;
    const char* want;
  } cases[] = {{"Client", "Desktop"}, {"Server", "Server"}, {"Server Core", "Server"}, {"", "Server"}};
  for (const auto& c : cases) {
    reg_.Set(RegHive::kLocalMachine, kCurrentVersionKey, "InstallationType", {.text = c.stored});
    auto got = GetWindowsInstallationType(reg_);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.stored;
  }
}

}  // namespace
}  // namespace lumarest::registry
