// The "Legs" text of the agent's TLS tunnel status as the doctor reads it: which relays run over
// TLS, and the TLS rows. The first line of the input is the relay names, split at blanks.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "intern/doctor/rows.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string_view names = text.substr(0, nl);
  const std::string_view legs = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  std::vector<doctor::RelayProbe> probes;
  for (std::size_t i = 0; i < names.size();) {
    const auto sp = names.find(' ', i);
    probes.push_back({std::string(names.substr(i, sp - i)), "", false, 0, {}, false});
    if (sp == std::string_view::npos) break;
    i = sp + 1;
  }
  doctor::MarkOverTLS(probes, legs);
  for (const auto& p : probes)
    if (p.OverTLS && legs.find("relay " + p.Name + ":") == std::string_view::npos &&
        legs.find("relay") == std::string_view::npos)
      std::abort();
  const auto rows = doctor::tlsRows("auto", false, false, "", legs);
  for (const auto& leg : rows.legs)
    if (leg.empty() || leg.find('\n') != std::string::npos || leg.find("  ") != std::string::npos) std::abort();
  if (!rows.warning.empty() && rows.legs.empty()) std::abort();
  (void)doctor::tlsRows("on", true, size % 2 == 0, legs.substr(0, 64), legs);
  return 0;
}
