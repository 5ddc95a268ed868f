#include "cmd/lumarest-ui/app/launch/launch-apps.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "intern/common/bounded-json.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"

namespace lumarest::app::launch {

std::string LaunchAppsFile() {
  std::string base;
#ifdef _WIN32
  base = platform::GetEnv("APPDATA").value_or("");
#else
  if (auto x = platform::GetEnv("XDG_CONFIG_HOME"); x && !x->empty() && x->front() == '/') base = *x;
  else if (auto home = platform::GetEnv("HOME"); home && !home->empty()) base = platform::JoinPath(*home, ".config");
#endif
  if (base.empty()) return {};
  return platform::JoinPath(base, "Lumarest", "launch-apps.json");
}

common::Result<LaunchApps> DecodeLaunchApps(std::string_view text) {
  auto j = common::ParseJson(text, {.maxBytes = kMaxLaunchAppsBytes, .maxDepth = 2});
  if (!j) return j.error();
  if (!j->is_object()) return common::Error("launch-apps.json is not an object", common::ErrorKind::kInvalid);
  LaunchApps out;
  for (const auto& [k, v] : j->items()) {
    if (!v.is_string()) return common::Error("launch-apps.json: " + k + " is not a text", common::ErrorKind::kInvalid);
    out[k] = v.get<std::string>();
  }
  return out;
}

std::string EncodeLaunchApps(const LaunchApps& apps) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : apps) j[k] = v;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

LaunchApps LoadLaunchApps(const std::string& file) {
  if (file.empty()) return {};
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(file), ec);
  if (ec || size > kMaxLaunchAppsBytes) return {};
  auto text = platform::ReadWholeFile(file);
  if (!text) return {};
  auto apps = DecodeLaunchApps(*text);
  return apps ? *apps : LaunchApps{};
}

common::Status SaveLaunchApps(const std::string& file, const LaunchApps& apps) {
  if (file.empty()) return common::Error("no user config directory", common::ErrorKind::kNotExist);
  if (auto st = platform::CreateDirectories(platform::DirName(file), 0700); !st.ok()) return st;
  const std::string tmp = file + ".tmp";
  (void)platform::RemoveFile(tmp);  // a leftover of a failed write
  auto f = platform::WriteFileHandle::CreateNew(tmp);
  if (!f) return f.error();
  common::Status st = f->SetMode(0600);
  if (st.ok()) st = f->Write(EncodeLaunchApps(apps));
  if (st.ok()) st = f->Close();
  if (st.ok()) st = platform::ReplaceFile(tmp, file);
  if (!st.ok()) (void)platform::RemoveFile(tmp);
  return st;
}

}  // namespace lumarest::app::launch
