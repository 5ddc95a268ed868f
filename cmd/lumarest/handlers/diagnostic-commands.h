#pragma once
// Commands for looking into a running installation: the firewall report, the packet gateway's
// translation table, a small HTTP server and client, the signal channel's test bench and the
// request time-out check. None needs elevation, though the agent sends signal payloads only for
// an elevated caller.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::handlers {

common::Status HandleFirewall(const std::vector<std::string>& args);
common::Status HandleNATStats(const std::vector<std::string>& args);
common::Status HandleHTTPTest(const std::vector<std::string>& args);
common::Status HandleSignal(const std::vector<std::string>& args);
common::Status HandleTestTimeout(const std::vector<std::string>& args);

// What the firewall report shows.
struct FirewallFacts {
  bool wgRule = false;
  bool idRule = false;
  int wgPort = 0;
  int idPort = 0;
  bool gatewayMode = false;
  std::size_t virtualDevices = 0;
  bool natActive = false;  // the agent's packet gateway translates addresses
  std::string privateSubnet;
  bool accessControl = false;
  std::string aclLegacy;  // the access list's legacy comma text
};
std::string RenderFirewallReport(const FirewallFacts& facts);

// Tests: the firewall rule check (unset: netsh through the firewall component).
void SetFirewallRuleCheckForTest(std::function<bool(const std::string& rule)> check);

// The HTTP client's one line for a host and port.
std::string httpTestClient(const std::string& host, int port);
// Serves until Ctrl+C or a termination request.
common::Status startHTTPTestServer(long long port);

std::string signalUsage();

}  // namespace lumarest::handlers
