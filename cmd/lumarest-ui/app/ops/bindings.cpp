#include "cmd/lumarest-ui/app/ops/bindings.h"

#include <algorithm>
#include <set>

#include "cmd/lumarest-ui/app/ops/ops.h"
#include "ui-bindings.inc"  // generated from frontend/bindings.json: kBindingRows

namespace lumarest::app::ops {

const std::vector<Binding>& Bindings() {
  static const std::vector<Binding> rows(std::begin(kBindingRows), std::end(kBindingRows));
  return rows;
}

std::vector<std::string> MissingBindings(const CallTable& table, std::string_view owner) {
  std::vector<std::string> out;
  for (const auto& b : Bindings())
    if ((owner.empty() || owner == b.owner) && !table.contains(b.name)) out.emplace_back(b.name);
  return out;
}

std::vector<std::string> OpsDrift() {
  std::set<std::string> want;
  for (const auto& b : Bindings())
    if (std::string_view(b.owner) == "ops") want.insert(b.name);
  std::set<std::string> have;
  for (const auto& n : Names()) have.insert(n);
  std::vector<std::string> out;
  for (const auto& n : have)
    if (!want.contains(n)) out.push_back(n + " (served, not in bindings.json)");
  for (const auto& n : want)
    if (!have.contains(n)) out.push_back(n + " (in bindings.json, not served)");
  return out;
}

}  // namespace lumarest::app::ops
