// The "Relays" text of the agent's relay status as the doctor reads it, and the relay row built
// from what it read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/doctor/rows.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto probes = doctor::ParseRelayProbes(text);
  if (!probes) return 0;
  const auto row = doctor::relayRow(*probes, common::TimePoint{} + std::chrono::hours(24 * 365 * 56));
  // Every probe is one part of the row; a list with probes never gives an empty row.
  if (!probes->empty() && row.row.empty()) std::abort();
  return 0;
}
