#include <windows.h>

#include <iostream>

#include "intern/platform/wide.h"
#include "intern/util/util.h"

namespace lumarest::util {

std::string InputPass(std::string_view prompt) {
  // Echo goes off before the prompt shows, so nothing typed after it is echoed.
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  const bool console = GetConsoleMode(in, &saved) != 0;
  if (console) SetConsoleMode(in, (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
  std::cout << prompt << ":" << std::flush;
  std::wstring wide;
  std::string narrow;
  bool failed = false;
  while (wide.size() < 4096 && narrow.size() < 4096) {
    DWORD got = 0;
    if (console) {
      wchar_t c = 0;
      if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0) {
        failed = wide.empty();
        break;
      }
      if (c == L'\n') break;
      if (c != L'\r') wide.push_back(c);
    } else {
      char c = 0;
      if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) {
        failed = narrow.empty();
        break;
      }
      if (c == '\n') break;
      if (c != '\r') narrow.push_back(c);
    }
  }
  if (console) SetConsoleMode(in, saved);
  if (failed) {
    std::cout << "EOF\n";
    return "";
  }
  std::cout << "\n";
  std::string line = console ? platform::Narrow(wide) : narrow;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return line.substr(i);
}

}  // namespace lumarest::util
