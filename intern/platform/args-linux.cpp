#include "intern/platform/args.h"

namespace lumarest::platform {

std::vector<std::string> ProcessArgs(int argc, char** argv) {
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  return out;
}

}  // namespace lumarest::platform
