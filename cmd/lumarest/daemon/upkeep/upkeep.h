#pragma once
// The agent's upkeep between and inside syncs: the network watcher, the hub connect over the
// signal channel, the handshake trigger after the tunnel starts, and the local reconcile that keeps
// firewall, access lists, virtual devices, the packet gateway's device list, the DNS relay, the
// tunnel MTU and forwarding in line with the configuration.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"
#include "intern/models/config.h"
#include "intern/models/vdevices.h"
#include "intern/signal/signal.h"

namespace lumarest::daemon::upkeep {

using namespace std::chrono_literals;

// ---- network watch

inline constexpr common::Duration kWatchInterval = 2s;
inline constexpr common::Duration kReconnectGap = 30s;

enum class NetEvent { kNone, kChange, kReturn };

// The change detector: a new address must be seen twice in a row to count, and the old one
// returning after two or more empty samples is a return.
struct netWatch {
  std::string current;
  std::string candidate;
  int missing = 0;
  NetEvent Feed(const std::string& address);
};

struct WatchDeps {
  std::function<std::string()> localAddr;  // hubLocalAddr
  std::function<bool()> meshUp;            // tunnel running and authenticated
  std::function<void()> reconnect;         // the signal channel's Reconnect
  std::function<void(const std::string& filter)> retest;
};
// Today's: hubLocalAddr, the application state, signal::Reconnect and RunRetestTask.
WatchDeps DefaultWatchDeps();

// One watcher per service start. Each reaction runs in a task of the watcher's own, joined when
// the watcher ends.
class NetworkWatcher {
 public:
  NetworkWatcher(common::Clock& clock, WatchDeps deps);
  ~NetworkWatcher();
  NetworkWatcher(const NetworkWatcher&) = delete;
  NetworkWatcher& operator=(const NetworkWatcher&) = delete;

  // One sample of the loop.
  void Sample();
  // Samples every kWatchInterval until exit or stop is requested; the reactions are joined on return.
  void Run(std::stop_token exit, std::stop_token stop);
  bool Busy() const { return busy_.load(); }
  // Waits for the reactions started so far.
  void JoinReactions() { reactions_.Join(); }

 private:
  void React(bool reconnect);

  common::Clock& clock_;
  WatchDeps deps_;
  netWatch watch_;
  std::atomic<bool> busy_{false};
  common::TimePoint lastReconnect_{};
  common::TaskGroup reactions_;
};

// The service's watcher: runs until exit is closed or the owning task is stopped.
void WatchNetwork(common::Clock& clock, std::stop_token exit, std::stop_token stop);

// The local address that this host uses toward the hub (the proxy's registered hub endpoint),
// empty when unknown. No packet is sent.
std::string hubLocalAddr();
// The local IP that a UDP socket connected to endpoint ("ip:port", "[v6]:port") gets, or empty.
std::string LocalAddrToward(const std::string& endpoint);

// ---- hub connect

struct HubConnectDeps {
  std::function<bool()> connectOnce;
  std::function<common::Status(const std::string& publicKey, const std::string& guid, const std::string& hostname,
                                const std::string& accountID)>
      sendHubConnect;
  std::function<common::Result<signal::HubReadyResponse>(common::Duration timeout)> waitForHubReady;
};
// The signal channel's.
HubConnectDeps DefaultHubConnectDeps();
// True when the hub registered this device and the configuration was updated and saved.
bool signalHubConnect(const HubConnectDeps& deps);
bool SignalHubConnect();

// ---- handshake trigger

// Sends "ping" to port 1 of every peer's tunnel address so that WireGuard handshakes now; answers
// how many sends went out.
using DatagramSender = std::function<bool(const std::string& host, int port, const std::string& bytes)>;
int triggerAllHandshakes(const models::Config& cfg, const DatagramSender& send);
void TriggerAllHandshakes();
// One datagram to host:port (an IPv4 or IPv6 literal); false when the socket did not open or send.
bool SendDatagram(const std::string& host, int port, const std::string& bytes);

// ---- local reconcile

// What the firewall was (or would be) built for, compared field by field.
struct FirewallSettings {
  bool RelayHost = false;
  bool NetworkGateway = false;
  bool ACLEnforced = false;
  bool VDev = false;
  std::string AccountID;
  std::string Uplink;
  bool IPTables = false;
  bool operator==(const FirewallSettings&) const = default;
  // Field names and values, as a log line shows a record.
  std::string String() const;
};
// The settings a configuration asks for.
FirewallSettings WantedFirewallSettings(const models::Config& cfg);

// The calls that the reconcile makes into the firewall, the packet gateway and the host. A member
// left empty skips its step.
struct Hooks {
  std::function<FirewallSettings(const models::Config&)> SettingsOf;
  std::function<std::pair<FirewallSettings, bool>()> Built;
  // The regular set-up, recorded with the settings it was built from.
  std::function<void()> setupRecorded;
  std::function<bool(const std::string& rule)> HasNetshRule;
  std::function<common::Status(const std::string& name, const std::string& action, const std::string& protocol,
                                const std::string& localPort, bool enable, const std::string& remote)>
      AddNetshRule;
  std::function<std::string()> GetWireGuardPort;
  std::function<common::Status()> CheckAndUpdateWireGuardPort;
  std::function<void(const models::Config&)> ReconcileWinDivertMode;
  std::function<common::Status(const std::vector<models::VirtualDevice>&)> SyncVDevNAT;
  std::function<void(const models::Config&)> UpdateACLs;

  std::function<models::DevicesManager*()> devices;
  std::function<common::Status()> ArpCacheUpdate;
  std::function<std::string(const std::string& mac)> ArpGetIp;
  std::function<void(const std::string& address, bool enable)> DNSRelayEnsure;
  std::function<int(const std::string& ifname)> LiveInterfaceMTU;
  std::function<common::Status(const std::string& ifname, int mtu)> SetInterfaceMTU;
  std::function<std::string()> tunnelName;
  // Ends forwarding that no role of this device needs any more.
  std::function<void()> EndForwarding;

  // The published record, shared: a sync reads it several times over.
  std::function<std::shared_ptr<const models::Config>()> config;
  std::function<std::string()> tunnelWord;  // the application state's
};
// The service's: the host's calls and the firewall's.
Hooks DefaultHooks();
// Replaces the hooks (tests, and the wiring of the firewall); ResetHooks goes back to DefaultHooks.
void SetHooks(Hooks hooks);
void ResetHooks();

void ReconcileLocal();
bool checkFirewallConfigChanged(const models::Config& cfg);
void rebuildFirewall();
void ApplyFirewallSettings();
void CheckAndRepairFirewall();
void reconcileVDevDHCP();
void syncVDevNAT();
void reconcileMTU(const models::Config& cfg);
// Whether the configuration gives this device a role that routes for others.
bool ForwardingWanted(const models::Config& cfg, std::size_t deviceCount);

// Tests: forgets whether the last push held devices.
void ResetNatHadDevicesForTest();

}  // namespace lumarest::daemon::upkeep

namespace lumarest::daemon::gateway {

// The sync's call: turns forwarding on for the device's role; the outcome is only logged.
void IPForwardingEnable(bool on);

}  // namespace lumarest::daemon::gateway
