#pragma once
// The commands upgrade (alias update) and upgrade channel: find the installer of a release on the
// download server, compare its version file with this program, and hand the install to the
// running agent or install here from a private folder once the download is verified.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/netwk/http-client.h"
#include "intern/platform/registry.h"
#include "intern/rpcclient/value.h"

namespace lumarest::handlers {

// The registry value under the agent's machine key that moves the download server.
inline constexpr const char* kDownloadBaseValue = "DownloadBaseURL";

// What the commands ask of the machine; an empty member is the real one.
struct UpgradeDeps {
  std::function<common::Result<std::string>(const std::string& verb)> control;
  std::function<common::Result<rpcclient::Map>(const std::string& method, const rpcclient::Map& args)> call;
  std::function<std::unique_ptr<netwk::HttpClient>(std::chrono::milliseconds timeout)> transport;
  std::shared_ptr<common::Clock> clock;
  // Starts the script's interpreter without waiting for it.
  std::function<common::Status(const std::string& path, const std::vector<std::string>& args)> start;
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::string downloadBase;  // empty: the registry's, else the build's
  std::string tempDir, agentLog, cmdExe;
  std::string buildVersion, buildNumber;  // empty: this program's
};
void SetUpgradeDeps(UpgradeDeps deps);

common::Status HandleUpgrade(const std::vector<std::string>& args);
common::Status HandleUpgradeChannel(const std::vector<std::string>& args);

// The download server's base address: the registry's https value, else the build's default;
// never with a trailing slash. A value that is not an https address is an error.
common::Result<std::string> DownloadBaseURL(platform::Registry& reg);

}  // namespace lumarest::handlers
