#pragma once
// The command line and environment of a child process on Windows. Windows builds only.
#ifdef _WIN32
#include <cwchar>
#include <map>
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

// The agent's environment with extra variables set over it, as CreateProcessW's Unicode block.
inline std::wstring EnvBlock(const std::map<std::string, std::string>& extra) {
  std::map<std::wstring, std::wstring> vars;  // Windows compares names case-insensitively; keep it simple
  wchar_t* block = GetEnvironmentStringsW();
  for (wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring kv(p);
    auto eq = kv.find(L'=', 1);
    if (eq == std::wstring::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (block) FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : extra) vars[Widen(k)] = Widen(v);
  std::wstring out;
  for (const auto& [k, v] : vars) out += k + L"=" + v + L'\0';
  out.push_back(L'\0');
  return out;
}

}  // namespace lumarest::platform
#endif
