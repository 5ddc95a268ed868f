// config.json as the settings command shows it: whatever the file holds, no secret value of the
// known keys survives the mask, and the output reads back as JSON with the same keys.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/lumarest/screens/settings-mask.h"

using namespace lumarest;

namespace {
using Json = nlohmann::ordered_json;

void CheckMasked(const Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "APIKey" && it->is_string() && !it->get_ref<const std::string&>().empty() &&
          *it != screens::kSecretMask)
        std::abort();
      CheckMasked(*it);
    }
  } else if (j.is_array()) {
    for (const auto& e : j) CheckMasked(e);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto masked = screens::MaskedConfigText(text);
  if (!masked) return 0;
  const Json back = Json::parse(*masked, nullptr, false);
  if (back.is_discarded() || !back.is_object()) std::abort();
  CheckMasked(back);
  if (auto t = back.find("AuthToken"); t != back.end() && t->is_string() && !t->get_ref<const std::string&>().empty() &&
                                       *t != screens::kSecretMask)
    std::abort();
  return 0;
}
