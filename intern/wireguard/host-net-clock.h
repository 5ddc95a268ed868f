#pragma once
// The clock check against the server's Date header, and which service ports this device really
// serves on its tunnel address.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/platform/listening.h"
#include "intern/platform/process.h"

namespace lumarest::wireguard {

// The three forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994".
std::optional<common::TimePoint> ParseHTTPDate(std::string_view text);

// Stores server time minus local time; a device more than two minutes ahead asks for a time sync
// once, until it has been back in step.
void checkClock(const std::string& date);
// net start w32time, then w32tm /resync /force.
bool requestTimeSync();
// The wanted ports listened on at the tunnel address or every address, "80,443"; the last answer
// while the tunnel is not up or the socket query fails.
std::string advertisedSelfPorts(const std::string& secureIP, const std::vector<int>& wanted);

struct ClockCheckDeps {
  std::shared_ptr<common::Clock> clock;
  std::function<bool()> requestTimeSync;
  std::function<common::Result<platform::ToolResult>(const std::string&, const std::vector<std::string>&,
                                                     const platform::ToolOptions&)>
      runTool;
  std::function<common::Result<std::vector<platform::ListeningSocket>>()> listeningTcp;
  std::function<bool(std::string_view)> isLocalIP;
};
// Replaces the host (empty members: the real ones) and starts from the initial state.
void SetClockCheckDeps(ClockCheckDeps deps);

}  // namespace lumarest::wireguard
