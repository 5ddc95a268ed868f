#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "intern/util/shared-file.h"
#include "intern/util/util.h"

namespace lumarest::util {
namespace {

namespace fs = std::filesystem;

class TailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("lumarest-tail-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "agent.log").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path_, std::ios::binary | std::ios::out | mode) << text;
  }
  fs::path dir_;
  std::string path_;
};

std::string Lines(int from, int to, int width = 0) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    std::string l = "line " + std::to_string(i);
    if (width > 0) l.resize(static_cast<std::size_t>(width), '.');
    out += l + "\n";
  }
  return out;
}

TEST_F(TailTest, LastLinesOfFilesOfEveryShape) {
  struct Case {
    std::string name, text;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"empty", "", 3, {}},
      {"one line", "only\n", 3, {"only\n"}},
      {"ends with a line end", Lines(1, 5), 3, {"line 3\n", "line 4\n", "line 5\n"}},
      {"partial last line", Lines(1, 4) + "tail", 3, {"line 3\n", "line 4\n", "tail"}},
      {"fewer than asked", Lines(1, 2), 10, {"line 1\n", "line 2\n"}},
      {"carriage returns kept", "a\r\nb\r\n", 1, {"b\r\n"}},
      {"zero asked", Lines(1, 5), 0, {}},
      {"negative asked", Lines(1, 5), -1, {}},
      {"blank lines count", "a\n\n\nb\n", 3, {"\n", "\n", "b\n"}},
  };
  for (const auto& c : cases) {
    Write(c.text);
    std::ostringstream out;
    EXPECT_EQ(TailFile(path_, c.n, out), c.want) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

TEST_F(TailTest, BlockBoundariesCountEachByteOnce) {
  // 100 lines of 50 bytes: 5000 bytes, the last lines asked for begin inside the first block.
  Write(Lines(1, 100, 49));
  std::ostringstream out;
  auto got = TailFile(path_, 90, out);
  ASSERT_EQ(got.size(), 90u);
  EXPECT_EQ(got.front().rfind("line 11.", 0), 0u) << got.front();
  EXPECT_EQ(got.back().rfind("line 100.", 0), 0u);
  // Three blocks and more, a line end exactly on a block boundary.
  std::string text(4095, 'x');
  text += "\n" + std::string(4095, 'y') + "\n" + std::string(4095, 'z') + "\nend\n";
  Write(text);
  got = TailFile(path_, 2, out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::string(4095, 'z') + "\n");
  EXPECT_EQ(got[1], "end\n");
  got = TailFile(path_, 4, out);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], std::string(4095, 'x') + "\n");
}

TEST_F(TailTest, AMissingFileIsAnErrorLine) {
  std::ostringstream out;
  EXPECT_TRUE(TailFile((dir_ / "none.log").string(), 5, out).empty());
  EXPECT_EQ(out.str().rfind("Error: ", 0), 0u);
  std::ostringstream follow;
  FollowFile((dir_ / "none.log").string(), follow);
  const std::string shown = follow.str();
  EXPECT_EQ(shown.rfind("Error: ", 0), 0u);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1);
}

// Each look of the follower runs the next step of the script; it ends with the script.
FollowOptions Scripted(std::vector<std::function<void()>> steps) {
  auto shared = std::make_shared<std::vector<std::function<void()>>>(std::move(steps));
  auto next = std::make_shared<std::size_t>(0);
  return FollowOptions{.wait = [shared, next](std::stop_token) {
    if (*next >= shared->size()) return false;
    (*shared)[(*next)++]();
    return true;
  }};
}

TEST_F(TailTest, FollowShowsNewLinesAPartialLineOnceAndLinesAfterRotation) {
  Write("old 1\nold 2\n");
  std::ostringstream out;
  FollowFile(path_, out, {},
             Scripted({
                 [&] { Write("new 1\nhalf", std::ios::app); },
                 [&] { Write(" done\n", std::ios::app); },
                 [&] {
                   Write("last before rotation\n", std::ios::app);
                   fs::rename(path_, path_ + ".1");
                   Write("after rotation\n");
                 },
                 [&] { Write("and more\n", std::ios::app); },
             }));
  EXPECT_EQ(out.str(), "new 1\nhalf done\nlast before rotation\nafter rotation\nand more\n");
}

TEST_F(TailTest, FollowGoesOnFromTheEndOfATruncatedFile) {
  Write(Lines(1, 3));
  std::ostringstream out;
  FollowFile(path_, out, {},
             Scripted({
                 [&] { fs::resize_file(path_, 2); },
                 [&] { Write("x\n", std::ios::app); },
             }));
  EXPECT_EQ(out.str(), "x\n");
}

TEST_F(TailTest, TailAndFollowPrintsTheTailThenNewLines) {
  Write(Lines(1, 5));
  std::ostringstream out;
  TailAndFollow(path_, 2, out, {}, Scripted({[&] { Write("six\n", std::ios::app); }}));
  EXPECT_EQ(out.str(), "line 4\nline 5\nsix\n");
}

TEST_F(TailTest, OpenWithoutLockLetsOthersRenameAndDelete) {
  Write("abc\n");
  auto f = OpenFileWithoutLock(path_);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  fs::rename(path_, path_ + ".1");
  fs::remove(path_ + ".1");
  char buf[8];
  auto n = f->ReadAt(0, buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "abc\n");
  EXPECT_FALSE(OpenFileWithoutLock(std::string("a\0b", 3)).ok());
}

}  // namespace
}  // namespace lumarest::util
