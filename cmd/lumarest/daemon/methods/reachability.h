#pragma once
// "Daemon.RunIDChecks", "Daemon.RunProbeChecks", "Daemon.CheckPeerAlive": do peers answer through
// the tunnel? No thread per node: the tunnel-ID checks of all nodes share one socket, the probes
// are sent from the calling task and wait on the dispatcher's waiters, the HTTP checks run on at
// most 32 workers, and one deadline on the clock bounds a table (5 s; 10 s with probes) at any
// node count.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/lumarest/daemon/connection/tester.h"
#include "cmd/lumarest/daemon/datapath/tunnel-id-check.h"
#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/clock.h"
#include "pkg/connproxy/probe-waiters.h"

namespace lumarest::daemonmethods {

inline constexpr std::size_t kHTTPCheckWorkers = 32;
inline constexpr common::Duration kIDCheckTimeout = std::chrono::seconds(5);
inline constexpr common::Duration kProbeAnswerWait = std::chrono::seconds(5);
inline constexpr common::Duration kHTTPCheckLimit = std::chrono::seconds(2);
inline constexpr common::Duration kAliveCheckLimit = std::chrono::milliseconds(1500);

struct ReachabilityDeps {
  std::shared_ptr<common::Clock> clock;
  std::function<std::string()> meshReason;
  std::function<std::vector<daemon::datapath::IDCheckAnswer>(const std::vector<daemon::datapath::IDCheckTarget>&,
                                                             const std::string& ownGUID, common::Duration timeout)>
      tunnelIDChecks;
  // An HTTP GET answered with status 200 within the limit.
  std::function<bool(const std::string& url, common::Duration limit)> httpAlive;
  // The peer's traffic rides a TLS leg.
  std::function<bool(const std::string& guid)> onTLS;
  // The running proxy, or null.
  std::function<std::shared_ptr<daemon::connection::TesterProxy>()> proxy;
  // The probe dispatcher's waiters (started on first use), or null.
  std::function<std::shared_ptr<connproxy::ProbeWaiters>()> probeWaiters;
};

// Start-up and tests; unset members get the agent's own.
void SetReachabilityDeps(ReachabilityDeps deps);

void RegisterReachabilityMethods(daemonrpc::MethodTable& methods);

}  // namespace lumarest::daemonmethods
