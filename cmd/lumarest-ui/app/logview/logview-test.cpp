#include "cmd/lumarest-ui/app/logview/logview.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

namespace lumarest::app {
namespace {

TEST(LogViewTest, RingKeepsTheLast2048OldestFirst) {
  CircularBuffer ring;
  for (int i = 0; i < 3000; ++i) ring.Push("line " + std::to_string(i));
  auto data = ring.GetData();
  ASSERT_EQ(data.size(), kLogRingLines);
  EXPECT_EQ(data.front(), "line 952");  // under 12 characters: shown whole
  EXPECT_EQ(data.back(), "line 2999");
  ring.Clear();
  EXPECT_TRUE(ring.GetData().empty());
  ring.Push("after clear");
  EXPECT_EQ(ring.GetData(), std::vector<std::string>{"after clear"});
}

TEST(LogViewTest, ViewFormStartsAtTheTimeOfDay) {
  EXPECT_EQ(ViewForm("2026-11-13T11:25:00.000Z [I] ui - x"), "11:25:00.000Z [I] ui - x");
  EXPECT_EQ(ViewForm("12345678901"), "12345678901");
  EXPECT_EQ(ViewForm("123456789012"), "2");
  EXPECT_EQ(ViewForm(""), "");
}

struct TailFixture : ::testing::Test {
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("logview-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    path = (dir / "lumarest.log").string();
  }
  void TearDown() override {
    buffer.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Append(const std::string& text) {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    f << text;
  }
  void Start() {
    buffer = std::make_unique<LogBuffer>(path, [this](const std::vector<std::string>& lines) {
      std::lock_guard lock(mu);
      last = lines;
      ++emits;
      cv.notify_all();
    }, std::chrono::milliseconds(5));
    buffer->Start(tasks);
  }
  // Waits (with a deadline) until the page has been handed a view whose last line is want.
  bool WaitLast(const std::string& want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return !last.empty() && last.back() == want; });
  }
  std::filesystem::path dir;
  std::string path;
  common::TaskGroup tasks;
  std::unique_ptr<LogBuffer> buffer;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> last;
  int emits = 0;
};

TEST_F(TailFixture, LoadsTheLastLinesThenFollows) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "2026-11-13T11:25:00.000Z [I] daemon - n" + std::to_string(i) + "\n\n";
  Append(text);
  Start();
  Append("2026-11-13T11:25:01.000Z [I] ui - x\n");
  ASSERT_TRUE(WaitLast("11:25:01.000Z [I] ui - x"));
  auto data = buffer->GetData();
  ASSERT_EQ(data.size(), kLogRingLines);
  EXPECT_EQ(data.front(), "11:25:00.000Z [I] daemon - n953");
  // A line only half written is taken as read; the rest arrives as a line of its own.
  Append("2026-11-13T11:25:02.000Z half");
  ASSERT_TRUE(WaitLast("11:25:02.000Z half"));
  Append(" rest\n");
  // The ring is full: its lines are shown trimmed.
  ASSERT_TRUE(WaitLast("rest"));
}

// After the agent renames its log and starts a new one, and after the file is cut to nothing,
// new lines still arrive.
TEST_F(TailFixture, GoesOnAfterRotationAndTruncation) {
  Append("2026-11-13T11:25:00.000Z [I] daemon - first\n");
  Start();
  Append("2026-11-13T11:25:00.000Z [I] daemon - second\n");
  ASSERT_TRUE(WaitLast("11:25:00.000Z [I] daemon - second"));
  std::filesystem::rename(path, path + ".1");
  Append("2026-11-13T11:25:00.000Z [I] daemon - after rotation\n");
  ASSERT_TRUE(WaitLast("11:25:00.000Z [I] daemon - after rotation"));
  // The agent clears its log: a long file cut to nothing, then short lines.
  Append("2026-11-13T11:25:00.000Z [I] daemon - " + std::string(400, 'x') + "\n");
  ASSERT_TRUE(WaitLast("11:25:00.000Z [I] daemon - " + std::string(400, 'x')));
  std::filesystem::resize_file(path, 0);
  Append("2026-11-13T11:25:00.000Z [I] daemon - after truncation\n");
  ASSERT_TRUE(WaitLast("11:25:00.000Z [I] daemon - after truncation"));
  buffer->Clear();
  Append("2026-11-13T11:25:00.000Z [I] daemon - only this\n");
  ASSERT_TRUE(WaitLast("11:25:00.000Z [I] daemon - only this"));
  EXPECT_EQ(buffer->GetData(), std::vector<std::string>{"11:25:00.000Z [I] daemon - only this"});
  buffer->Stop();
}

TEST_F(TailFixture, MissingFileEndsTheTailer) {
  Start();
  buffer->Stop();
  EXPECT_TRUE(buffer->GetData().empty());
  EXPECT_EQ(emits, 0);
}

}  // namespace
}  // namespace lumarest::app
