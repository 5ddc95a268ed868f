#pragma once
// The agent's side of the signal channel: at most one current client, a supervisor that keeps it
// connected, the messages exchanged with the hub, peer updates and offline notices, and the
// two-sided connection test. The process has one instance (the free functions below); tests
// make their own with fakes for the stores and the tunnel device.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "intern/logging/source-limit.h"
#include "intern/common/channel.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/models/test-mode.h"
#include "intern/models/vdevices.h"
#include "intern/signal/client.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::signal {

// The agent's behaviour, plugged in by the service start.
struct Hooks {
  std::function<void()> OnHubSyncHook;
  std::function<void()> ReconnectSyncHook;
  std::function<void(const models::Peer&)> ProbePeerHook;
  std::function<void(const models::Peer&)> ProbePeerOnceHook;
  std::function<std::string(const models::Peer&)> ProxyEndpointHook;
  std::function<void(const std::string&)> ClearProxyObservationHook;
  std::function<void(const std::string&)> TunnelPingHook;
};

// The connection-test signal.
struct Signal {
  std::string Type;
  std::string TestType;
  std::string GUID;
  std::int64_t ListenPort = 0;
  std::string Endpoint;
  std::string Reason;
  std::string VDevIPs;
  bool operator==(const Signal&) const = default;
};
std::string EncodeSignal(const Signal& s);

struct HubReadyResponse {
  bool success = false;
  std::string nodeID, secureIP, hubEndpoint, hubPublicKey, hubSecureIP, network;
};

// The members of a received payload that the dispatch reads; kInvalid when the payload is not
// an object or a member has the wrong kind.
struct Payload {
  std::string event, nodeID, peer, cmd;
  std::int64_t peers = 0;
  Signal signal;
};
common::Result<Payload> DecodePayload(std::string_view raw);
// A peer record of a peer update, in the configuration file's form.
common::Result<models::Peer> DecodePeer(std::string_view raw);
common::Result<HubReadyResponse> DecodeHubReady(std::string_view raw);

std::vector<std::string> splitAndTrim(std::string_view text);
bool isHostNet(const wireguard::IPNet& n);
std::vector<wireguard::IPNet> parseIPList(std::string_view text);

// What the package reads and changes outside itself.
struct Env {
  std::shared_ptr<common::Clock> clock;
  DialFunc dial;          // empty: the agent's dial
  std::string userAgent;  // empty: the agent's
  std::function<double()> random;  // [0, 1): back-off jitter and the reconnect sync's delay

  std::function<std::optional<models::Config>()> configCopy;
  std::function<std::optional<models::Peer>(const std::string& nodeID)> getPeer;
  std::function<common::Status(const models::Peer&)> replacePeer;
  std::function<common::Status(const std::string& nodeID, const std::string& endpoint)> updatePeerEndpoint;
  std::function<std::pair<models::PeerState, bool>(const std::string& nodeID)> getPeerState;
  std::function<void(const std::string& nodeID, models::PeerState)> updatePeerState;
  std::function<std::vector<models::VirtualDevice>()> devices;
  models::TestModeManager* testModes = nullptr;

  // The tunnel device.
  std::function<common::Status(const std::string& publicKey, const std::vector<wireguard::IPNet>& nets)> setAllowedIPs;
  std::function<common::Status(const models::Peer&)> applyWireGuardPeer;
  std::function<void(const std::string& tunnelAddress)> nudge;
};
// The process's stores, its test modes and the current tunnel interface.
Env AgentEnv();

inline constexpr std::chrono::seconds kNoHubSleep{60};
inline constexpr std::chrono::seconds kNotReadySleep{30};
inline constexpr std::chrono::seconds kReconnectSyncGap{20};
inline constexpr std::chrono::seconds kReconnectSyncSpread{5};
inline constexpr std::chrono::seconds kTestModeSeconds{10};
inline constexpr std::chrono::seconds kProbeCooldown{30};
inline constexpr std::chrono::milliseconds kConfirmDelay{500};
inline constexpr std::chrono::seconds kSuccessWait{5};
inline constexpr std::chrono::seconds kDelayedProbe{3};

class SignalService {
 public:
  explicit SignalService(Env env);
  ~SignalService();
  SignalService(const SignalService&) = delete;
  SignalService& operator=(const SignalService&) = delete;

  void SetHooks(Hooks hooks);
  Hooks GetHooks() const;

  // The supervisor, once until Stop.
  void StartSignalClient();
  // Ends the supervisor, the current client's loops, the package's tasks and timers; joins all.
  void Stop();

  bool ConnectOnce();
  void Reconnect();
  bool IsConnected() const;
  common::TimePoint ConnectedSince() const;
  void BroadcastOnline();
  int Ping(common::Duration timeout);
  common::Status SendHubConnect(const std::string& publicKey, const std::string& guid, const std::string& hostname,
                                const std::string& accountID);
  common::Result<HubReadyResponse> WaitForHubReady(common::Duration timeout);
  common::Status SendEchoViaDaemon(const std::string& dest, const std::string& data);
  common::Status SendMessageViaDaemon(const std::string& to, const nlohmann::json& object, const std::string& from);
  common::Status SendRawViaDaemon(const std::string& to, const std::string& payload, const std::string& from);

  // Every received message; runs on the read loop.
  void handleMessage(const std::string& type, const std::string& from, const std::string& to, const std::string& payload);

