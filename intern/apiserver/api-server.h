#pragma once
// The agent's identity endpoint on TCP 51820: "/" tells a caller which device answers, and
// "/conntest" is the HTTP form of the two-sided connection test (a peer asks to be routed
// directly for a while; for direct and local tests this device checks back through the tunnel).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "intern/apiserver/conntest-client.h"
#include "intern/apiserver/records.h"
#include "intern/common/clock.h"
#include "intern/common/task.h"
#include "intern/logging/source-limit.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/models/test-mode.h"
#include "intern/netwk/http-server.h"

namespace lumarest::apiserver {

inline constexpr std::uint16_t HostIDServerPort = 51820;
inline constexpr std::int64_t DefaultTestDuration = 10;
inline constexpr std::int64_t kMaxTestDuration = 60;
inline constexpr std::size_t kHostIDBodyLimit = 1024;
// The most of a peer's identity answer that a check reads.
inline constexpr std::size_t kIdentityReplyLimit = 4 * 1024;
inline constexpr std::size_t kConnTestBodyLimit = 2048;

// What the endpoint needs of the agent, plugged in at start-up.
struct Hooks {
  // Whether the WireGuard tunnel runs.
  std::function<bool()> TunnelRunning;
  // The peer's endpoint on the WireGuard device.
  std::function<common::Status(const models::Peer& peer, const std::string& endpoint)> SetDeviceEndpoint;
  // The peer's allowed networks on the WireGuard device (CIDR texts; empty: keepalive off).
  std::function<common::Status(const models::Peer& peer, const std::vector<std::string>& nets)> SetAllowedIPs;
  // With a connection proxy running, points the proxy's entry of the peer at this LAN endpoint and
  // returns true: WireGuard then keeps talking to the proxy. False when no proxy runs.
  std::function<bool(const models::Peer& peer, const std::string& endpoint)> ProxyLocalEndpoint;
};

// Defaults where a hook is left empty: the tunnel state and the device operations of the
// WireGuard component; no proxy.
Hooks CompleteHooks(Hooks hooks);

struct ServerDeps {
  std::shared_ptr<common::Clock> clock;             // default: the real clock
  std::function<models::Config()> configCopy;       // default: the configuration manager's copy
  models::TestModeManager* testModes = nullptr;     // default: the process's manager
  models::PeerStateManager* peerStates = nullptr;   // default: the process's store
  Hooks hooks;
  // The test-back's identity fetch; default netwk::HTTPGetWithTimeout.
  std::function<common::Result<std::string>(const std::string& url, std::chrono::milliseconds timeout)> httpGet;
  // The test-back's success notice; default DisableTest.
  std::function<ConnTestResult(const std::string& host, std::int64_t port, const std::string& nodeID,
                               const std::string& guid, const std::string& testType)>
      disableTest;
};

class APIServer {
 public:
  explicit APIServer(ServerDeps deps);
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  netwk::ServerResponse HostIDHandler(const netwk::ServerRequest& req);
  netwk::ServerResponse ConnTestHandler(const netwk::ServerRequest& req);

  // remoteHost: the caller's address without the port; only the named peer's tunnel address may
  // ask for a test.
  ConnTestResponse processConnTestRequest(const ConnTestRequest& req, const std::string& remoteHost,
                                          const models::Config& cfg);

  // Registers the two routes.
  void Register(netwk::HttpServer& server);
  // Listens on options (address, port) and serves until Shutdown; logs the outcome.
  void Serve(netwk::HttpServerOptions options);
  // Graceful shutdown of the listener within 5 s, then the end of every test-back.
  void Shutdown();

  // Tests: waits for the test-backs started so far.
  void WaitForTasksForTest() { tasks_.Join(); }
  std::size_t ActiveTasksForTest() const { return tasks_.Active(); }
  std::uint16_t PortForTest() const;

 private:
  void testBack(std::stop_token stop, const std::string& testType, const models::Peer& peer);
  void commit(const std::string& nodeID, const std::string& testType, const std::string& nodeName);
  void updatePeerState(const std::string& body, const std::string& source);

  ServerDeps deps_;
  logging::SourceLimiter invalidDataLog_;
  common::TaskGroup tasks_;
  mutable std::mutex mu_;
  std::shared_ptr<netwk::HttpServer> http_;
  bool shutdown_ = false;
};

// "unknown" for an empty ID, else the part before the first ".".
std::string getNodeNameFromID(const std::string& nodeID);

// The process's endpoint. SetHooks before HostAPIServer; HostAPIServer serves on 0.0.0.0:51820 on
// the calling task until ShutdownAPIServer or a stop of that task.
void SetHooks(Hooks hooks);
void HostAPIServer(std::stop_token stop = {});
void ShutdownAPIServer();

}  // namespace lumarest::apiserver
