#include "cmd/lumarest/screens/alerts.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <mutex>

#include "cmd/lumarest/screens/fetchers.h"
#include "cmd/lumarest/screens/format.h"
#include "intern/client/text.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/peerstate/webhooks.h"
#include "intern/platform/platform.h"

namespace lumarest::screens {

namespace {

using client::PadRight;
using rpcclient::Map;

std::mutex envMu;
AlertsEnv alertsEnv;

AlertsEnv CurrentEnv() {
  AlertsEnv e;
  {
    std::lock_guard lock(envMu);
    e = alertsEnv;
  }
  if (!e.testWebhooks) e.testWebhooks = [](const auto& w, const auto& id, const auto& name) {
    return peerstate::TestWebhooks(w, id, name);
  };
  if (!e.elevated) e.elevated = [] {
    auto r = platform::IsElevated();
    return r.ok() && *r;
  };
  return e;
}

std::string LocalDateTime(common::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &tt);
#else
  localtime_r(&tt, &tm);
#endif
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void Print(const std::string& text) { WriteRaw(stdout, text); }

std::string ShowText(const models::Alerts& a, bool keysWithheld) {
  std::string out = "Alerts Webhook Config\n";
  out += fmt::format("  {:<8}: {}\n", "Enabled", a.Enabled ? "true" : "false");
  if (a.Webhooks.empty()) return out + fmt::format("  {:<8}: none configured\n", "Webhooks");
  out += fmt::format("  {:<8}:\n", "Webhooks");
  int n = 0;
  for (const auto& w : a.Webhooks)
    out += fmt::format("    {:>2}  {} {} {}\n", ++n, PadRight(w.URL, 40), PadRight(w.NodeTypes, 20),
                       w.APIKey.empty() ? "" : "********");
  if (keysWithheld) out += std::string(kKeysWithheldNote) + "\n";
  return out;
}

std::string HelpText() {
  auto entry = [](const std::string& command, const std::vector<std::string>& description, bool nextLine) {
    const std::string indent(39, ' ');
    std::string out;
    std::size_t first = 0;
    if (nextLine) {
      out = "  " + command + "\n";
    } else {
      out = "  " + PadRight(command, 37) + description.front() + "\n";
      first = 1;
    }
    for (std::size_t i = first; i < description.size(); ++i) out += indent + description[i] + "\n";
    return out;
  };
  std::string out = "Alerts Webhook Config\nusage: lumarest <commands> ... where <commands> are:\n";
  out += entry("alerts-webhook enable,disable", {"Enable/Disable the feature ..."}, false);
  out += entry("alerts-webhook add <url> <types> [apikey]",
               {"Add a webhook destination. <types> is the", "device type(s) it receives, e.g. Client"}, true);
  out += entry("alerts-webhook remove|delete <number>",
               {"Remove a webhook destination, by the", "number shown against it in the list"}, true);
  out += entry("alerts-webhook test", {"Send a test alert to every webhook"}, false);
  out += entry("alerts-webhook help", {"This help"}, false);
  return out + "\n";
}

// A whole number from 1 to n, as typed.
int WebhookNumber(const std::string& word, std::size_t n) {
  int v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (word.empty() || ec != std::errc() || p != word.data() + word.size()) return 0;
  return v >= 1 && static_cast<std::size_t>(v) <= n ? v : 0;
}

}  // namespace

void SetAlertsEnv(AlertsEnv env) {
  std::lock_guard lock(envMu);
  alertsEnv = std::move(env);
}

std::string RenderAlerts(std::vector<models::Alert> alerts, const std::string& search) {
  std::stable_sort(alerts.begin(), alerts.end(), [](const auto& x, const auto& y) { return x.Created > y.Created; });
  std::string out;
  for (const auto& a : alerts) {
    if (a.Short.find(search) == std::string::npos) continue;
    out += PadRight(a.Short, 60) + " " + LocalDateTime(a.Created) + "\n";
  }
  return out;
}

void Alerts(const std::string& search) {
  auto r = Client().ElevateCallAgent("Daemon.GetAlerts", {});
  if (!r) {
    logging::Debug("cli", "Error: could not get alerts");
    return;
  }
  const auto* list = rpcclient::Get<std::vector<models::Alert>>(*r, "Alerts");
  if (!list) logging::Debug("cli", "Error: could not get alerts");
  Print(RenderAlerts(list ? *list : std::vector<models::Alert>{}, search));
}

void AlertsClear() {
  auto r = Client().ElevateCallAgent("Daemon.ClearAlerts", {});
  Print(r ? "Alerts cleared\n" : "Error: could not clear alerts\n");
}

void UpdateAlertsConfig(bool enabled, const std::vector<models::Webhook>& webhooks) {
  models::Alerts a;
  a.Enabled = enabled;
  a.Webhooks = webhooks;
  auto r = Client().ElevateCallAgent("Daemon.UpdateAlerts", {{"Alerts", a}});
  if (!r) Print("calling Agent.RunUpdateAlerts: " + r.error().Message() + "\n");
}

void AlertsWebhook(const std::vector<std::string>& args) {
  const AlertsEnv env = CurrentEnv();
  const models::Config cfg = models::GetConfigManagerClient().GetConfigCopyClient();
  const models::Alerts& current = cfg.Alerts;
  const bool keysWithheld = !env.elevated();
  const std::string sub = args.size() > 1 ? Lower(args[1]) : std::string();
  const std::size_t extra = args.size() > 2 ? args.size() - 2 : 0;

  if (sub == "help") {
    WriteRaw(stderr, HelpText());
    return;
  }
  if (sub == "test") {
    if (current.Webhooks.empty()) {
      Print("No webhooks configured. Add one with 'lumarest alerts-webhook add <url> <types>'.\n");
      return;
    }
    if (keysWithheld) Print(std::string(kKeysWithheldNote) + "\n");
    const auto results = env.testWebhooks(current.Webhooks, cfg.NodeID, cfg.NodeName);
    std::string out;
    for (std::size_t i = 0; i < current.Webhooks.size(); ++i) {
      const common::Status st = i < results.size() ? results[i] : common::Status(common::Error("not posted"));
      out += fmt::format("  {:>2}  {} {}\n", i + 1, PadRight(current.Webhooks[i].URL, 40),
                         st.ok() ? std::string("OK") : "FAILED: " + st.Message());
    }
    Print(out);
    return;
  }
  if (sub == "enable" || sub == "disable") {
    UpdateAlertsConfig(sub == "enable", current.Webhooks);
    return;
  }
  if (sub == "add" && extra >= 2) {
    auto list = current.Webhooks;
    list.push_back(models::Webhook{args[2], args[3], extra >= 3 ? args[4] : std::string()});
    UpdateAlertsConfig(current.Enabled, list);
    return;
  }
  if ((sub == "remove" || sub == "delete") && extra >= 1) {
    const int n = WebhookNumber(args[2], current.Webhooks.size());
    if (n == 0) {
      Print(fmt::format("No such webhook: {}. Run 'lumarest alerts-webhook' for the list.\n", args[2]));
      return;
    }
    auto list = current.Webhooks;
    list.erase(list.begin() + (n - 1));
    UpdateAlertsConfig(current.Enabled, list);
    return;
  }
  Print(ShowText(current, keysWithheld));
}

}  // namespace lumarest::screens
