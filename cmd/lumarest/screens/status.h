#pragma once
// The network status screen of "find", "status" and of the program started without a command.
#include <functional>
#include <string>
#include <vector>

#include "cmd/lumarest/screens/fetchers.h"
#include "intern/models/app-state.h"
#include "intern/models/config.h"

namespace lumarest::screens {

struct VDevRow {
  std::string name;
  std::string dns;
  std::string state;
  std::vector<std::string> keys;
};

struct DeviceRow {
  std::string name;
  std::string tag;
  std::string dns;
  std::string state;
  std::vector<std::string> keys;
  std::vector<VDevRow> vdevs;
};

// One of this device's published LAN devices, as the local store holds it.
struct LocalVDev {
  std::string SecureIP;
  std::string Name;
  std::string Description;
  bool Enabled = false;
};

// What the screen asks of the host besides the agent; replaceable in tests.
struct StatusEnv {
  std::function<bool()> internetUp;                    // default: IsInternetUp
  std::function<std::vector<LocalVDev>()> localVDevs;  // default: the local store
  std::function<bool()> inContainer;                   // default: config::InContainer
  std::string invocation = "lumarest";                 // the name the program was started by
};
void SetStatusEnv(StatusEnv env);

// This device first, then (agent answering, tunnel running) the peers in the agent's order.
std::vector<DeviceRow> DeviceRows(bool answered, const models::Config& cfg, const models::AppState& app);
// True with no words, or when a word is a substring of a non-empty key.
bool MatchesAny(const std::vector<std::string>& keys, const std::vector<std::string>& words);

struct StatusInputs {
  bool answered = false;
  models::AppState app;
  models::Config cfg;
  bool internet = false;
  AllTrafficInfo allTraffic;
  std::vector<DeviceRow> rows;
  bool inContainer = false;
  std::string invocation = "lumarest";
};
// The whole screen.
std::string RenderStatus(const StatusInputs& in, const std::vector<std::string>& words);
// Gathers the inputs (at most five requests) and prints the screen on standard output.
void StatusMulti(const std::vector<std::string>& words);

}  // namespace lumarest::screens
