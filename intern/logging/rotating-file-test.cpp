#include "intern/logging/rotating-file.h"
#include "intern/logging/logging.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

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

TEST(RotatingFileDefaults, TenMebibytesThreeBackupsTwentyEightDays) {
  const RotatingFile::Settings file;
  const Options log;
  for (auto [bytes, backups, age] : {std::tuple{file.maxBytes, file.maxBackups, file.maxAge},
                                     std::tuple{log.maxBytes, log.maxBackups, log.maxAge}}) {
    EXPECT_EQ(bytes, 10u * 1024 * 1024);
    EXPECT_EQ(backups, 3);
    EXPECT_EQ(age, hours(24 * 28));
  }
}

// The rename is made to fail by a non-empty folder standing where the backup would go (the tests
// run as root, which ignores permission bits, so a read-only folder would not stop it).
TEST_F(RotatingFileTest, AFailedRotationIsReportedBacksOffAndKeepsTheFileAtItsLimit) {
  auto path = (dir / "lumarest.log").string();
  RotatingFile file(path, {.maxBytes = 100, .maxBackups = 3, .maxAge = hours(24 * 28)}, [&] { return now; });
  const std::string line = "0123456789";
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(file.Write(line));
  const fs::path blocker = RotatingFile::BackupName(path, now);
  fs::create_directories(blocker / "taken");

  EXPECT_FALSE(file.Write(line));  // the rotation fails: reported, this one line still written
  EXPECT_NE(file.LastError().find("rotate " + path), std::string::npos) << file.LastError();
  EXPECT_EQ(file.Failures(), 1u);
  EXPECT_EQ(fs::file_size(path), 110u);

  struct Step {
    const char* what;
    milliseconds advance;
    bool unblock;
    bool written;
    std::uint64_t size;
    std::uint64_t failures;
  } steps[] = {
      {"within the back-off: dropped", milliseconds(0), false, false, 110, 1},
      {"still backing off, though the way is free now: no try yet", milliseconds(900), true, false, 110, 1},
  };
  for (const auto& st : steps) {
    now += st.advance;
    if (st.unblock) fs::remove_all(blocker);
    EXPECT_EQ(file.Write(line), st.written) << st.what;
    EXPECT_EQ(fs::file_size(path), st.size) << st.what;
    EXPECT_EQ(file.Failures(), st.failures) << st.what;
  }
  EXPECT_EQ(file.Dropped(), 2u);

  // A second failure doubles the wait.
  now += milliseconds(100);
  fs::create_directories(fs::path(RotatingFile::BackupName(path, now)) / "taken");
  EXPECT_FALSE(file.Write(line));
  EXPECT_EQ(file.Failures(), 2u);
  EXPECT_EQ(fs::file_size(path), 120u);
  now += milliseconds(1500);
  EXPECT_FALSE(file.Write(line));
  EXPECT_EQ(file.Failures(), 2u);

  // Past the wait with the way free: the retry rotates and logging goes on in a fresh file.
  now += milliseconds(600);
  ASSERT_TRUE(file.Write(line));
  EXPECT_EQ(fs::file_size(path), line.size());
  EXPECT_EQ(file.LastError(), "");
  EXPECT_TRUE(fs::exists(RotatingFile::BackupName(path, now) + ".gz"));
}

TEST_F(RotatingFileTest, ARotationAskedForThatCannotRenameReturnsTheError) {
  auto path = (dir / "lumarest.log").string();
  RotatingFile file(path, {}, [&] { return now; });
  ASSERT_TRUE(file.Write("kept\n"));
  fs::create_directories(fs::path(RotatingFile::BackupName(path, now)) / "taken");
  std::string error;
  EXPECT_FALSE(file.Rotate(&error));
  EXPECT_NE(error.find("rotate " + path), std::string::npos) << error;
  ASSERT_TRUE(file.Write("more\n"));  // the old file goes on
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "kept\nmore\n");
}

TEST_F(RotatingFileTest, BackupNameInsertsLocalTimeBeforeExtension) {
  auto t = system_clock::time_point(seconds(1797363901) + milliseconds(7));
  std::string name = RotatingFile::BackupName("/x/lumarest.log", t);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(/x/lumarest-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.007\.log)"))) << name;
}

}  // namespace
}  // namespace lumarest::logging
