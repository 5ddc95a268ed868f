#include "cmd/lumarest/handlers/route.h"

#include <algorithm>

namespace lumarest::handlers {

// The command table arrives with the command line; until then every word is unknown.
common::Status RouteCommand(const std::vector<std::string>& args, bool /*elevated*/) {
  std::string word = args.empty() ? "status" : args[0];
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return common::Error("unknown command: " + word);
}

}  // namespace lumarest::handlers
