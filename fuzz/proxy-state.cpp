// proxy-state.json, read back at start-up from the data folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "intern/common/bounded-json.h"
#include "intern/models/json-record.h"
#include "pkg/connproxy/proxy.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  connproxy::ProxyState state;
  state.version = 0;
  if (!models::json::FromText(text, state, {.maxBytes = common::kMaxStateFileJson}).ok()) return 0;
  const std::string written = models::json::ToText(state);
  connproxy::ProxyState back;
  if (!models::json::FromText(written, back, {.maxBytes = common::kMaxStateFileJson}).ok()) std::abort();
  if (models::json::ToText(back) != written) std::abort();
  return 0;
}
