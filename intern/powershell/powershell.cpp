#include "intern/powershell/powershell.h"

#include <fmt/format.h>

#include "intern/platform/platform.h"
#include "intern/platform/process.h"

namespace lumarest::powershell {

namespace {
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

std::string getPowerShellPath() {
  auto root = platform::GetEnv("SystemRoot");
  std::string base = root && !root->empty() ? *root : std::string("C:\\Windows");
  return platform::JoinPath(base, "System32", "WindowsPowerShell", "v1.0", "powershell.exe");
}

common::Result<std::string> Exec(const std::string& command) {
  auto r = platform::RunTool(getPowerShellPath(), {"-Command", command});
  if (!r) return r.error();
  if (r->exitCode != 0) {
    common::Error runErr(fmt::format("exit status {}", r->exitCode));
    if (r->err.empty()) return runErr;
    return common::Error(runErr.Message() + ": " + Trim(r->err), runErr.Kind());
  }
  return std::move(r->out);
}

}  // namespace lumarest::powershell
