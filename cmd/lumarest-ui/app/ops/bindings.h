#pragma once
// The operations the page's bindings (frontend/bindings.json) call, checked against the tables
// that serve them: a name the page calls and nobody serves is a build failure, not a page error.
#include <string>
#include <vector>

#include "cmd/lumarest-ui/app/calls.h"

namespace lumarest::app::ops {

// From bindings.json, each with who registers it ("ops" or "host").
struct Binding {
  const char* name;
  const char* owner;
};
const std::vector<Binding>& Bindings();

// Names of bindings.json that the table lacks (owner empty: every owner).
std::vector<std::string> MissingBindings(const CallTable& table, std::string_view owner = {});
// Names the ops table serves that bindings.json does not give to "ops", and the reverse.
std::vector<std::string> OpsDrift();

}  // namespace lumarest::app::ops
