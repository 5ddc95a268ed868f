#pragma once
// A text in double quotes for messages and log lines: quotes and backslashes escaped, control
// bytes as \xNN, so a value from outside cannot break the line it is shown in.
#include <fmt/format.h>

#include <string>

namespace lumarest::common {

inline std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace lumarest::common
