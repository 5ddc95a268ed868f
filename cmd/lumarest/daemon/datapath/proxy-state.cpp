#include "cmd/lumarest/daemon/datapath/proxy-state.h"

#include "intern/atomic/atomic.h"
#include "intern/common/bounded-json.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/platform/file.h"
#include "intern/system/system.h"

namespace lumarest::daemon::datapath {

namespace {

constexpr const char* kArea = "proxy";
constexpr std::uint64_t kStateFreeSpace = 1024 * 1024;

bool SelfCloak(const models::Config& cfg) { return cfg.Wireguard.Self && cfg.Wireguard.Self->Cloak; }

}  // namespace

void SaveProxyStateOf(const connproxy::Proxy& proxy, const models::Config& cfg) {
  const connproxy::ProxyState state = proxy.SaveState(cfg.NodeID, SelfCloak(cfg));
  if (state.peers.empty()) return;
  const std::string& path = config::Dirs().proxyStateFile;
  if (auto st = system::CheckDiskSpace(config::Dirs().configDir, kStateFreeSpace); !st.ok()) {
    logging::Warnf(kArea, "cannot save proxy state: {}", st.Message());
    return;
  }
  std::string text;
  try {
    text = models::json::ToText(state, 2);
  } catch (const std::exception& e) {
    logging::Warnf(kArea, "cannot marshal proxy state: {}", e.what());
    return;
  }
  text.push_back('\n');
  if (auto st = atomic::WriteFile(path, text, 0644); !st.ok()) {
    logging::Warnf(kArea, "cannot write proxy state: {}", st.Message());
    return;
  }
  logging::Tracef(kArea, "saved proxy state: {} peers", state.peers.size());
}

void RestoreProxyStateInto(connproxy::Proxy& proxy, const models::Config& cfg) {
  const std::string& path = config::Dirs().proxyStateFile;
  auto text = platform::ReadWholeFile(path);
  if (!text.ok()) {
    if (text.error().Is(common::ErrorKind::kNotExist)) return;
    logging::Warnf(kArea, "cannot read proxy state: {}", text.error().Message());
    return;
  }
  connproxy::ProxyState state;
  // An absent "version" must not pass for version 1.
  state.version = 0;
  if (auto st = models::json::FromText(*text, state, {.maxBytes = common::kMaxStateFileJson}); !st.ok()) {
    logging::Warnf(kArea, "corrupt proxy state file, ignoring: {}", st.Message());
    (void)platform::RemoveFile(path);
    return;
  }
  const int n = proxy.RestorePortHints(&state, cfg.NodeID, SelfCloak(cfg));
  if (n < 0) {
    (void)platform::RemoveFile(path);
    logging::Debugf(kArea, "deleted stale proxy state file");
    return;
  }
  logging::Debugf(kArea, "loaded {} port hints from proxy state", n);
}

}  // namespace lumarest::daemon::datapath
