#include "cmd/lumarest/daemon/methods/host-prefs.h"

#include <mutex>

#include "intern/atomic/atomic.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/models/store-file.h"
#include "intern/platform/platform.h"

namespace lumarest::daemonmethods {

namespace {

constexpr const char* kArea = "daemon";
constexpr std::size_t kMaxPrefsBytes = 64 * 1024;

std::mutex hostPrefsMu;

using models::json::Json;

// A key is the desktop program's choice, but it must stay a plain name: no control character and
// nothing that reads as a path.
bool ValidHostKey(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostKeyBytes) return false;
  for (unsigned char c : host)
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

std::string TextArg(const rpcclient::Map& args, const char* key) {
  const std::string* s = rpcclient::Get<std::string>(args, key);
  return s ? *s : std::string();
}

common::Result<std::string> Encode(const std::map<std::string, HostPrefs>& prefs) {
  try {
    Json obj = Json::object();
    for (const auto& [k, v] : prefs) obj[k] = models::json::EncodeRecord(v);
    return obj.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
}

}  // namespace

std::string HostPrefsFile() { return platform::JoinPath(config::Dirs().configDir, "host-prefs.json"); }

std::pair<std::map<std::string, HostPrefs>, common::Status> loadHostPrefs() {
  std::map<std::string, HostPrefs> out;
  const std::string path = HostPrefsFile();
  if (!platform::FileExists(path)) return {out, {}};
  auto text = models::ReadStoreFile(path);
  if (!text) return {out, text.error()};
  auto j = models::ParseStoreText(*text);
  if (!j) return {out, j.error()};
  if (!j->is_object()) return {out, common::Error("host prefs file is not a JSON object", common::ErrorKind::kInvalid)};
  for (const auto& [k, v] : j->items()) {
    HostPrefs p;
    if (auto st = models::json::Decode(v, p, k); !st.ok()) return {out, st};
    out.emplace(k, std::move(p));
  }
  return {out, {}};
}

common::Result<rpcclient::Map> GetHostPrefs(const rpcclient::Map& args, const platform::PipeCaller&) {
  const std::string host = TextArg(args, "Host");
  if (host.empty()) return common::Error("host required");
  HostPrefs p;
  {
    std::lock_guard lock(hostPrefsMu);
    auto [prefs, st] = loadHostPrefs();
    if (!st.ok()) logging::Warnf(kArea, "host prefs: {}", st.Message());
    if (auto it = prefs.find(host); it != prefs.end()) p = it->second;
  }
  try {
    return rpcclient::Map{{"Prefs", models::json::ToText(p, -1)}};
  } catch (const std::exception& e) {
    return common::Error(e.what());
  }
}

common::Result<rpcclient::Map> SetHostPrefs(const rpcclient::Map& args, const platform::PipeCaller&) {
  const std::string host = TextArg(args, "Host");
  if (!ValidHostKey(host)) return common::Error("invalid host");
  HostPrefs p;
  {
    auto j = common::ParseOrderedJson(TextArg(args, "Prefs"), {.maxBytes = kMaxPrefsBytes});
    if (!j) return common::Error("invalid prefs: " + j.error().Message());
    if (!j->is_object()) return common::Error("invalid prefs: not a JSON object");
    if (auto st = models::json::DecodeRecord(*j, p, "HostPrefs"); !st.ok())
      return common::Error("invalid prefs: " + st.Message());
  }
  std::lock_guard lock(hostPrefsMu);
  auto [prefs, st] = loadHostPrefs();
  if (!st.ok()) {
    logging::Warnf(kArea, "host prefs: {}, rewriting", st.Message());
    if (auto text = models::ReadStoreFile(HostPrefsFile()); text) models::KeepStoreFileAside(HostPrefsFile(), *text, kArea);
  }
  prefs[host] = std::move(p);
  auto text = Encode(prefs);
  if (!text) return text.error();
  if (auto w = atomic::WriteStateFile(HostPrefsFile(), *text); !w.ok())
    return common::Error("write host prefs: " + w.Message());
  return rpcclient::Map{};
}

void forgetHostPrefs(const std::string& host) {
  if (host.empty()) return;
  std::lock_guard lock(hostPrefsMu);
  auto [prefs, st] = loadHostPrefs();
  if (!st.ok() || prefs.erase(host) == 0) return;
  auto text = Encode(prefs);
  if (!text) return;
  if (auto w = atomic::WriteStateFile(HostPrefsFile(), *text); !w.ok()) logging::Warnf(kArea, "host prefs: {}", w.Message());
}

void ForgetVDevHostPrefs(const std::string& deviceName, const std::string& privateDNS) {
  if (deviceName.empty() || privateDNS.empty()) return;
  forgetHostPrefs(deviceName + "." + privateDNS);
}

void RegisterHostPrefsMethods(daemonrpc::MethodTable& methods) {
  methods.Register("Daemon.GetHostPrefs", GetHostPrefs);
  methods.Register("Daemon.SetHostPrefs", SetHostPrefs);
}

}  // namespace lumarest::daemonmethods
