#include "cmd/lumarest/daemon/connection/special-peers.h"
#include "cmd/lumarest/daemon/core/agent-deps.h"
#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/upkeep/upkeep.h"
#include "intern/logging/logging.h"
#include "intern/models/app-state.h"
#include "intern/netwk/dial.h"

namespace lumarest::daemon::upkeep {

NetEvent netWatch::Feed(const std::string& address) {
  if (address.empty()) {
    ++missing;
    candidate.clear();
    return NetEvent::kNone;
  }
  if (current.empty()) {
    current = address;
    missing = 0;
    return NetEvent::kNone;
  }
  if (address == current) {
    candidate.clear();
    const bool back = missing >= 2;
    missing = 0;
    return back ? NetEvent::kReturn : NetEvent::kNone;
  }
  if (address == candidate) {
    current = address;
    candidate.clear();
    missing = 0;
    return NetEvent::kChange;
  }
  candidate = address;
  return NetEvent::kNone;
}

WatchDeps DefaultWatchDeps() {
  return WatchDeps{
      .localAddr = [] { return hubLocalAddr(); },
      .meshUp =
          [] {
            return ConfigSnapshot()->Authenticated && AppStateManager().GetTunnel() == "Running";
          },
      .reconnect = [] { signal::Reconnect(); },
      .retest = [](const std::string& filter) { signalling::RunRetestTask(filter); },
  };
}

NetworkWatcher::NetworkWatcher(common::Clock& clock, WatchDeps deps) : clock_(clock), deps_(std::move(deps)) {}

NetworkWatcher::~NetworkWatcher() { reactions_.Stop(); }

void NetworkWatcher::Sample() {
  if (busy_.load()) return;
  if (deps_.meshUp && !deps_.meshUp()) return;
  const std::string old = watch_.current;
  const NetEvent ev = watch_.Feed(deps_.localAddr ? deps_.localAddr() : std::string());
  if (ev == NetEvent::kNone) return;
  const auto now = clock_.Now();
  if (ev == NetEvent::kChange && (lastReconnect_ == common::TimePoint{} || now - lastReconnect_ >= kReconnectGap)) {
    logging::Infof("daemon", "Network change: local address {} -> {}, reconnecting and re-testing peers", old,
                   watch_.current);
    lastReconnect_ = now;
    React(true);
    return;
  }
  logging::Infof("daemon", "Network change: local address {} back, re-testing peers", watch_.current);
  React(false);
}

void NetworkWatcher::React(bool reconnect) {
  busy_ = true;
  const bool started = reactions_.Start("network change", [this, reconnect](std::stop_token) {
    if (reconnect && deps_.reconnect) deps_.reconnect();
    if (deps_.retest) deps_.retest("");
    busy_ = false;
  });
  if (!started) busy_ = false;
}

void NetworkWatcher::Run(std::stop_token exit, std::stop_token stop) {
  while (!exit.stop_requested() && !stop.stop_requested()) {
    // The task's stop wakes the sleep; a closed exit is seen at the next sample at the latest.
    if (!clock_.SleepFor(kWatchInterval, stop)) break;
    if (exit.stop_requested()) break;
    Sample();
  }
  reactions_.Stop();
}

void WatchNetwork(common::Clock& clock, std::stop_token exit, std::stop_token stop) {
  NetworkWatcher watcher(clock, DefaultWatchDeps());
  watcher.Run(std::move(exit), std::move(stop));
}

std::string hubLocalAddr() {
  const std::string endpoint = datapath::HubProxyEndpoint();
  if (endpoint.empty()) return {};
  netwk::BypassDialControl("udp", endpoint);
  return LocalAddrToward(endpoint);
}

}  // namespace lumarest::daemon::upkeep
