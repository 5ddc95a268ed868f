#pragma once
// Child processes: always a path and an argument list, never a shell.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::platform {

// The most output kept of each stream; what a tool writes past it is read and dropped.
inline constexpr std::size_t kMaxToolOutput = std::size_t{1} << 20;

struct ToolOptions {
  // Zero means no limit. Past it the tool is killed and the run fails with a time-out error, or,
  // with keepOutputOnTimeout, succeeds with what it wrote until then and timedOut set.
  std::chrono::milliseconds timeout{0};
  bool keepOutputOnTimeout = false;
  std::size_t maxOutput = kMaxToolOutput;
  bool combineOutput = false;  // stderr into the same text as stdout, in arrival order
  std::optional<std::string> input;  // written to the tool's standard input, then closed
  std::map<std::string, std::string> extraEnv;  // added to (or overriding) the inherited environment
  bool hideWindow = true;
};

struct ToolResult {
  int exitCode = -1;
  std::string out;  // stdout, or both streams when combined
  std::string err;
  bool truncated = false;  // a stream went past maxOutput
  bool timedOut = false;   // killed at the time-out (keepOutputOnTimeout only); exitCode is then -1
};

// Runs the tool to completion. A tool that ran and exited non-zero is a success here: the caller
// decides what its exit code means. Failures: the tool could not start, or it ran past the limit.
common::Result<ToolResult> RunTool(const std::string& path, const std::vector<std::string>& args,
                                   const ToolOptions& options = {});

// Starts a tool without waiting; its output goes nowhere. Returns the process id.
common::Result<int> StartDetachedTool(const std::string& path, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extraEnv = {});

}  // namespace lumarest::platform
