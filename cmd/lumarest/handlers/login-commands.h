#pragma once
// login and logout: the account's credentials or a portal invitation handed to the running agent.
#include <functional>
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::handlers {

// The console prompts; an empty member is the real one.
struct LoginDeps {
  std::function<std::string(const std::string& prompt)> inputText;
  std::function<std::string(const std::string& prompt)> inputPass;
};
void SetLoginDeps(LoginDeps deps);

common::Status HandleLogin(const std::vector<std::string>& args);
common::Status HandleLogout(const std::vector<std::string>& args);
// Waits for the agent's first sync after the login and reports it for the account name.
common::Status ReportLogin(const std::string& name);

}  // namespace lumarest::handlers
