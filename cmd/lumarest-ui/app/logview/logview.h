#pragma once
// The live view of the agent's log: a ring of the last 2048 lines, filled by a tailer that
// follows the file across rotation and truncation, handed to the page as "logupdate".
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/common/task.h"

namespace lumarest::app {

inline constexpr std::size_t kLogRingLines = 2048;
// Longer lines are cut there: one line cannot grow the ring without bound.
inline constexpr std::size_t kMaxLogLine = 64 * 1024;

// A line as the view shows it: from the time of day on when it is long enough to carry the
// agent's date ("2026-11-13T11:25:00.000Z ..." -> "11:25:00.000Z ...").
std::string ViewForm(std::string_view line);

class CircularBuffer {
 public:
  void Push(std::string line);
  void Clear();
  // Oldest first, in view form.
  std::vector<std::string> GetData() const;

 private:
  mutable std::mutex mu_;
  std::array<std::string, kLogRingLines> slots_;
  std::size_t start_ = 0, end_ = 0;
  bool full_ = false;
};

class LogBuffer {
 public:
  using Emit = std::function<void(const std::vector<std::string>& lines)>;
  // idle: the wait at the end of the file.
  LogBuffer(std::string path, Emit emit, std::chrono::milliseconds idle = std::chrono::seconds(1));
  ~LogBuffer();

  // The tailer on a task of the group; Stop ends it.
  void Start(common::TaskGroup& tasks);
  void Stop();
  void Clear() { ring_.Clear(); }
  std::vector<std::string> GetData() const { return ring_.GetData(); }
  const std::string& Path() const { return path_; }

 private:
  void Run(std::stop_token stop);

  std::string path_;
  Emit emit_;
  std::chrono::milliseconds idle_;
  CircularBuffer ring_;
  std::stop_source stop_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool running_ = false;
};

}  // namespace lumarest::app
