#include "intern/doctor/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "intern/platform/platform.h"

namespace lumarest::doctor {
namespace {

using namespace std::chrono_literals;

std::string Fixture() {
  const std::string self = ::testing::internal::GetArgvs()[0];
#ifdef _WIN32
  return platform::JoinPath(platform::DirName(self), "doctor-fixture.exe");
#else
  return platform::JoinPath(platform::DirName(self), "doctor-fixture");
#endif
}

struct FixtureMode {
  explicit FixtureMode(const char* mode) { platform::SetEnv("LUMAREST_DOCTOR_FIXTURE", mode); }
  ~FixtureMode() { platform::UnsetEnv("LUMAREST_DOCTOR_FIXTURE"); }
};

TEST(ReportTest, WhatTheDoctorPrintedOrWhyItDidNotRun) {
  {
    FixtureMode m("report");
    const std::string r = ReportOf(Fixture(), 20s);
    EXPECT_NE(r.find("Lumarest Client report\n"), std::string::npos) << r;
    EXPECT_NE(r.find("from stderr\n"), std::string::npos) << r;
  }
  {
    // Cut at the time-out: the start of the report is kept.
    FixtureMode m("hang");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ReportOf(Fixture(), 500ms), "Lumarest Client report\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  {
    FixtureMode m("silent-fail");
    EXPECT_EQ(ReportOf(Fixture(), 20s), "lumarest doctor not run: exit status 3\n");
  }
  const std::string missing = platform::JoinPath(platform::TempDir(), "no-such-lumarest-doctor.exe");
  const std::string r = ReportOf(missing, 20s);
  EXPECT_EQ(r.rfind("lumarest doctor not run: failed to start ", 0), 0u) << r;
  EXPECT_EQ(r.back(), '\n');
  EXPECT_EQ(ReportOf(common::Error("no executable"), 20s), "lumarest doctor not run: no executable\n");
}

TEST(ProductFolderTest, FilesInTheFolderOrOnTheSearchPath) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("lumarest-doctor-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "Lumarest");
  std::filesystem::create_directories(root / "bin");
  const auto oldFiles = platform::GetEnv("ProgramFiles");
  const auto oldPath = platform::GetEnv("PATH");
  platform::SetEnv("ProgramFiles", root.string());
  platform::SetEnv("PATH", (root / "nowhere").string());
  EXPECT_EQ(ProductFolder(), (root / "Lumarest").string());
  EXPECT_FALSE(CheckWireguardKernel());
  EXPECT_FALSE(CheckWireguardTools());
  std::ofstream(root / "Lumarest" / "wireguard.exe") << "x";
  std::ofstream(root / "bin" / "wg.exe") << "x";
  EXPECT_TRUE(CheckWireguardKernel());
  EXPECT_FALSE(CheckWireguardTools());
#ifdef _WIN32
  platform::SetEnv("PATH", (root / "nowhere").string() + ";;" + (root / "bin").string());
#else
  platform::SetEnv("PATH", (root / "nowhere").string() + "::" + (root / "bin").string());
#endif
  EXPECT_TRUE(CheckWireguardTools());
  platform::UnsetEnv("ProgramFiles");
  EXPECT_EQ(ProductFolder(), platform::JoinPath(R"(C:\Program Files)", "Lumarest"));
  if (oldFiles) platform::SetEnv("ProgramFiles", *oldFiles);
  if (oldPath) platform::SetEnv("PATH", *oldPath);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace lumarest::doctor
