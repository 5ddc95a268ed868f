#include "cmd/lumarest/screens/device-lists.h"

#include <cstdio>

#include "cmd/lumarest/screens/fetchers.h"
#include "cmd/lumarest/screens/format.h"
#include "intern/client/text.h"

namespace lumarest::screens {

using client::CharCount;
using client::Ellipsis;
using client::PadLeft;
using client::PadRight;

namespace {

std::string NameColumn(const DeviceRow& r) {
  const std::size_t tag = CharCount(r.tag);
  return Ellipsis(r.name, tag < 32 ? 32 - tag : 0) + r.tag;
}

std::string DeviceLine(const DeviceRow& r) {
  return PadRight(NameColumn(r), 32) + PadLeft(r.dns, 41) + PadLeft(r.state, 7);
}

}  // namespace

common::Result<std::pair<models::Config, models::AppState>> ListState() {
  auto [app, answered] = GetAppState();
  if (!answered) return common::Error("the Lumarest agent is not running");
  auto cfg = GetConfigFromDaemon();
  if (!cfg) return cfg.error().Wrap("reading the configuration from the agent");
  if (!cfg->Authenticated) return common::Error("not logged in (lumarest login)");
  if (app.Tunnel != "Running") return common::Error("the tunnels are not running");
  return std::make_pair(std::move(*cfg), app);
}

std::string RenderDevices(const std::vector<DeviceRow>& rows, const std::vector<std::string>& words) {
  std::string out;
  for (const auto& r : rows) {
    if (!MatchesAny(r.keys, words)) continue;
    out += DeviceLine(r) + PadLeft(r.vdevs.empty() ? "-" : std::to_string(r.vdevs.size()), 6) + "\n";
  }
  return out;
}

std::string RenderVDevs(const std::vector<DeviceRow>& rows, const std::vector<std::string>& words) {
  std::string out;
  for (const auto& r : rows) {
    const bool all = MatchesAny(r.keys, words);
    std::string lines;
    for (const auto& v : r.vdevs)
      if (all || MatchesAny(v.keys, words))
        lines += "  " + PadRight(Ellipsis(v.name, 30), 30) + PadLeft(v.dns, 41) + PadLeft(v.state, 7) + "\n";
    if (lines.empty()) continue;
    out += DeviceLine(r) + "\n" + lines;
  }
  return out;
}

common::Status Devices(const std::vector<std::string>& words) {
  auto state = ListState();
  if (!state) return state.error();
  WriteRaw(stdout, RenderDevices(DeviceRows(true, state->first, state->second), words));
  return {};
}

common::Status VDevs(const std::vector<std::string>& words) {
  auto state = ListState();
  if (!state) return state.error();
  WriteRaw(stdout, RenderVDevs(DeviceRows(true, state->first, state->second), words));
  return {};
}

}  // namespace lumarest::screens
