#pragma once
// The informational commands: thin forwarders to the screens, and version, licenses and
// completion.
#include <string>
#include <vector>

#include "cmd/lumarest/handlers/command-table.h"
#include "intern/common/result.h"

namespace lumarest::handlers {

// find, status: the network status screen with the words as search words.
common::Status HandleStatus(const std::vector<std::string>& args);
// help, ?: the usage text on standard error; ends the process with status 2.
common::Status HandleHelp(const std::vector<std::string>& args);

common::Status HandleAbout(const std::vector<std::string>& args);
common::Status HandleID(const std::vector<std::string>& args);
common::Status HandleIDA(const std::vector<std::string>& args);
common::Status HandleIDP(const std::vector<std::string>& args);
common::Status HandleVersions(const std::vector<std::string>& args);
common::Status HandleWG(const std::vector<std::string>& args);
common::Status HandleWG1(const std::vector<std::string>& args);
common::Status HandleWGA(const std::vector<std::string>& args);
common::Status HandleWGF(const std::vector<std::string>& args);
common::Status HandleWGK(const std::vector<std::string>& args);
common::Status HandleDevices(const std::vector<std::string>& args);

// The agent's identity (with a warning when this program is another build), or this program's
// when no agent answers; with words, the peers' version table.
common::Status HandleVersion(const std::vector<std::string>& args);
common::Status HandleLicense(const std::vector<std::string>& args);
common::Status HandleCompletion(const std::vector<std::string>& args);
// The third-party notices of what the programs link.
const std::string& LicenseText();

// alerts: "clear" (exactly) clears, any other first word searches; alerts-webhook: the webhook screen.
common::Status HandleAlert(const std::vector<std::string>& args);
common::Status HandleAlertsWebhook(const std::vector<std::string>& args);

// The words joined with "," (no blanks).
std::string FilterText(const std::vector<std::string>& args);

}  // namespace lumarest::handlers
