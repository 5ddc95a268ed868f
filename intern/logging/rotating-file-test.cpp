#include "intern/logging/rotating-file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace lumarest::logging {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("lumarest-rot-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::vector<fs::path> Backups() {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir))
      if (e.path().filename() != "lumarest.log") out.push_back(e.path());
    return out;
  }
  fs::path dir;
  system_clock::time_point now = system_clock::now();
};

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.string().c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

TEST_F(RotatingFileTest, RotatesPastTheLimitIntoANamedGzipBackupAndKeepsThree) {
  auto path = (dir / "lumarest.log").string();
  RotatingFile file(path, {.maxBytes = 100, .maxBackups = 3, .maxAge = hours(24 * 28)}, [&] { return now; });
  std::string line(60, 'a');
  line.back() = '\n';
  ASSERT_TRUE(file.Write(line));
  ASSERT_TRUE(file.Write(line));  // would pass 100 bytes: rotates first
  EXPECT_EQ(fs::file_size(path), 60u);
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  std::string name = backups[0].filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(lumarest-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log\.gz)"))) << name;
  EXPECT_EQ(Gunzip(backups[0]), line);

  for (int i = 0; i < 5; ++i) {
    now += seconds(1);
    ASSERT_TRUE(file.Write(line));
  }
  EXPECT_EQ(Backups().size(), 3u);
  // The newest three remain.
  auto names = file.Backups();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], RotatingFile::BackupName(path, now) + ".gz");
}

TEST_F(RotatingFileTest, BackupsOlderThanTheAgeLimitAreDeleted) {
  auto path = (dir / "lumarest.log").string();
  RotatingFile file(path, {.maxBytes = 10, .maxBackups = 3, .maxAge = hours(24 * 28)}, [&] { return now; });
  ASSERT_TRUE(file.Write("0123456789"));
  ASSERT_TRUE(file.Write("0123456789"));
  ASSERT_EQ(Backups().size(), 1u);
  now += hours(24 * 29);
  ASSERT_TRUE(file.Write("0123456789"));
  // The month-old backup is gone; only the one just made remains.
  auto names = file.Backups();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], RotatingFile::BackupName(path, now) + ".gz");
}

TEST_F(RotatingFileTest, BackupNameInsertsLocalTimeBeforeExtension) {
  auto t = system_clock::time_point(seconds(1797363901) + milliseconds(7));
  std::string name = RotatingFile::BackupName("/x/lumarest.log", t);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(/x/lumarest-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.007\.log)"))) << name;
}

}  // namespace
}  // namespace lumarest::logging
