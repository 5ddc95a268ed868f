// NetBIOS node status answers from a LAN host: a name, when given, is short, lower case and clean.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "intern/discovery/parse.h"

using namespace lumarest::discovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto name = ParseNetBIOSResponse(std::span<const std::uint8_t>(data, size));
  if (!name.ok() || name->empty()) return 0;
  if (name->size() > 15 || !HasOnlyHostnameBytes(*name) || !IsValidHostname(*name)) std::abort();
  for (char c : *name)
    if (c >= 'A' && c <= 'Z') std::abort();
  return 0;
}
