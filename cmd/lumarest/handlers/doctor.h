#pragma once
// The prerequisites doctor (`check`, `doctor`): one screen of rows on what this computer has and
// what its network lets the tunnel do. It only reads, and never fails.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/relay/stopgap.h"

namespace lumarest::handlers {

// What the rows read besides files, the configuration and the agent; unset members are the real ones.
struct DoctorDeps {
  std::function<common::Result<std::string>(const std::string& ifname)> networkProfile;
  std::function<relay::StopgapStatus(const models::Config&)> ipv6Status;
  std::function<int(const std::string& ifname)> liveMTU;
  // What wg.exe --version printed (output and errors), or an error when it did not run or failed.
  std::function<common::Result<std::string>()> wgVersion;
  std::shared_ptr<common::Clock> clock;
};
// Tests; an empty set brings back the real ones.
void SetDoctorDepsForTest(DoctorDeps deps);

common::Status HandleDoctor(const std::vector<std::string>& args);

void showDoctorHeader();
std::string printIPv6StopgapRow(const models::Config& cfg);
std::string printTunnelMTURow(const models::Config& cfg);
std::string printRelayRow(const models::Config& cfg);
std::string relayPortRow();
std::string printNATRow();
std::string printTLSRow();

}  // namespace lumarest::handlers
