#pragma once
// For one peer at a time: does it answer on the LAN, directly, or only through the hub or a relay
// host? The tester leaves the peer's WireGuard allowed list in the form that matches. Proxy, device,
// identity checks and clock come in through TesterEnv so every path runs without a socket.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/task.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/ipnet.h"
#include "pkg/connproxy/probe-waiters.h"

namespace lumarest::daemon::connection {

// The running connection proxy as the tester uses it.
class TesterProxy {
 public:
  virtual ~TesterProxy() = default;
  virtual std::vector<std::string> GetPeerCandidates(const std::string& guid) = 0;
  virtual std::string GetEndpointByGUID(const std::string& guid) = 0;
  virtual std::string GetObservedEndpoint(const std::string& guid) = 0;
  virtual common::Status SendProbe(const std::string& address, const connproxy::Nonce& nonce,
                                   const std::string& guid) = 0;
  virtual void RoamPeer(const std::string& guid, const std::string& address) = 0;
};

struct DevicePeerView {
  std::string endpoint;
  std::vector<wireguard::IPNet> allowed;
  common::TimePoint lastHandshake{};  // zero: never
};

// The WireGuard device.
class TesterDevice {
 public:
  virtual ~TesterDevice() = default;
  virtual std::optional<DevicePeerView> GetWgPeer(const std::string& publicKey) = 0;
  virtual std::string LastHandshakeAge(const std::string& publicKey) = 0;
  virtual void SetAllowedIPs(const std::string& publicKey, const std::vector<wireguard::IPNet>& nets) = 0;
  virtual void AddAllowedIPsQuiet(const std::string& publicKey, const std::vector<wireguard::IPNet>& nets) = 0;
};

// Identity checks and coordination with the peer.
class TesterIdentity {
 public:
  virtual ~TesterIdentity() = default;
  virtual bool UpdateRemoteHostWithPeer(const models::Peer& peer) = 0;
  virtual bool UpdateRemoteHostLocal(const std::string& address, std::int64_t port, const std::string& guid,
                                     const std::string& name) = 0;
  virtual bool coordWithPeer(const std::string& testType, std::int64_t duration, const models::Peer& peer) = 0;
  virtual bool notifyTestSuccess(const std::string& testType, const models::Peer& peer) = 0;
  virtual bool SignalConnected() = 0;
  virtual bool RequestBilateralTest(const std::string& nodeID, const std::string& testType,
                                    std::chrono::milliseconds timeout) = 0;
  virtual void TunnelPing(const std::string& address) = 0;
};

struct TesterTimings {
  common::Duration probeWait = std::chrono::seconds(5);
  common::Duration localProbeWait = std::chrono::milliseconds(250);
  common::Duration settle = std::chrono::seconds(3);
  common::Duration coordinatedWait = std::chrono::seconds(3);
  common::Duration uncoordinatedWait = std::chrono::milliseconds(1500);
  common::Duration counterTestDelay = std::chrono::seconds(3);
  common::Duration counterTestSpacing = std::chrono::seconds(30);
};

struct TesterEnv {
  std::shared_ptr<common::Clock> clock;
  std::function<std::shared_ptr<const models::Config>()> configSnapshot;
  models::PeerStateManager* peerStates = nullptr;
  // Null when no proxy runs.
  std::function<std::shared_ptr<TesterProxy>()> proxy;
  std::shared_ptr<TesterDevice> device;
  std::shared_ptr<TesterIdentity> identity;
  // The proxy's probe results; null when there is none.
  std::function<std::shared_ptr<connproxy::ProbeChannel>()> probeResults;
  // A full test of the peer with retries (the counter-test after an inbound probe).
  std::function<void(const models::Peer&)> probeSinglePeer;
  std::function<std::vector<std::string>(const models::Peer&)> routeIPsForGateway;
  std::function<bool(const models::Config&, std::string_view address)> isTunnelRouted;
  std::function<bool(const std::string& nodeID)> relayDown;
  TesterTimings timings;
  // The service's exit: waits end early and no further probe is sent; the result then proves nothing.
  std::stop_token stop;
};

// The process's probe dispatcher and the inbound-probe handling: started once, runs until Stop.
class ProbeDispatch {
 public:
  explicit ProbeDispatch(std::shared_ptr<const TesterEnv> env);
  ~ProbeDispatch();
  // Starts the dispatch loop once a probe-result channel exists; later calls do nothing.
  void startProbeDispatcher();
  // Null until started.
  std::shared_ptr<connproxy::ProbeWaiters> Waiters();
  void handleInboundProbe(const connproxy::ProbeResult& r);
  void Stop();
  // Tests: waits for the inbound handlers and counter-tests started so far (not the loop).
  void WaitForHandlersForTest();

 private:
  std::shared_ptr<const TesterEnv> env_;
  std::mutex mu_;
  std::shared_ptr<connproxy::ProbeWaiters> waiters_;
  common::TaskGroup loop_;
  common::TaskGroup handlers_;
  std::mutex counterMu_;
  std::map<std::string, common::TimePoint> counterProbeAt_;
};

struct TestResult {
  bool local = false, direct = false, relay = false;
  bool operator==(const TestResult&) const = default;
};

class ConnectivityTester {
 public:
  ConnectivityTester(std::shared_ptr<const TesterEnv> env, std::shared_ptr<ProbeDispatch> dispatch);

  std::chrono::milliseconds timeout{2000};
  bool suppressCoprobe = false;

  TestResult RunTests(const models::Peer& peer);
  TestResult testCurrentConfig(const models::Peer& peer);
  bool TestLocalWithProbe(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed);
  bool TestDirectWithProbe(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed);
  bool TestDirectWithProbeEndpoint(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed,
                                   const std::string& endpoint);
  bool probeAllCandidates(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed);
  bool TestDirectWithBilateral(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed);
  bool TestWithAllowedIPs(const models::Peer& peer, const std::vector<wireguard::IPNet>& allowed);
  bool isOnLocalNetwork(const models::Peer& peer);

 private:
  bool slashIsInPlace(const models::Peer& peer);
  void commit(const models::Peer& peer, const std::vector<wireguard::IPNet>& nets);
  void settle();
  std::vector<wireguard::IPNet> ensureRelaySubnet(const models::Peer& peer, std::vector<wireguard::IPNet> nets);
  common::TimePoint lastHandshake(const models::Peer& peer);

  std::shared_ptr<const TesterEnv> env_;
  std::shared_ptr<ProbeDispatch> dispatch_;
};

// The peer's SecureIP and its announced virtual devices' as /32s.
std::vector<wireguard::IPNet> DirectList(const models::Peer& peer);
// Only a "Mobile" peer's fresh handshake (at most 240 s old) proves a direct path.
bool handshakeProvesDirect(const models::Peer& peer, common::TimePoint lastHandshake, common::TimePoint now);
// Both endpoints when they share a host and differ (a port-changing router), else the LAN one.
std::vector<std::string> localProbeEndpoints(const std::string& lanEndpoint, const std::string& observed);
std::vector<wireguard::IPNet> ensureRelaySubnet(const models::Peer& peer, std::vector<wireguard::IPNet> nets,
                                                const std::string& network, bool relayDown,
                                                const std::vector<std::string>& gatewayRoutes);

}  // namespace lumarest::daemon::connection
