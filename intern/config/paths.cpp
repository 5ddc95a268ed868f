#include "intern/config/paths.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "intern/platform/platform.h"

namespace lumarest::config {

namespace {
std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

Folders& MutableDirs() {
  static Folders folders;
  return folders;
}

std::mutex& InterfaceMu() {
  static std::mutex mu;
  return mu;
}
std::string& CurrentWgInterface() {
  static std::string name = "lwg0";
  return name;
}

Folders Build(const std::string& programFiles, const std::string& programData, const std::string& systemRoot,
              const std::string& temp) {
  using platform::JoinPath;
  Folders f;
  f.programFilesDir = programFiles;
  f.programDataDir = programData;
  f.system32Dir = JoinPath(systemRoot, "System32");
  f.tempDir = temp;
  f.configDir = JoinPath(programData, "Lumarest");
  f.installDir = JoinPath(programFiles, "Lumarest");
  f.configFile = JoinPath(f.configDir, "config.json");
  f.wgConfigFile = JoinPath(f.configDir, DefaultWgInterface + ".conf");
  f.uiExe = JoinPath(f.installDir, "Lumarest-UI.exe");
  f.wgExe = JoinPath(f.installDir, "wg.exe");
  f.wireGuardExe = JoinPath(f.installDir, "wireguard.exe");
  f.peerStateFile = JoinPath(f.configDir, "peer-state.json");
  f.alertsFile = JoinPath(f.configDir, "alerts.json");
  f.proxyStateFile = JoinPath(f.configDir, "proxy-state.json");
  f.logDir = f.configDir;
  f.agentLogFile = JoinPath(f.logDir, "lumarest.log");
  f.uiLogFile = JoinPath(temp, "lumarest-ui.log");
  f.cmdExe = JoinPath(f.system32Dir, "cmd.exe");
  return f;
}
}  // namespace

const std::string BuildVersion = Trim(LUMAREST_BUILD_VERSION);
const std::string BuildNumber = Trim(LUMAREST_BUILD_NUMBER);
// Whatever the build gave, this program is a client node.
const std::string BuildNodeType = "Client";
const std::string DefaultConfigServer = Trim(LUMAREST_DEFAULT_CONFIG_SERVER);
const std::string DefaultWgInterface = "lwg0";

common::Result<Folders> ComputeFolders() {
  struct Var {
    const char* name;
    const char* message;
  };
  static constexpr Var kVars[] = {
      {"ProgramFiles", "ProgramFiles environment variable is not set"},
      {"ProgramData", "ProgramData environment variable is not set"},
      {"LocalAppData", "LocalAppData environment variable is not set"},
      {"SystemRoot", "System32 environment variable is not set"},
  };
  std::string values[4];
  for (int i = 0; i < 4; ++i) {
    auto v = platform::GetEnv(kVars[i].name);
    if (!v || v->empty()) return common::Error(kVars[i].message);
    values[i] = *v;
  }
  return Build(values[0], values[1], values[3], platform::TempDir());
}

void InitFoldersOrExit() {
  auto folders = ComputeFolders();
  if (!folders) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", stamp, folders.error().Message().c_str());
    std::exit(1);
  }
  MutableDirs() = *folders;
  SetWgInterface(DefaultWgInterface);
}

const Folders& Dirs() { return MutableDirs(); }

void SetDirsForTest(const std::string& root) {
  using platform::JoinPath;
  MutableDirs() = Build(JoinPath(root, "Program Files"), JoinPath(root, "ProgramData"),
                        JoinPath(root, "Windows"), JoinPath(root, "Temp"));
}

std::string WgInterface() {
  std::lock_guard lock(InterfaceMu());
  return CurrentWgInterface().empty() ? DefaultWgInterface : CurrentWgInterface();
}

void SetWgInterface(std::string name) {
  std::lock_guard lock(InterfaceMu());
  CurrentWgInterface() = std::move(name);
}

bool InContainer() {
  auto v = platform::GetEnv("LUMAREST_CONTAINER");
  if (v && *v == "1") return true;
  return platform::FileExists("/.dockerenv");
}

}  // namespace lumarest::config
