#pragma once
// Whether the device that answers at an address is the peer the configuration names, and the
// coordination of two-sided tests with that peer (over the signal channel or over HTTP).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "intern/apiserver/conntest-client.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"
#include "intern/models/config.h"

namespace lumarest::daemon::connection {

inline constexpr std::chrono::seconds kTunnelIdentityTimeout{2};
inline constexpr std::chrono::seconds kLocalIdentityTimeout{1};
inline constexpr std::chrono::seconds kTunnelIDCheckTimeout{3};
inline constexpr int kTunnelIDPort = 51810;
inline constexpr std::chrono::seconds kSignalCoordTimeout{5};

// What the checks reach. Every member left empty gets a default at construction: the
// configuration manager's shared record, the UDP tunnel-ID check, a plain GET, the HTTP test
// client; the signal channel counts as disconnected and tunnel pings are not sent until the agent
// plugs them in.
struct IdentityDeps {
  std::function<std::shared_ptr<const models::Config>()> configSnapshot;
  std::function<common::Result<common::Duration>(const std::string& address, int port, const std::string& ownGUID,
                                                 const std::string& expectedGUID, common::Duration timeout)>
      tunnelIDCheck;
  std::function<common::Result<std::string>(const std::string& url, std::chrono::milliseconds timeout)> httpGet;
  // The signal channel: connected, the peer's agreement to a test, its confirmation of a success.
  std::function<bool()> signalConnected;
  std::function<bool(const std::string& nodeID, const std::string& testType, std::chrono::milliseconds timeout)>
      requestBilateralTest;
  std::function<bool(const std::string& nodeID, const std::string& testType)> notifyTestSuccess;
  std::function<void(const std::string& tunnelAddress)> tunnelPing;
  std::function<apiserver::ConnTestResult(const std::string& host, std::int64_t port, const std::string& nodeID,
                                          const std::string& guid, const std::string& testType, std::int64_t duration)>
      enableTest;
  std::function<apiserver::ConnTestResult(const std::string& host, std::int64_t port, const std::string& nodeID,
                                          const std::string& guid, const std::string& testType)>
      disableTest;
  std::shared_ptr<common::Clock> clock;
};

class IdentityChecks {
 public:
  explicit IdentityChecks(IdentityDeps deps = {});
  ~IdentityChecks();

  bool UpdateRemoteHostWithPeer(const models::Peer& peer);
  bool UpdateRemoteHostLocal(const std::string& address, std::int64_t port, const std::string& guid,
                             const std::string& name);
  bool checkTunnelIdentity(const std::string& address, std::int64_t port, const std::string& guid,
                           const std::string& name, std::chrono::milliseconds timeout);
  bool updateRemoteHostHTTP(const std::string& address, std::int64_t port, const std::string& guid,
                            const std::string& name, std::chrono::milliseconds timeout);

  bool coordWithPeer(const std::string& testType, std::int64_t duration, const models::Peer& peer);
  bool coordWithPeerREST(const std::string& testType, std::int64_t duration, const models::Peer& peer);
  bool notifyTestSuccess(const std::string& testType, const models::Peer& peer);
  // True only when the peer answered 200 with its own GUID and took the notice.
  bool notifyTestSuccessREST(const std::string& testType, const models::Peer& peer);

  bool SignalConnected() const { return deps_.signalConnected(); }
  bool RequestBilateralTest(const std::string& nodeID, const std::string& testType, std::chrono::milliseconds t) {
    return deps_.requestBilateralTest(nodeID, testType, t);
  }
  void TunnelPing(const std::string& address) { deps_.tunnelPing(address); }

 private:
  IdentityDeps deps_;
  common::TaskGroup pings_;
};

// Version rules: "1.2.4" or later (a pre-release sorts below its release); unreadable: false.
bool isBilateralCapable(const models::Peer& peer);
// "1.2.6" or later.
bool isSignalCapable(const models::Peer& peer);
// -1, 0, 1; nullopt when either text is no version (one to three numbers, optional -pre, +build).
std::optional<int> CompareVersions(const std::string& a, const std::string& b);

// A text without "/" is one address; false when the text is no network.
bool inCIDR(const std::string& cidr, const std::string& address);

}  // namespace lumarest::daemon::connection
