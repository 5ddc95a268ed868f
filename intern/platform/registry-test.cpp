#include "intern/platform/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "intern/platform/platform.h"

namespace lumarest::platform {
namespace {

namespace fs = std::filesystem;

// Linux: a simulated host of its own. Windows: a scratch key of the current user.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumarest-registry-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(root_ / "state");
    SetEnv("WINSIM_ROOT", root_.string());
    (void)SystemRegistry().DeleteKey(RegHive::kCurrentUser, kBase);
  }
  void TearDown() override {
    (void)SystemRegistry().DeleteKey(RegHive::kCurrentUser, kBase);
    UnsetEnv("WINSIM_ROOT");
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static constexpr const char* kBase = R"(Software\LumarestRegistryTest)";
  fs::path root_;
};

TEST_F(RegistryTest, ValuesOfEveryKindSurviveAWriteAndARead) {
  auto key = SystemRegistry().CreateKey(RegHive::kCurrentUser, std::string(kBase) + R"(\Kinds)", kRegAll);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  const RegValue values[] = {
      {.type = RegType::kSz, .text = "plain text"},
      {.type = RegType::kExpandSz, .text = R"(%SystemRoot%\System32)"},
      {.type = RegType::kMultiSz, .multi = {"one", "two words"}},
      {.type = RegType::kDword, .dword = 7},
  };
  for (const auto& v : values) {
    const std::string name = "V" + RegTypeName(v.type);
    ASSERT_TRUE((*key)->SetValue(name, v).ok()) << name;
    auto got = ReadRegValue(SystemRegistry(), RegHive::kCurrentUser, std::string(kBase) + R"(\Kinds)", name);
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Message();
    EXPECT_EQ(got->type, v.type) << name;
    EXPECT_EQ(got->text, v.text) << name;
    EXPECT_EQ(got->multi, v.multi) << name;
    EXPECT_EQ(got->dword, v.dword) << name;
  }
}

TEST_F(RegistryTest, NamesAreComparedWithoutCase) {
  auto key = SystemRegistry().CreateKey(RegHive::kCurrentUser, std::string(kBase) + R"(\Case)", kRegAll);
  ASSERT_TRUE(key.ok());
  ASSERT_TRUE((*key)->SetValue("Path", RegValue{.text = "a"}).ok());
  auto got = ReadRegValue(SystemRegistry(), RegHive::kCurrentUser, std::string(kBase) + R"(\CASE)", "PATH");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->text, "a");
  ASSERT_TRUE((*key)->SetValue("PATH", RegValue{.text = "b"}).ok());
  EXPECT_EQ(ReadRegValue(SystemRegistry(), RegHive::kCurrentUser, std::string(kBase) + R"(\case)", "path")->text, "b");
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotExist) {
  auto missing = SystemRegistry().OpenKey(RegHive::kCurrentUser, std::string(kBase) + R"(\Nowhere)", kRegQuery);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(common::ErrorKind::kNotExist));

  auto key = SystemRegistry().CreateKey(RegHive::kCurrentUser, std::string(kBase) + R"(\Some)", kRegAll);
  ASSERT_TRUE(key.ok());
  auto value = (*key)->GetValue("Absent");
  ASSERT_FALSE(value.ok());
  EXPECT_TRUE(value.error().Is(common::ErrorKind::kNotExist));
  EXPECT_TRUE((*key)->DeleteValue("Absent").error().Is(common::ErrorKind::kNotExist));
}

TEST_F(RegistryTest, DeletingAKeyRemovesItsSubkeys) {
  ASSERT_TRUE(SystemRegistry().CreateKey(RegHive::kCurrentUser, std::string(kBase) + R"(\Tree\Leaf)", kRegAll).ok());
  ASSERT_TRUE(SystemRegistry().DeleteKey(RegHive::kCurrentUser, std::string(kBase) + R"(\Tree)").ok());
  EXPECT_FALSE(SystemRegistry().OpenKey(RegHive::kCurrentUser, std::string(kBase) + R"(\Tree\Leaf)", kRegQuery).ok());
  EXPECT_TRUE(SystemRegistry()
                  .DeleteKey(RegHive::kCurrentUser, std::string(kBase) + R"(\Tree)")
                  .error()
                  .Is(common::ErrorKind::kNotExist));
}

