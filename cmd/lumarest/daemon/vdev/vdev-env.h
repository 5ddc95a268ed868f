#pragma once
// What the virtual-device requests, the silent set and the reconcile reach outside this room. The
// agent core fills in its follow-ups (firewall rebuild, packet-gateway push, sync, local reconcile)
// at load; tests replace the whole set. Members left empty fall back to the host's calls, or, for
// the follow-ups, do nothing.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "intern/platform/adapters.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/common/task.h"
#include "intern/models/config.h"
#include "intern/models/vdevices.h"
#include "intern/netwk/http-client.h"
#include "pkg/services/services.h"

namespace lumarest::daemonvdev {

struct Env {
  std::shared_ptr<common::Clock> clock;
  std::function<models::Config()> configCopy;
  std::function<models::DevicesManager*()> devices;
  // The central-service client for one request with its whole-request limit.
  std::function<std::unique_ptr<netwk::HttpClient>(std::chrono::milliseconds)> newClient;

  // The host.
  std::function<bool(const std::string& address)> isLocalIP;
  std::function<common::Result<std::vector<platform::Adapter>>()> adapters;
  std::function<common::Result<bool>(const std::string& host)> ping;
  std::function<common::Status()> arpCacheUpdate;
  std::function<std::string(const std::string& ip)> arpGetMAC;
  std::function<std::string(const std::string& host, const std::vector<int>& ports)> scanPorts;
  std::function<std::vector<services::Def>()> portDefs;
  std::function<std::string()> scanCachePath;

  // The rest of the agent.
  std::function<void(const std::string& type)> emitEvent;
  std::function<void(const std::string& deviceName, const std::string& privateDNS)> forgetHostPrefs;
  std::function<void()> rebuildFirewall;
  std::function<void()> syncVDevNAT;
  std::function<void()> triggerSync;
  std::function<void()> reconcileLocal;

  // Owner of the follow-ups that run after a request has replied; null: the process's background
  // group.
  common::TaskGroup* tasks = nullptr;
};

// The members that the agent core provides.
struct FollowUps {
  std::function<void()> rebuildFirewall;
  std::function<void()> syncVDevNAT;
  std::function<void()> triggerSync;
  std::function<void()> reconcileLocal;
};
void SetFollowUps(FollowUps f);
// The desktop program's per-host preferences, forgotten with a removed device.
void SetForgetHostPrefs(std::function<void(const std::string& deviceName, const std::string& privateDNS)> fn);

// Every empty member filled with its default.
Env WithDefaults(Env env);
// The process's set; SetEnv replaces it (tests), ResetEnv goes back to the defaults.
Env CurrentEnv();
void SetEnv(Env env);
void ResetEnv();

}  // namespace lumarest::daemonvdev
