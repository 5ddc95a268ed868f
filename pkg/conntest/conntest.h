#pragma once
// Capability lists travel as comma-separated words.
#include <string_view>

namespace lumarest::conntest {

// Whether the comma-separated list holds the word; items are trimmed, the match is exact.
bool Has(std::string_view list, std::string_view word);

}  // namespace lumarest::conntest
