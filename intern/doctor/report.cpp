#include "intern/doctor/report.h"

#include <string_view>

#include "intern/platform/detached.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"

namespace lumarest::doctor {

namespace {
std::string NotRun(const std::string& why) { return "lumarest doctor not run: " + why + "\n"; }
}  // namespace

std::string ReportOf(const common::Result<std::string>& executable, std::chrono::milliseconds timeout) {
  if (!executable) return NotRun(executable.error().Message());
  auto run = platform::RunTool(*executable, {"doctor"},
                               {.timeout = timeout, .keepOutputOnTimeout = true, .combineOutput = true});
  if (!run) return NotRun(run.error().Message());
  // A report cut short by the time-out still has its first part.
  if (!run->out.empty()) return std::move(run->out);
  if (run->timedOut) return NotRun("timed out after " + std::to_string(timeout.count()) + "ms");
  if (run->exitCode != 0) return NotRun("exit status " + std::to_string(run->exitCode));
  return {};
}

std::string Report(std::chrono::milliseconds timeout) { return ReportOf(platform::OwnExecutable(), timeout); }

std::string ProductFolder() {
  const std::string base = platform::GetEnv("ProgramFiles").value_or(R"(C:\Program Files)");
  return platform::JoinPath(base, "Lumarest");
}

bool InProductFolderOrOnPath(const std::string& file) {
  if (platform::FileExists(platform::JoinPath(ProductFolder(), file))) return true;
#ifdef _WIN32
  constexpr char kListSeparator = ';';
#else
  constexpr char kListSeparator = ':';
#endif
  const std::string path = platform::GetEnv("PATH").value_or("");
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto sep = rest.find(kListSeparator);
    const std::string_view dir = rest.substr(0, sep);
    if (!dir.empty() && platform::FileExists(platform::JoinPath(dir, file))) return true;
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return false;
}

bool CheckWireguardKernel() { return InProductFolderOrOnPath("wireguard.exe"); }
bool CheckWireguardTools() { return InProductFolderOrOnPath("wg.exe"); }

}  // namespace lumarest::doctor
