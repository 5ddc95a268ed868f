#include "cmd/lumarest/daemon/vdev/scan-cache.h"

#include <nlohmann/json.hpp>

#include "intern/atomic/atomic.h"
#include "intern/common/bounded-json.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/models/store-file.h"

namespace lumarest::daemonvdev {

namespace {

constexpr const char* kArea = "daemon";

std::string Dashed(std::string s) {
  s = AsciiLower(std::move(s));
  for (auto& c : s)
    if (c == ' ' || c == '_') c = '-';
  return s;
}

template <typename T>
const T* Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  return it->template get_ptr<const T*>();
}

}  // namespace

std::string EncodeScanCache(const ScanCache& cache) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["timestamp"] = models::json::FormatTime(cache.timestamp);
  j["subnet"] = cache.subnet;
  j["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : cache.devices)
    j["devices"].push_back({{"IP", d.IP}, {"MAC", d.MAC}, {"Vendor", d.Vendor}, {"Hostname", d.Hostname},
                            {"IsOnvif", d.IsOnvif}});
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

common::Result<ScanCache> ParseScanCache(const std::string& text) {
  auto parsed = common::ParseJson(text, {.maxBytes = kMaxScanCacheBytes, .maxDepth = 4});
  if (!parsed) return parsed.error();
  const auto& j = *parsed;
  if (!j.is_object()) return common::Error("scan cache is not an object", common::ErrorKind::kInvalid);
  ScanCache c;
  const auto* ts = Member<std::string>(j, "timestamp");
  if (!ts) return common::Error("scan cache has no timestamp", common::ErrorKind::kInvalid);
  auto t = models::json::ParseTime(*ts);
  if (!t) return t.error().Wrap("scan cache timestamp");
  if (*t == common::TimePoint::min() || *t == common::TimePoint::max())
    return common::Error("scan cache timestamp out of range", common::ErrorKind::kInvalid);
  c.timestamp = *t;
  if (const auto* s = Member<std::string>(j, "subnet")) c.subnet = *s;
  auto devices = j.find("devices");
  if (devices != j.end() && !devices->is_null()) {
    if (!devices->is_array()) return common::Error("scan cache devices are not a list", common::ErrorKind::kInvalid);
    for (const auto& e : *devices) {
      if (!e.is_object()) return common::Error("scan cache device is not an object", common::ErrorKind::kInvalid);
      CachedDevice d;
      const std::pair<const char*, std::string*> texts[] = {
          {"IP", &d.IP}, {"MAC", &d.MAC}, {"Vendor", &d.Vendor}, {"Hostname", &d.Hostname}};
      for (const auto& [key, out] : texts) {
        auto it = e.find(key);
        if (it == e.end() || it->is_null()) continue;
        if (!it->is_string())
          return common::Error(std::string("scan cache device ") + key + " is not a text", common::ErrorKind::kInvalid);
        *out = it->get<std::string>();
      }
      if (auto it = e.find("IsOnvif"); it != e.end() && !it->is_null()) {
        if (!it->is_boolean()) return common::Error("scan cache device IsOnvif is not a flag", common::ErrorKind::kInvalid);
        d.IsOnvif = it->get<bool>();
      }
      c.devices.push_back(std::move(d));
    }
  }
  return c;
}

void saveScanCache(const std::string& path, common::TimePoint now, const std::string& subnet,
                   const std::vector<rpcclient::Map>& devices) {
  ScanCache c{now, subnet, {}};
  for (const auto& m : devices) {
    CachedDevice d;
    auto text = [&](const char* key) {
      const auto* v = rpcclient::Get<std::string>(m, key);
      return v ? *v : std::string();
    };
    d.IP = text("IP");
    d.MAC = text("MAC");
    d.Vendor = text("Vendor");
    d.Hostname = text("Hostname");
    const bool* onvif = rpcclient::Get<bool>(m, "IsOnvif");
    d.IsOnvif = onvif && *onvif;
    c.devices.push_back(std::move(d));
  }
  std::string text;
  try {
    text = EncodeScanCache(c);
  } catch (const std::exception& e) {
    logging::Debugf(kArea, "Failed to marshal scan cache: {}", common::JsonErrorText(e));
    return;
  }
  if (auto st = atomic::WriteFile(path, text, 0644); !st.ok())
    logging::Debugf(kArea, "Failed to save scan cache: {}", st.Message());
}

common::Result<ScanCache> loadScanCache(const std::string& path, common::TimePoint now) {
  auto text = models::ReadStoreFile(path, kMaxScanCacheBytes);
  if (!text) return text.error();
  auto c = ParseScanCache(*text);
  if (!c) return c.error();
  if (now - c->timestamp > kScanCacheMaxAge) return common::Error("cache expired");
  return c;
}

std::string CacheName(const CachedDevice& d) {
  std::string name = d.Hostname;
  if (name.empty()) {
    name = "device-" + d.IP;
    for (auto& c : name)
      if (c == '.') c = '-';
  }
  return Dashed(std::move(name));
}

std::optional<CacheHit> lookupDeviceFromCache(const std::string& path, common::TimePoint now,
                                              const std::string& address) {
  auto c = loadScanCache(path, now);
  if (!c) return std::nullopt;
  for (const auto& d : c->devices)
    if (d.IP == address) return CacheHit{CacheName(d), d.Vendor};
  return std::nullopt;
}

std::optional<CacheHit> lookupIPFromCacheByName(const std::string& path, common::TimePoint now,
                                                const std::string& name) {
  const std::string want = AsciiLower(name);
  auto c = loadScanCache(path, now);
  if (!c) return std::nullopt;
  for (const auto& d : c->devices)
    if (Dashed(d.Hostname) == want) return CacheHit{d.IP, d.Vendor};
  return std::nullopt;
}

std::string AsciiLower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace lumarest::daemonvdev
