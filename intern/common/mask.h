#pragma once
// The start of a text from outside (a service's error answer) for an error message: at most
// limit bytes, every copy of a secret the request carried shown as "***", and a copy that the cut
// left partly behind too.
#include <algorithm>
#include <string>
#include <string_view>

namespace lumarest::common {

inline std::string MaskedPrefix(std::string_view text, std::size_t limit, std::string_view secret) {
  std::string out(text.substr(0, limit));
  if (secret.empty()) return out;
  for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) out.replace(at, secret.size(), "***");
  if (text.size() > limit)
    for (std::size_t n = std::min(secret.size() - 1, out.size()); n >= 4; --n)
      if (std::string_view(out).substr(out.size() - n) == secret.substr(0, n)) {
        out.replace(out.size() - n, n, "***");
        break;
      }
  return out;
}

}  // namespace lumarest::common
