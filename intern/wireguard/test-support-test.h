#pragma once
// Shared fixture pieces: a temporary Windows-like root with the folders set to it, and captured
// log lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/platform/platform.h"

namespace lumarest::wireguard::testing {

class TempRoot {
 public:
  TempRoot() {
    auto base = std::filesystem::temp_directory_path() /
                ("wg-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(counter_++) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::remove_all(base);
    std::filesystem::create_directories(base);
    path = base.string();
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Points the folders at the root and creates the data folder.
  void UseAsDirs() const {
    config::SetDirsForTest(path);
    std::filesystem::create_directories(config::Dirs().configDir);
  }
  std::string path;

 private:
  static inline int counter_ = 0;
};

class LogCapture {
 public:
  LogCapture() {
    logging::UpdateSettings("trace", {"wireguard", "routes"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { logging::ResetForTest(); }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain the text.
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) { return Count(text) > 0; }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumarest::wireguard::testing
