#include "cmd/lumarest/handlers/informational.h"

#include <cstdio>

#include "cmd/lumarest/screens/about.h"
#include "cmd/lumarest/screens/alerts.h"
#include "cmd/lumarest/screens/device-lists.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "cmd/lumarest/screens/format.h"
#include "cmd/lumarest/screens/id-tables.h"
#include "cmd/lumarest/screens/status.h"
#include "cmd/lumarest/screens/usage.h"
#include "cmd/lumarest/screens/wg-tables.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"

namespace lumarest::handlers {

namespace {
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

std::string FilterText(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : ",") + a;
  return out;
}

common::Status HandleStatus(const std::vector<std::string>& args) {
  screens::StatusMulti(args);
  return {};
}

common::Status HandleHelp(const std::vector<std::string>&) {
  screens::Usage();
  return {};
}

common::Status HandleAbout(const std::vector<std::string>& args) {
  screens::Config(args.empty() ? "" : Lower(args[0]));
  return {};
}

common::Status HandleID(const std::vector<std::string>& args) {
  screens::StatusID(FilterText(args), false);
  return {};
}

common::Status HandleIDA(const std::vector<std::string>& args) {
  screens::StatusID(FilterText(args), true);
  return {};
}

common::Status HandleIDP(const std::vector<std::string>& args) {
  screens::StatusIDP(FilterText(args));
  return {};
}

common::Status HandleVersions(const std::vector<std::string>& args) {
  screens::StatusInventory(FilterText(args));
  return {};
}

common::Status HandleWG(const std::vector<std::string>& args) {
  screens::StatusWG(FilterText(args));
  return {};
}

common::Status HandleWG1(const std::vector<std::string>& args) {
  screens::StatusWG1(FilterText(args));
  return {};
}

common::Status HandleWGA(const std::vector<std::string>& args) {
  screens::StatusWGA(FilterText(args));
  return {};
}

common::Status HandleWGF(const std::vector<std::string>& args) {
  screens::StatusWGF(FilterText(args));
  return {};
}

common::Status HandleWGK(const std::vector<std::string>& args) {
  screens::StatusWGK(FilterText(args));
  return {};
}

common::Status HandleDevices(const std::vector<std::string>& args) { return screens::Devices(args); }

common::Status HandleVersion(const std::vector<std::string>& args) {
  if (!args.empty()) return HandleVersions(args);
  auto reply = screens::Client().ElevateCallAgent("Daemon.Version", {});
  std::string line;
  if (!reply) {
    auto cfg = models::GetConfigManagerClient().GetConfigCopyClient();
    line = "Lumarest " + config::BuildNodeType + " v" + config::BuildVersion + " b" + config::BuildNumber + " " +
           cfg.AccountID + " (daemon not running)\n";
    screens::WriteRaw(stdout, line);
    return {};
  }
  auto text = [&](const char* key) {
    auto* v = rpcclient::Get<std::string>(*reply, key);
    return v ? *v : std::string();
  };
  const std::string version = text("Version"), build = text("Build"), type = text("NodeType");
  line = "Lumarest " + type + " v" + version + " b" + build + " " + text("AccountID") + "\n";
  if (version != config::BuildVersion || build != config::BuildNumber || type != config::BuildNodeType)
    line += "Warning: CLI binary is " + config::BuildNodeType + " v" + config::BuildVersion + " b" +
            config::BuildNumber + "\n";
  screens::WriteRaw(stdout, line);
  return {};
}

common::Status HandleLicense(const std::vector<std::string>&) {
  screens::WriteRaw(stdout, LicenseText());
  return {};
}

common::Status HandleCompletion(const std::vector<std::string>&) {
  logging::Tracef("install", "Completion requested on Windows - not supported");
  screens::WriteRaw(stdout,
                    "Shell completion is not supported on Windows.\n"
                    "Tab completion is not available in Command Prompt or PowerShell.\n");
  return {};
}

common::Status HandleAlert(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "clear") {
    screens::AlertsClear();
  } else {
    screens::Alerts(args.empty() ? "" : args[0]);
  }
  return {};
}

common::Status HandleAlertsWebhook(const std::vector<std::string>& args) {
  std::vector<std::string> words{"alerts-webhook"};
  words.insert(words.end(), args.begin(), args.end());
  screens::AlertsWebhook(words);
  return {};
}

}  // namespace lumarest::handlers
