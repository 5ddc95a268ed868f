#include "cmd/lumarest/screens/settings-mask.h"

#include <nlohmann/json.hpp>

#include "intern/common/bounded-json.h"

namespace lumarest::screens {

namespace {

using Json = nlohmann::ordered_json;

void Mask(Json& value) {
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) value = kSecretMask;
}

// Every "APIKey", wherever the alert settings keep one (each webhook, the older flat form).
void MaskAPIKeys(Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "APIKey") {
        Mask(it.value());
      } else {
        MaskAPIKeys(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& e : j) MaskAPIKeys(e);
  }
}

}  // namespace

common::Result<std::string> MaskedConfigText(std::string_view text) {
  auto parsed = common::ParseOrderedJson(text, {.maxBytes = common::kMaxStateFileJson});
  if (!parsed) return parsed.error();
  Json& cfg = *parsed;
  if (!cfg.is_object()) return common::Error("config.json does not hold an object", common::ErrorKind::kInvalid);
  if (auto it = cfg.find("AuthToken"); it != cfg.end()) Mask(*it);
  if (auto wg = cfg.find("Wireguard"); wg != cfg.end() && wg->is_object())
    if (auto key = wg->find("PrivateKey"); key != wg->end()) Mask(*key);
  MaskAPIKeys(cfg);
  return cfg.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace lumarest::screens
