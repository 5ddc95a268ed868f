#pragma once
// The compact device lists of "devices" and "vdevices": one line per device (with its virtual
// devices' count), or the devices with virtual devices to show and those, indented.
#include <string>
#include <utility>
#include <vector>

#include "cmd/lumarest/screens/status.h"
#include "intern/common/result.h"

namespace lumarest::screens {

// The configuration and state to build rows from: the agent runs, the device is signed in and
// the tunnel runs; else the error.
common::Result<std::pair<models::Config, models::AppState>> ListState();

std::string RenderDevices(const std::vector<DeviceRow>& rows, const std::vector<std::string>& words);
std::string RenderVDevs(const std::vector<DeviceRow>& rows, const std::vector<std::string>& words);
common::Status Devices(const std::vector<std::string>& words);
common::Status VDevs(const std::vector<std::string>& words);

}  // namespace lumarest::screens
