#include "cmd/lumarest/handlers/route.h"

#include "cmd/lumarest/handlers/command-table.h"
#include "intern/client/views.h"

namespace lumarest::handlers {

namespace {
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

common::Status RouteCommand(const std::vector<std::string>& args, bool elevated) {
  client::RegisterViewKinds();
  std::vector<std::string> words = args;
  std::string command = words.empty() ? std::string() : Lower(words.front());
  if (command == "acl") {
    if (words.size() == 1) {
      words = {"accesscontrol", "show"};
    } else {
      words.front() = "accesscontrol";
    }
    command = "accesscontrol";
  }
  auto resolved = FindCommand(command);
  if (!resolved) return resolved.error();
  if (auto st = CheckElevation(*resolved, elevated); !st.ok()) return st;
  const auto& table = CommandTable();
  auto it = table.find(*resolved);
  if (it == table.end()) return common::Error("unknown command: " + *resolved);
  std::vector<std::string> rest;
  if (words.size() > 1) rest.assign(words.begin() + 1, words.end());
  return it->second.Handler(rest);
}

}  // namespace lumarest::handlers