  // The initiator's side of the connection test, on the tester's task.
  bool RequestBilateralTest(const std::string& nodeID, const std::string& testType, common::Duration timeout);
  bool NotifyTestSuccess(const std::string& nodeID, const std::string& testType);
  bool AcceptBilateralTest(const models::Peer& peer, const std::string& testType, std::int64_t seconds,
                           const std::string& extraIPs);

  // Peer changes, also used by the connection test.
  void handlePeerUpdate(const std::string& nodeID, const std::string& peerData);
  void handlePeerOffline(const std::string& nodeID);
  void updatePeerEndpoint(models::Peer peer, const std::string& endpoint);
  void updatePeerEndpointFromListenPort(models::Peer peer, std::int64_t port);
  void setWGPeer(const models::Peer& peer);

  // Tests: background tasks still running.
  std::size_t ActiveTasksForTest() const;

 private:
  std::shared_ptr<Client> current() const;
  std::shared_ptr<Client> makeClient(const models::Config& cfg, const std::string& url);
  void runSignalClient(std::stop_token stop);
  bool waitBackoff(common::Duration d);
  void finishClient(const std::shared_ptr<Client>& c);
  void syncOnReconnect();
  void handleHubReady(const std::string& payload);
  void handleHubError(const std::string& payload);
  void handlePong(std::int64_t peers);
  void handleSyncEvent(const std::string& from);
  bool fromHub(const std::string& from) const;
  std::stop_token stopToken();
  void startTask(std::string name, std::function<void(std::stop_token)> fn);

  // The connection test.
  void handleConnTestSignal(const std::string& from, const Signal& s);
  // loud: this sender's lines are not being held back (see relayLog_).
  void handleConnTestRequest(const std::string& from, const Signal& s, bool loud = true);
  void handleCoordinatedProbe(const std::string& from, const models::Peer& peer);
  void handleConnTestSuccess(const std::string& from, const Signal& s);
  void handleConnTestAbort(const std::string& from, const Signal& s);
  void notifyPendingTest(const std::string& from, const Signal& s);
  void commitToDirectMode(const std::string& nodeID, const std::string& testType);
  void revertToRelay(const std::string& nodeID);
  common::Status sendConnTestSignal(const std::string& to, const std::string& type, const std::string& testType,
                                    const std::string& reason);
  void tunnelPing(const std::string& secureIP);
  std::shared_ptr<common::Channel<Signal>> registerPending(const std::string& nodeID);
  void unregisterPending(const std::string& nodeID, const std::shared_ptr<common::Channel<Signal>>& q);
  bool hasPending(const std::string& nodeID);

  Env env_;
  std::shared_ptr<common::Clock> clock_;

  mutable std::mutex hooksMu_;
  Hooks hooks_;

  mutable std::shared_mutex clientMu_;
  std::shared_ptr<Client> currentClient_;
  std::mutex connectMu_;
  // The client being connected, so that a stop can abort its dial and authentication.
  std::mutex connectingMu_;
  std::shared_ptr<Client> connecting_;
  common::Status connectClient(const std::shared_ptr<Client>& c);

  std::mutex runMu_;
  std::jthread supervisor_;
  std::stop_source stopping_;

  std::mutex wakeMu_;
  bool wakePending_ = false;
  std::shared_ptr<std::stop_source> waitSrc_;
  bool waitWoken_ = false;
  bool stopWaits_ = false;

  std::mutex hubMu_;
  std::shared_ptr<common::Channel<HubReadyResponse>> hubReadyCh_;
  std::optional<common::Error> hubErr_;

  std::mutex pongMu_;
  std::shared_ptr<common::Channel<std::int64_t>> pongCh_;

  std::mutex reconnectSyncMu_;
  common::TimePoint lastReconnectSync_{};
  std::optional<common::Clock::TimerId> reconnectSyncTimer_;

  std::mutex pendingMu_;
  // Other nodes' frames reach us through the hub in any number: their lines, one a minute each.
  logging::SourceLimiter relayLog_{std::chrono::minutes(1), [this] { return clock_->Now(); }};
  std::map<std::string, std::shared_ptr<common::Channel<Signal>>> pendingTests_;
  std::mutex cooldownMu_;
  std::map<std::string, common::TimePoint> probeCooldown_;

  mutable std::mutex tasksMu_;
  std::shared_ptr<common::TaskGroup> tasks_ = std::make_shared<common::TaskGroup>();
};

// The process's instance, over AgentEnv().
SignalService& Default();

void SetHooks(Hooks hooks);
Hooks GetHooks();
void StartSignalClient();
// The service's stop: joins the supervisor and the current client's loops.
void StopSignalClient();
bool ConnectOnce();
void Reconnect();
bool IsConnected();
common::TimePoint ConnectedSince();
void BroadcastOnline();
int Ping(common::Duration timeout);
common::Status SendHubConnect(const std::string& publicKey, const std::string& guid, const std::string& hostname,
                              const std::string& accountID);
common::Result<HubReadyResponse> WaitForHubReady(common::Duration timeout);
common::Status SendEchoViaDaemon(const std::string& dest, const std::string& data);
common::Status SendMessageViaDaemon(const std::string& to, const nlohmann::json& object, const std::string& from);
common::Status SendRawViaDaemon(const std::string& to, const std::string& payload, const std::string& from);
bool RequestBilateralTest(const std::string& nodeID, const std::string& testType, common::Duration timeout);
bool NotifyTestSuccess(const std::string& nodeID, const std::string& testType);

}  // namespace lumarest::signal
