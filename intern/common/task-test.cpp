#include "intern/common/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "intern/logging/logging.h"

namespace lumarest::common {
namespace {

TEST(TaskTest, CrashIsLoggedWithStackAndEndsOnlyThatTask) {
  std::vector<std::string> lines;
  logging::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });
  bool afterRan = false;
  auto t = StartTask("RunSyncTask", [](std::stop_token) { throw std::runtime_error("index out of range"); });
  t.join();
  EXPECT_TRUE(RunGuarded("next", [&] { afterRan = true; }));
  logging::ResetForTest();
  EXPECT_TRUE(afterRan);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[E] daemon - PANIC RECOVERED in RunSyncTask: index out of range"), std::string::npos);
  EXPECT_NE(lines[1].find("Stack trace: "), std::string::npos);
}

}  // namespace
}  // namespace lumarest::common