#ifndef _WIN32
// The harness reads and writes the same store: state/registry.json.
TEST_F(RegistryTest, TheStoreIsTheHarnessFile) {
  {
    std::ofstream(root_ / "state" / "registry.json")
        << R"({"HKEY_LOCAL_MACHINE\\SYSTEM\\Env": {"Path": {"type": "REG_SZ", "data": "%X%;C:\\bin"}}})";
  }
  auto got = ReadRegValue(SystemRegistry(), RegHive::kLocalMachine, R"(SYSTEM\Env)", "Path");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->type, RegType::kSz);
  EXPECT_EQ(got->text, R"(%X%;C:\bin)");

  auto key = SystemRegistry().OpenKey(RegHive::kLocalMachine, R"(SYSTEM\Env)", kRegQuery);
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE((*key)->SetValue("Path", RegValue{}).error().Is(common::ErrorKind::kDenied));

  key = SystemRegistry().OpenKey(RegHive::kLocalMachine, R"(SYSTEM\Env)", kRegAll);
  ASSERT_TRUE((*key)->SetValue("Path", RegValue{.type = RegType::kExpandSz, .text = "%X%"}).ok());
  std::ifstream in(root_ / "state" / "registry.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_NE(ss.str().find(R"("type": "REG_EXPAND_SZ")"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find(R"("HKEY_LOCAL_MACHINE\\SYSTEM\\Env")"), std::string::npos) << ss.str();
}

TEST_F(RegistryTest, FirstWriteCreatesTheStateFolder) {
  fs::remove_all(root_ / "state");
  EXPECT_TRUE(ReadRegValue(SystemRegistry(), RegHive::kLocalMachine, R"(SOFTWARE\Lumarest)", "Id")
                  .error().Is(common::ErrorKind::kNotExist));
  auto key = SystemRegistry().CreateKey(RegHive::kLocalMachine, R"(SOFTWARE\Lumarest)", kRegAll);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  ASSERT_TRUE((*key)->SetValue("Id", RegValue{.type = RegType::kSz, .text = "abc"}).ok());
  auto got = ReadRegValue(SystemRegistry(), RegHive::kLocalMachine, R"(SOFTWARE\Lumarest)", "Id");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->text, "abc");
  EXPECT_TRUE(fs::exists(root_ / "state" / "registry.json"));
}

TEST_F(RegistryTest, AnUnreadableStoreIsAnErrorAndIsNotOverwritten) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string big = R"({"HKEY_CURRENT_USER\\X": {"v": {"type": "REG_SZ", "data": ")" + std::string(9u << 20, 'a') + R"("}}})";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"nested past the limit", "{\"k\": " + deep + "}"},
               {"past the size cap", big},
               {"not JSON", "{\"HKEY_CURRENT_USER\\\\X\": "},
               {"not an object", "[1, 2]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(root_ / "state" / "registry.json", std::ios::binary | std::ios::trunc) << c.text; }
    auto open = SystemRegistry().OpenKey(RegHive::kCurrentUser, "X", kRegAll);
    ASSERT_FALSE(open.ok());
    EXPECT_TRUE(open.error().Is(common::ErrorKind::kInvalid)) << open.error().Message();
    auto create = SystemRegistry().CreateKey(RegHive::kCurrentUser, "Y", kRegAll);
    EXPECT_FALSE(create.ok());
    std::ifstream in(root_ / "state" / "registry.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(ss.str() == c.text);
  }
}
#endif

}  // namespace
}  // namespace lumarest::platform
