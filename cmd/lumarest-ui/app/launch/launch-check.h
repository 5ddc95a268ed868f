#pragma once
// `lumarest-ui launch-check [--open] [--user U] [--rtsp URL] [--pause N] HOST`: the device view's
// launch tiles for a host, from a console, and with --open each available tile launched.
#include <ostream>
#include <string>
#include <vector>

#include "cmd/lumarest-ui/app/launch/launch.h"
#include "intern/common/clock.h"

namespace lumarest::app::launch {

inline constexpr const char* kLaunchCheckUsage =
    "usage: lumarest-ui launch-check [--open] [--user U] [--rtsp URL] [--pause N] HOST";

// args: the words after "launch-check". 0 after the table, 2 for an option error or a bad host.
// Port probes get 2 seconds each; the pause between launches is slept on clock.
int LaunchCheck(const std::vector<std::string>& args, std::ostream& out, Launchers& launchers, common::Clock& clock);
// The process's launchers and the real clock.
int LaunchCheck(const std::vector<std::string>& args, std::ostream& out);

}  // namespace lumarest::app::launch
