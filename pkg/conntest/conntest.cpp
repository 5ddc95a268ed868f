#include "pkg/conntest/conntest.h"

namespace lumarest::conntest {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

bool Has(std::string_view list, std::string_view word) {
  if (list.empty()) return false;
  for (;;) {
    std::size_t comma = list.find(',');
    if (Trim(list.substr(0, comma)) == word) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace lumarest::conntest
