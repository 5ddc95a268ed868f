#include <windows.h>
#include <shellapi.h>

#include "intern/platform/args.h"
#include "intern/platform/wide.h"

namespace lumarest::platform {

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  if (!wargv) {
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    return out;
  }
  for (int i = 1; i < n; ++i) out.push_back(Narrow(wargv[i]));
  LocalFree(wargv);
  return out;
}

}  // namespace lumarest::platform
