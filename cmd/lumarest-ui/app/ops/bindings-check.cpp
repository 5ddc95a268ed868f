// Build step: fails when the ops table and frontend/bindings.json disagree.
#include <cstdio>

#include "cmd/lumarest-ui/app/ops/bindings.h"

int main() {
  auto drift = lumarest::app::ops::OpsDrift();
  for (const auto& d : drift) std::fprintf(stderr, "bindings drift: %s\n", d.c_str());
  return drift.empty() ? 0 : 1;
}
