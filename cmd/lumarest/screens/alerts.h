#pragma once
// The alert list ("alerts", "alerts clear") and the webhook screen ("alerts-webhook"). Alert
// settings are never written here: every change goes to the agent as one "Daemon.UpdateAlerts".
#include <functional>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/alerts.h"
#include "intern/models/config.h"

namespace lumarest::screens {

// Newest first; those whose Short text contains the search text (case-sensitive), one line each.
std::string RenderAlerts(std::vector<models::Alert> alerts, const std::string& search);
void Alerts(const std::string& search);
void AlertsClear();

// What the webhook screen asks besides the configuration; an empty member is the real one.
struct AlertsEnv {
  // One result per destination, in order (peerstate::TestWebhooks).
  std::function<std::vector<common::Status>(const std::vector<models::Webhook>& webhooks, const std::string& sourceID,
                                            const std::string& sourceName)>
      testWebhooks;
  // A console that is not elevated reads the agent's copy of the configuration, which carries no
  // API keys.
  std::function<bool()> elevated;
};
void SetAlertsEnv(AlertsEnv env);

// args: "alerts-webhook", then the sub-command and its arguments. Every outcome is a printed
// line; nothing here fails the command.
void AlertsWebhook(const std::vector<std::string>& args);
void UpdateAlertsConfig(bool enabled, const std::vector<models::Webhook>& webhooks);

inline constexpr const char* kKeysWithheldNote =
    "Note: API keys are not shown to a console that is not elevated; 'test' posts without them unless run "
    "elevated.";

}  // namespace lumarest::screens
