#pragma once
// All-traffic mode: every IPv4 packet of the host into the tunnel through the two half-space routes,
// a loopback backstop of the same two routes, and a name-resolution policy rule that sends every
// query to the all-traffic DNS servers. The agent's own destinations leave through the uplink
// (bypass.h). A routing watcher repairs the mode every 2 seconds while it is wanted.
//
// Lock order: the agent's all-traffic lock, then the watcher's lock, then the bypass's locks. The
// hooks given to WatchRouting run after a pass has released the watcher's lock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"
#include "intern/platform/adapters.h"
#include "intern/platform/registry.h"
#include "intern/wireguard/routes.h"

namespace lumarest::wireguard {

inline const std::vector<std::string> defaultAllTrafficDNS = {"8.8.8.8", "8.8.4.4"};
inline constexpr const char* kNrptKey = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig\\Lumarest";
inline constexpr std::chrono::seconds kRoutingWatchTick{2};

// What the mode and the bypass ask of the host; an empty member is the real call.
struct AllTrafficDeps {
  std::function<NetshRun(const std::vector<std::string>& args)> Netsh;
  std::function<std::vector<winRoute>()> RoutePrint;
  std::function<common::Result<int>(const std::string& ifname)> InterfaceIndex;
  // The interface's first IPv4 address.
  std::function<common::Result<std::string>(const std::string& ifname)> InterfaceAddress;
  std::function<common::Result<std::vector<platform::Adapter>>()> Adapters;
  std::function<common::Status()> FlushDnsCache;
  // The current WireGuard interface name.
  std::function<std::string()> WgInterface;
  // The IPv4 DNS servers of the interface with that index.
  std::function<std::vector<std::string>(int ifIndex)> AdapterDNS;
  platform::Registry* Registry = nullptr;
  std::shared_ptr<common::Clock> Clock;

  // The same with every empty member filled with the real call.
  AllTrafficDeps Filled() const;
};

class UplinkBypass;

// Both halves on the interface's address; the route table as the deps read it.
bool HalvesOn(const AllTrafficDeps& deps, const std::string& ifname);
// Exactly the two loopback halves in the table.
bool BackstopIn(const std::vector<winRoute>& table);

class AllTraffic {
 public:
  AllTraffic(AllTrafficDeps deps, std::shared_ptr<UplinkBypass> bypass);
  ~AllTraffic();  // stops and joins the watcher
  AllTraffic(const AllTraffic&) = delete;
  AllTraffic& operator=(const AllTraffic&) = delete;

  void SetAllTraffic(bool on, const std::string& ifname, const std::vector<std::string>& servers);
  void AddAllTraffic(const std::string& ifname);
  void DeleteAllTraffic();
  void CleanupBypass();
  // At most one watcher; a second call does nothing. With a group the watcher is its task (joined
  // when the group stops), else this object's own thread.
  void WatchRouting(std::function<void()> restoreHook, std::function<void()> uplinkHook,
                    common::TaskGroup* group = nullptr);
  void StopWatching();

  // The DNS servers the rule names: the last given list, else the defaults.
  std::vector<std::string> AllTrafficServers() const;
  bool Wanted() const { return wanted_.load(); }
  std::string Iface() const;

  // Off: nothing installed. On: wanted and both halves on the tunnel. Blocked: the backstop without
  // the halves (the host's traffic goes nowhere but the bypassed destinations).
  enum class Mode { kOff, kOn, kBlocked };
  Mode State();

  struct PassResult {
    bool halvesMissing = false;
    bool uplinkChanged = false;
  };
  PassResult WatchPass();
  // Watcher rounds done (a pass and its hook).
  std::uint64_t WatchRounds() const { return rounds_.load(); }

  UplinkBypass& Bypass() { return *bypass_; }

 private:
  void SetBackstop(bool on);
  bool HasBackstop();
  int LoopbackIndex();
  void SetNRPT(const std::vector<std::string>& servers);
  void RemoveNRPT();
  std::string NrptServers();
  void DeleteTunnelHalves();
  void WatchLoop(std::stop_token stop, std::function<void()> restoreHook, std::function<void()> uplinkHook);

  AllTrafficDeps deps_;
  std::shared_ptr<UplinkBypass> bypass_;

  std::atomic<bool> wanted_{false};
  std::atomic<bool> backstopChecked_{false};
  std::atomic<std::uint64_t> rounds_{0};
  mutable std::mutex valuesMu_;  // guards the two replaced-whole values below only
  std::shared_ptr<const std::string> iface_;
  std::shared_ptr<const std::vector<std::string>> servers_;

  std::mutex routingWatchMu_;
  std::mutex watcherMu_;
  std::jthread watcher_;
  bool watching_ = false;
};

// ---- the process's one instance, for the agent
AllTraffic& TheAllTraffic();
// Tests and the agent's start: replace the process's instance (its watcher stopped first).
void SetAllTrafficForTest(std::unique_ptr<AllTraffic> at);

// The route operations' hooks (SetAllTrafficHooks) pointed at the process's instance, the dial
// hook at the bypass.
void InstallAllTrafficHooks();

}  // namespace lumarest::wireguard
