#pragma once
// Small helpers the agent, the command line and the desktop program share: word tables for flags,
// yes/no parsing, error matching, prompts, a concurrent TCP port scan, and the tail of a log file
// that another process is writing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::util {

using Words = std::map<bool, std::string>;
extern const Words FoundWords, YNWords, YesNoWords, OnOffWords, EnabledWords, ConnectedWords, RunningWords,
    OnlineWords;

// "invalid input: <word>" for a word in neither list.
common::Result<bool> YesNoToBool(std::string_view word);
bool IsInSlice(const std::vector<std::string>& list, std::string_view text);
int StringToInt(std::string_view text, int fallback);
// The error's text, lower-cased, holds one of the texts (lower-cased).
bool ErrorMatch(const common::Error& err, const std::vector<std::string>& texts);

// The prompt and ":", then one line from in (the process's shared standard-input reader by
// default), trimmed. A read failure writes its text on a line of its own and returns what was read.
std::string InputText(std::string_view prompt);
std::string InputText(std::string_view prompt, std::istream& in, std::ostream& out);
// The prompt and ":", then one line from the console with echo off; empty on a read failure.
std::string InputPass(std::string_view prompt);
#ifndef _WIN32
// The same on a terminal given by its descriptor.
std::string InputPassFrom(int fd, std::string_view prompt, std::ostream& out);
#endif

// The open ports, ascending and comma-separated, of connection attempts to every port at once
// (100 ms each).
inline constexpr std::chrono::milliseconds kScanTimeout{100};
std::string ScanPorts(const std::string& host, const std::vector<int>& ports,
                      std::chrono::milliseconds timeout = kScanTimeout);

// The last n lines of the file, each with its line end; errors are written to out as "Error: ...".
std::vector<std::string> TailFile(const std::string& path, int n, std::ostream& out);

struct FollowOptions {
  // Waits between looks; false ends the follow. The default sleeps 500 ms or until stop.
  std::function<bool(std::stop_token)> wait;
  std::size_t maxLine = 64 * 1024;
};
// Prints the lines appended to the file from now on, one per output line, until stop. Follows the
// path across rotation: when the file there is replaced, the new one is read from its start.
void FollowFile(const std::string& path, std::ostream& out, std::stop_token stop = {}, FollowOptions options = {});
void TailAndFollow(const std::string& path, int n, std::ostream& out, std::stop_token stop = {},
                   FollowOptions options = {});

}  // namespace lumarest::util
