#pragma once
// Child processes: always a path and an argument list, never a shell.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::platform {

struct ToolOptions {
  // Zero means no limit. Past it the tool is killed and the run fails with a time-out error.
  std::chrono::milliseconds timeout{0};
  bool combineOutput = false;  // stderr into the same text as stdout, in arrival order
  std::optional<std::string> input;  // written to the tool's standard input, then closed
  std::map<std::string, std::string> extraEnv;  // added to (or overriding) the inherited environment
  bool hideWindow = true;
};

struct ToolResult {
  int exitCode = -1;
  std::string out;  // stdout, or both streams when combined
  std::string err;
};

// Runs the tool to completion. A tool that ran and exited non-zero is a success here: the caller
// decides what its exit code means. Failures: the tool could not start, or it ran past the limit.
common::Result<ToolResult> RunTool(const std::string& path, const std::vector<std::string>& args,
                                   const ToolOptions& options = {});

// Starts a tool without waiting; its output goes nowhere. Returns the process id.
common::Result<int> StartDetachedTool(const std::string& path, const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& extraEnv = {});

}  // namespace lumarest::platform
