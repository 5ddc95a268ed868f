// WS-Discovery replies from the LAN: bounded, every host found is a non-empty short text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/discovery/parse.h"

using namespace lumarest::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = ParseProbeMatches(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  if (m->hosts.size() > kMaxProbeMatches) std::abort();
  for (const auto& h : m->hosts)
    if (h.empty() || h.size() > kMaxNameBytes) std::abort();
  return 0;
}
