#include "cmd/lumarest/handlers/output.h"

#include <atomic>
#include <iostream>

namespace lumarest::handlers {

namespace {
std::atomic<std::ostream*> testOut{nullptr};
}

std::ostream& Out() {
  std::ostream* out = testOut.load();
  return out ? *out : std::cout;
}

void SetOutForTest(std::ostream* out) { testOut.store(out); }

}  // namespace lumarest::handlers
