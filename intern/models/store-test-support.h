#pragma once
// A data folder of its own per test and the log lines written meanwhile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/system/system.h"

namespace lumarest::models::testing {

namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumarest-stores-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    config::SetDirsForTest(root_.string());
    fs::create_directories(config::Dirs().configDir);
    system::SetFreeSpaceFuncForTest(nullptr);
    logging::UpdateSettings("trace", {"daemon", "conn"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  void TearDown() override {
    system::SetFreeSpaceFuncForTest(nullptr);
    logging::SetSinkForTest(nullptr);
    logging::UpdateSettings("info", {});
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool Logged(const std::string& text) { return Count(text) > 0; }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  fs::path root_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumarest::models::testing
