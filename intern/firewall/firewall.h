#pragma once
// The host firewall rules on the ports the agent uses (netsh), their removal at stop, and the
// packet gateway's mode: translation where this device is a network gateway or publishes virtual
// devices, access filtering where access control is on. Exposure of the rules: THREATS.md.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/models/vdevices.h"
#include "intern/platform/process.h"
#include "intern/windivfw/gateway.h"
#include "intern/wireguard/ipnet.h"

namespace lumarest::firewall {

inline constexpr const char* kRuleWG = "Lumarest WG";
inline constexpr const char* kRuleID = "Lumarest ID";
inline constexpr const char* kRuleTunnelID = "Lumarest TunnelID";
inline constexpr const char* kHostIDPort = "51820";
inline constexpr const char* kTunnelIDPort = "51810";
inline constexpr int kDefaultWgListenPort = 51820;

// The settings the rules and the gateway were built from.
struct Settings {
  bool RelayHost = false;
  bool NetworkGateway = false;
  bool ACLEnforced = false;
  std::string AccountID;
  bool operator==(const Settings&) const = default;
};
Settings SettingsOf(const models::Config& cfg);

// What the firewall asks of the host; an empty member is the real one.
struct Deps {
  // The process runner and the tool it runs (netsh.exe of System32).
  std::function<common::Result<platform::ToolResult>(const std::string& path, const std::vector<std::string>& args,
                                                     const platform::ToolOptions& options)>
      run;
  std::function<std::string()> netshPath;
  std::function<models::Config()> config;                       // a copy of the configuration
  std::function<std::vector<models::VirtualDevice>()> devices;  // the published virtual devices
  std::function<common::Result<int>(const std::string& ifname)> listenPort;  // the device client
  std::function<std::optional<wireguard::IPAddr>()> outboundAddress;
  std::function<int()> proxyPort;  // none: 0
  // IP forwarding for relaying; none: not available in this build (a debug line).
  std::function<common::Status(bool enable)> ipForwarding;
  windivfw::Deps gateway;
};

class Firewall {
 public:
  explicit Firewall(Deps deps = {});
  ~Firewall();
  Firewall(const Firewall&) = delete;
  Firewall& operator=(const Firewall&) = delete;

  // The settings recorded by the last set-up or removal, and whether it was a set-up that worked.
  std::pair<Settings, bool> Built() const;
  common::Status SetupFirewall(bool up);
  // The same, the set-up deleting the product's rules first.
  common::Status SetupFirewallStartup(bool up);
  // Every later set-up becomes a removal; removes the rules and stops the gateway.
  // keepRules: the tunnel outlives this process, so its inbound rules stay; the packet loops end.
  common::Status Shutdown(bool keepRules = false);

  common::Status ConfigureFirewall(const models::Config& cfg, bool removeFirst);
  std::pair<bool, bool> WinDivertModeFor(const models::Config& cfg) const;
  common::Status EnableWinDivert(const std::string& network, bool nat, bool acl);
  void ReconcileWinDivertMode(const models::Config& cfg);
  common::Status SyncVDevNAT(const std::vector<models::VirtualDevice>& devices);
  bool IsMasqueradeActive() const;
  std::shared_ptr<windivfw::Gateway> Gateway() const;

  std::string GetActualPortNetstat(const std::string& ifname);
  std::string GetActualWireGuardPort();
  std::string GetWireGuardPort();
  common::Status CheckAndUpdateWireGuardPort();

  common::Status AddNetshRule(const std::string& name, const std::string& action, const std::string& protocol,
                              const std::string& localPort, bool enable, const std::string& remoteIP = "");
  void DeleteNetshRule(const std::string& name);
  bool HasNetshRule(const std::string& name);
  bool RuleExists(const std::string& name) { return HasNetshRule(name); }
  common::Status RemoveAllRules();
  // For the periodic repair: the short names ("WireGuard", "ID", "TunnelID") of the rules that
  // are missing, and adding them again with their action, protocol and port.
  std::vector<std::string> MissingRules();
  common::Status AddRules(const std::vector<std::string>& shortNames);

 private:
  common::Status SetupRecorded(bool up, const std::function<common::Status(bool)>& step);
  common::Result<platform::ToolResult> Netsh(const std::vector<std::string>& args, bool combine);
  std::string ListenPortOf(const std::string& ifname, bool logFound);

  Deps deps_;
  std::atomic<bool> shuttingDown_{false};

  mutable std::mutex mu_;  // the firewall lock: never held across netsh
  Settings builtSettings_;
  bool rulesBuilt_ = false;
  std::string wgRulePort_;
  std::string lastKnownWgPort_;

  mutable std::mutex gwMu_;  // the gateway lock: from the first look at the gateway to the recorded mode
  std::shared_ptr<windivfw::Gateway> gateway_;
  bool modeNAT_ = false, modeACL_ = false;
};

// The process's firewall, on the real host.
Firewall& Default();
// Hooks the service sets at start: relaying's IP forwarding and the proxy's public port.
void SetIPForwardingHook(std::function<common::Status(bool enable)> hook);
void SetProxyPortSource(std::function<int()> source);

// The service's calls: a named set-up step ("start-up set-up" deletes the product's rules first;
// its failure is logged) and the stop.
void SetupRecorded(bool up, const std::string& step);
void FirewallShutdown(bool keepRules = false);

}  // namespace lumarest::firewall
