#pragma once
// The hub's WebSocket address and the reconnect delay, shared by the agent and its tools.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::signal {

inline constexpr std::string_view kSignalPath = "/api/client/signal";

// http -> ws, https -> wss (any letter case), path replaced by the signal path; user
// information, host, port, query and fragment kept.
common::Result<std::string> DeriveURL(std::string_view configServer);

// Whole seconds: base 1, 2, 4, 8, 16, 30 s for attempts 1..6 (clamped), times 1 + r, r in
// [0, 1). The source draws r; empty means the process's own generator.
std::chrono::seconds JitteredBackoff(int attempt, const std::function<double()>& random = {});

// The URL with any user information replaced by "xxxxx", for logs and errors.
std::string RedactURL(std::string_view url);

// The parts of a ws/wss (or http/https) URL that the client needs.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // may be empty
};
common::Result<URLParts> SplitURL(std::string_view url);

// 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(std::string_view host);

}  // namespace lumarest::signal
