#pragma once
// The word helpers of the command handlers: ASCII lower case and trimmed blanks.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace lumarest::handlers {

inline std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

inline std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The word as a whole decimal number (an optional minus sign, digits, nothing else).
inline std::optional<long long> WholeNumber(std::string_view w) {
  long long v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (w.empty() || ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

}  // namespace lumarest::handlers
