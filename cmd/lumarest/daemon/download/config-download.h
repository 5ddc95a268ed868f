#pragma once
// The one exchange with the configuration server per sync: report this device's facts, receive
// the network's configuration, and apply it (config-apply.h). Collaborators of other components
// come in through DownloadDeps so that the exchange runs against a local server in tests.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/models/vdevices.h"
#include "intern/platform/registry.h"
#include "intern/netwk/http-client.h"

namespace lumarest::models {
class ConfigManager;
class PeerStateManager;
}  // namespace lumarest::models

namespace lumarest::daemon {

using Json = nlohmann::ordered_json;

// A setting kept by the server was changed locally since the last request was sent.
extern std::atomic<bool> configChangedLocally;

inline constexpr std::chrono::milliseconds kDownloadTimeout{15000};
inline constexpr const char* kCapabilities = "cloak,probe,peerid,ports,coprobe";

// The login changed while the request was in flight: the reply is dropped.
common::Error CredentialsChangedError();
bool IsCredentialsChanged(const common::Status& st);

// Where the apply can be paused in tests, in the order it passes them.
enum class ApplyStage { kLocked, kSelfApplied, kPeersBuilt, kBeforeSave, kSaved };

// What the commands of a reply did (Part of the error and command handling).
struct CommandsOutcome {
  common::Status status;  // an error ends the download (termination)
  bool tokenSet = false;  // a command gave a new AuthToken: the reply's one is ignored
};

struct DownloadDeps {
  models::ConfigManager* config = nullptr;             // the process-wide manager when null
  models::PeerStateManager* peerStates = nullptr;      // the process-wide store when null
  std::shared_ptr<common::Clock> clock;                // the real clock when null
  std::function<std::unique_ptr<netwk::HttpClient>(std::chrono::milliseconds)> newClient;

  // Host facts.
  std::function<std::string()> outboundAddress;
  std::function<std::string()> localEndpoint;  // currentLocalEndpoint
  std::function<std::string()> hostname;
  std::function<std::string()> platformWord;  // "windows" or "winserver"
  std::function<std::string()> defaultGateway;
  // The running proxy's public port, 0 without one; called with the configuration lock held.
  std::function<int()> proxyPort;
  std::function<void()> refreshWgPeers;

  // Capabilities beyond the fixed list: DNS relay turned off for secureIP and still running;
  // the TLS endpoint serving.
  std::function<bool(const std::string& secureIP)> dnsRelayStillRunning;
  std::function<bool()> tlsServing;
  std::function<std::string(const std::string& secureIP, const std::vector<int>& ports)> advertisedSelfPorts;
  // The published virtual devices, their open ports, and the silent set that replaces the last.
  std::function<std::vector<models::VirtualDevice>()> vdevsForSync;
  std::function<std::string(const std::string& host, const std::vector<int>& ports)> scanPorts;
  std::function<void(const std::vector<models::VirtualDevice>& noOpenPort)> markSilentVDevs;

  std::function<void(const std::string& date)> checkClock;
  // The pending field changes posted before this request: the snapshot gives back the
  // operation that re-applies them over a new own record.
  std::function<std::function<void(models::Config&)>()> pendingSaved;
  std::function<void()> clearPendingFields;
  std::function<void(const std::string& commandLine)> executeRemoteCLI;

  // Commands and error replies; ConfigLock is held (write) when they run.
  std::function<CommandsOutcome(models::Config&, const Json& reply)> applyCommands;
  std::function<common::Status(models::Config&, const Json& reply, const std::string& error)> errorReply;
  // A proposed configuration server is checked before it is adopted; the default refuses.
  std::function<common::Status(const std::string& server, const std::string& guid)> validateConfigServer;

  std::function<void()> clearTestModes;
  std::function<void()> clearVirtualDevices;
  std::function<void()> reconnectSignal;
  std::function<common::Status()> restartAgent;  // a detached "agent restart"

  std::function<void(ApplyStage)> stageHookForTest;
};

// Fills every empty collaborator with its default.
DownloadDeps WithDefaults(DownloadDeps deps);

// The host's name as the operating system has it (empty when it cannot be read); environment
// variables are not asked, as anyone can set them.
std::string SystemHostName();
// "winserver" when the installation type reads "Server", else "windows" (also when unreadable).
std::string PlatformWord(platform::Registry& reg);

common::Status ConfigDownload(DownloadDeps deps = {});

// The LAN endpoint reported: address and proxy port, or the device's own when no proxy runs.
std::string CurrentLocalEndpoint(const std::string& outboundAddress, int proxyPort,
                                 const std::function<std::string()>& deviceLocalEndpoint);

// The body of a gzip reply; errors carry the step that failed ("create", "read").
struct GunzipError {
  bool create = false;
  std::string message;
};
bool Gunzip(const std::string& in, std::string& out, GunzipError& err);

}  // namespace lumarest::daemon
