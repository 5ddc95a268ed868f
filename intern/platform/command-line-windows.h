#pragma once
// The command line of a child process on Windows. Windows builds only.
#ifdef _WIN32
#include <string>
#include <vector>

#include "intern/platform/wide.h"

namespace lumarest::platform {

// Quotes one argument by the rules the C runtime uses to split a command line, so that every
// element arrives in the child's argv exactly as given.
inline std::wstring QuoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(arg[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

inline std::wstring CommandLine(const std::string& path, const std::vector<std::string>& args) {
  std::wstring line = QuoteArg(Widen(path));
  for (const auto& a : args) line += L" " + QuoteArg(Widen(a));
  return line;
}

}  // namespace lumarest::platform
#endif
