#pragma once
// The bound operations of the desktop program that forward a page action to the agent: one
// table, operation name -> handler, registered into the page-call table.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/lumarest-ui/app/calls.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"
#include "intern/rpcclient/client.h"

namespace lumarest::app::ops {

inline constexpr const char* kAgentNotRunning =
    "The Lumarest agent is not running. Please start the agent to make changes.";

struct Timeouts {
  common::Duration call = std::chrono::seconds(5);
  common::Duration doctor = std::chrono::seconds(40);
  common::Duration scan = std::chrono::seconds(15);
  // The wait for the agent's first sync after a login, and the pause between its polls.
  common::Duration loginOutcome = std::chrono::seconds(20);
  common::Duration loginPoll = std::chrono::milliseconds(250);
};

// What the operations need of the program. Every member must be set.
struct Host {
  rpcclient::ClientInterface* agent = nullptr;
  common::Clock* clock = nullptr;
  std::function<bool()> windowVisible;
  std::function<models::Config()> cachedConfig;
  std::function<void(bool authenticated, std::string token)> setAuthentication;
  std::function<std::map<std::string, models::PeerState>()> cachedPeerStates;
  std::function<std::string()> allTrafficSignIn;
  std::function<common::Status(const std::string& url)> openURL;
  Timeouts timeouts;
  std::string version;  // this program's BuildVersion and BuildNumber
  std::string build;
};

// "INVALID_DEST", "NOT_FOUND", "DUPLICATE" or empty.
std::string ClassifyRouteError(std::string_view text);
// "DUPLICATE", "INVALID_IP", "INVALID_HOSTNAME" or empty.
std::string ClassifyVDevError(std::string_view text);
// The request client's time-out becomes the agent-not-running text; other errors keep theirs.
std::string NotRunningText(const common::Error& e);

// The operation names this table serves.
std::vector<std::string> Names();
// Adds every operation; a name already in the table is replaced.
void Register(CallTable& table, Host host);

}  // namespace lumarest::app::ops
