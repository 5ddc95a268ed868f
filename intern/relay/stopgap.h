#pragma once
// Gateway routes carry IPv4 only, so the IPv6 addresses of every gateway-routed name would still be
// reached directly. The stop-gap looks them up, blocks their networks (and the NAT64 image of the
// mesh network, and all global IPv6 while all-traffic runs) so that programs fall back to IPv4,
// probes whether a name still leaks, and reports on it for the command line.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"

namespace lumarest::relay {

inline constexpr std::chrono::hours kAnswerHold{24};
inline constexpr std::chrono::seconds kAAAALimit{5};
inline constexpr std::chrono::seconds kProbeConnectLimit{2};
inline constexpr std::chrono::milliseconds kProbeReadWait{300};

enum ProbeOutcome { probeRefused = 0, probeDropped = 1, probeNoPath = 2, probeConnected = 3 };
struct Probe {
  ProbeOutcome outcome = probeRefused;
  std::int64_t ms = 0;
  std::string err;  // for probeRefused and probeNoPath
};

// Replaceable for tests; empty members are the real ones.
struct StopgapDeps {
  std::function<common::Result<std::vector<std::string>>(const std::string& name)> LookupAAAA;
  std::function<std::vector<std::string>()> LocalIPv6Addrs;
  std::function<relay::Probe(const std::string& address)> ProbeLeak;
  std::function<std::vector<std::string>(std::string_view network)> DNS64Prefixes;
  std::function<common::Status(const std::vector<std::string>&)> SetIPv6Blocks;
  std::function<common::Result<std::vector<std::string>>()> ListIPv6Blocks;
  std::shared_ptr<common::Clock> Clock;
};
// Also starts the component state afresh.
void SetStopgapDepsForTest(StopgapDeps deps);

void UpdateIPv6Blocks(const models::Config& cfg);
void CleanupIPv6Blocks();

struct StopgapStatus {
  std::vector<std::string> held;     // names with at least one held address
  std::vector<std::string> leaking;  // their first address connected
  std::vector<std::string> noPath;   // no IPv6 path to it
};
StopgapStatus IPv6StopgapStatus(const models::Config& cfg);
void IPv6StopgapReport(const models::Config& cfg, std::ostream& out);

// The names and their prefixes; pure.
std::vector<std::string> blockPrefixes(const std::map<std::string, std::vector<std::string>>& answers,
                                       const std::vector<std::string>& hostAddrs);
common::Result<std::vector<std::string>> lookupAAAA(const std::string& name);
std::vector<std::string> localIPv6Addrs();
Probe probeDetail(const std::string& address);
std::string probeReason(const std::string& err);

}  // namespace lumarest::relay
