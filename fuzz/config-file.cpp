// config.json as the agent and the clients read it: the record decode, the migration of a file
// that does not decode, and the cleaning of peer endpoints done at every load.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "intern/models/config-manager.h"
#include "intern/models/config.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const models::Config defaults = models::NewConfig();
  const std::string text(reinterpret_cast<const char*>(data), size);
  models::Config cfg = defaults;
  auto st = models::DecodeConfig(text, cfg);
  if (!st.ok()) {
    auto [fixed, migrated] = models::CheckConfigFile(text);
    if (!migrated) return 0;
    cfg = defaults;
    if (!models::DecodeConfig(fixed, cfg).ok()) return 0;
  }
  (void)models::SanitizePeerEndpoints(cfg.Wireguard.Peers);
  // What was read is written back in a form that reads back the same.
  const std::string written = models::EncodeConfig(cfg);
  models::Config back = defaults;
  if (!models::DecodeConfig(written, back).ok()) std::abort();
  if (models::EncodeConfig(back) != written) std::abort();
  return 0;
}
