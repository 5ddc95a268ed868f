#include "cmd/lumarest/handlers/login-commands.h"

#include <cstdio>
#include <mutex>

#include "intern/client/login.h"
#include "intern/client/tasks.h"
#include "intern/util/util.h"

namespace lumarest::handlers {

namespace {

std::mutex depsMu;
LoginDeps loginDeps;

LoginDeps Deps() {
  std::lock_guard lock(depsMu);
  LoginDeps d = loginDeps;
  if (!d.inputText) d.inputText = [](const std::string& prompt) { return util::InputText(prompt); };
  if (!d.inputPass) d.inputPass = [](const std::string& prompt) { return util::InputPass(prompt); };
  return d;
}

std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

void SetLoginDeps(LoginDeps deps) {
  std::lock_guard lock(depsMu);
  loginDeps = std::move(deps);
}

common::Status ReportLogin(const std::string& name) {
  const client::LoginVerdict verdict = client::LoginResult();
  if (!verdict.logoutReason.empty()) return common::Error(verdict.logoutReason + " This device is now logged out.");
  Print(name + " is authenticated\n");
  if (!verdict.loginNote.empty()) Print(verdict.loginNote + "\n");
  return {};
}

common::Status HandleLogin(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--invite") {
    if (args.size() < 2) return common::Error("usage: lumarest login --invite <invitation>");
    auto account = client::LoginInvite(args[1]);
    if (!account) return common::Error("login: " + account.error().Message(), account.error().Kind());
    if (account->empty()) return common::Error("the invitation was not accepted: it may be used, expired or revoked");
    return ReportLogin(*account);
  }
  const LoginDeps d = Deps();
  const std::string user = Lower(args.empty() ? d.inputText("Username") : args[0]);
  const std::string password = args.size() < 2 ? d.inputPass("Password") : args[1];
  auto ok = client::LoginAgent(user, password);
  if (!ok) return common::Error("login: " + ok.error().Message(), ok.error().Kind());
  if (!*ok) {
    Print("login failed...\n");
    return {};
  }
  return ReportLogin(user);
}

common::Status HandleLogout(const std::vector<std::string>&) {
  client::Logout();
  client::TunnelControl("stop");
  return {};
}

}  // namespace lumarest::handlers
