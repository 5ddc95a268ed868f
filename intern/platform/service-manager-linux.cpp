#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/task.h"
#include "intern/platform/platform.h"
#include "intern/platform/registry-store-linux.h"
#include "intern/platform/service-manager-internal.h"
#include "intern/platform/service-manager.h"

extern char** environ;

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;
using nlohmann::json;

namespace {

constexpr const char* kTable = "services.json";
const char* kNoService = "The specified service does not exist as an installed service.";
const char* kDisabledService =
    "The service cannot be started, either because it is disabled or because it has no enabled devices associated "
    "with it.";

// The table's words for the start types, in the manager's order.
constexpr const char* kStartWords[] = {"boot", "system", "auto", "demand", "disabled"};

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

bool PidAlive(const json& pid) {
  if (!pid.is_number_integer() || pid.get<std::int64_t>() <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid.get<std::int64_t>()) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (!in.good() && stat.empty()) return false;
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool Flag(const json& svc, const char* key) { return svc.contains(key) && svc[key].is_boolean() && svc[key].get<bool>(); }

int StateOf(const json& svc) {
  if (Flag(svc, "simulated")) return kServiceRunning;
  if (svc.contains("pid") && PidAlive(svc["pid"])) return Flag(svc, "stopping") ? kServiceStopPending : kServiceRunning;
  if (Flag(svc, "starting")) return kServiceStartPending;
  return kServiceStopped;
}

std::string NetnsOf(const std::string& pid) {
  char buf[256];
  ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

// Whatever this manager starts is the agent: never in the machine's own network namespace.
bool InMachineNetns(const std::string& stateDir) {
  json host = winsim::ReadJson(stateDir, "host.json", json::object());
  std::set<std::string> forbidden;
  if (host.is_object() && host.contains("machine_netns") && host["machine_netns"].is_array())
    for (const auto& n : host["machine_netns"])
      if (n.is_string()) forbidden.insert(n.get<std::string>());
  if (auto init = NetnsOf("1"); !init.empty()) forbidden.insert(init);
  std::string mine = NetnsOf("self");
  if (mine.empty()) return true;
  return forbidden.empty() || forbidden.count(mine) > 0;
}

// A Windows command line: words split at blanks, double quotes group; backslashes stay.
std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool inWord = false;
  char quote = 0;
  for (char c : line) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        cur.push_back(c);
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      inWord = true;
    } else if (c == ' ' || c == '\t') {
      if (inWord) out.push_back(cur);
      cur.clear();
      inWord = false;
    } else {
      cur.push_back(c);
      inWord = true;
    }
  }
  if (inWord) out.push_back(cur);
  return out;
}

class SimService;

class SimManager final : public ServiceManager {
 public:
  explicit SimManager(std::string stateDir) : stateDir_(std::move(stateDir)) {}
  common::Result<std::unique_ptr<Service>> Open(const std::string& name) override;
  common::Result<std::unique_ptr<Service>> Create(const ServiceConfig& config) override;
  const std::string& Dir() const { return stateDir_; }

 private:
  std::string stateDir_;
};

std::optional<std::string> FindName(const json& table, const std::string& name) {
  if (!table.is_object()) return std::nullopt;
  for (auto it = table.begin(); it != table.end(); ++it)
    if (Lower(it.key()) == Lower(name)) return it.key();
  return std::nullopt;
}

// The process a service runs in ends sometime; its exit status is recorded as the harness does.
void WatchExit(std::string stateDir, std::string name, pid_t pid) {
  // Polled, so that the process's exit can end the watch: the status is ours to record only
  // while this process lives.
  common::BackgroundTasks().Start("service exit " + name, [stateDir, name, pid](std::stop_token stop) {
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) return;
      if (!common::RealClock()->SleepFor(std::chrono::milliseconds(50), stop)) return;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    winsim::StateLock lock(stateDir);
    json table = winsim::ReadJson(stateDir, kTable, json::object());
    auto k = FindName(table, name);
    if (!k) return;
    json& svc = table[*k];
    if (!svc.contains("pid") || svc["pid"] != json(pid)) return;
    svc["starting"] = false;
    svc["stopping"] = false;
    svc["exitCode"] = code;
    (void)winsim::WriteJson(stateDir, kTable, table);
  });
}

class SimService final : public Service {
 public:
  SimService(std::string stateDir, std::string name) : stateDir_(std::move(stateDir)), name_(std::move(name)) {}

  common::Result<int> Query() override {
    json table = winsim::ReadJson(stateDir_, kTable, json::object());
    auto k = FindName(table, name_);
    if (!k) return Error(kNoService, ErrorKind::kNotExist);
    return StateOf(table[*k]);
  }

  common::Status Start() override {
    {
      // A service of the system itself runs no program here: it only counts as running.
      winsim::StateLock lock(stateDir_);
      json table = winsim::ReadJson(stateDir_, kTable, json::object());
      auto k = FindName(table, name_);
      if (!k) return Error(kNoService, ErrorKind::kNotExist);
      json& svc = table[*k];
      if (Flag(svc, "builtin")) {
        if (StateOf(svc) != kServiceStopped)
          return Error("An instance of the service is already running.", ErrorKind::kExists);
        if (svc.contains("start") && svc["start"] == "disabled") return Error(kDisabledService);
        svc["simulated"] = true;
        return winsim::WriteJson(stateDir_, kTable, table);
      }
    }
    if (InMachineNetns(stateDir_))
      return Error("refusing to start a service in the machine's own network namespace", ErrorKind::kDenied);
    std::vector<std::string> argv;
    {
      winsim::StateLock lock(stateDir_);
      json table = winsim::ReadJson(stateDir_, kTable, json::object());
      auto k = FindName(table, name_);
      if (!k) return Error(kNoService, ErrorKind::kNotExist);
      json& svc = table[*k];
      if (StateOf(svc) != kServiceStopped)
        return Error("An instance of the service is already running.", ErrorKind::kExists);
      if (svc.contains("start") && svc["start"] == "disabled") return Error(kDisabledService);
      argv = SplitCommandLine(svc.contains("binPath") && svc["binPath"].is_string() ? svc["binPath"].get<std::string>() : "");
      if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0)
        return Error("The system cannot find the file specified.", ErrorKind::kNotExist);
      svc["starting"] = true;
      svc["stopping"] = false;
      svc["pid"] = nullptr;
      if (auto st = winsim::WriteJson(stateDir_, kTable, table); !st.ok()) return st;
    }
    auto pid = Spawn(argv);
    winsim::StateLock lock(stateDir_);
    json table = winsim::ReadJson(stateDir_, kTable, json::object());
    auto k = FindName(table, name_);
    if (!k) return Error(kNoService, ErrorKind::kNotExist);
    json& svc = table[*k];
    svc["starting"] = false;
    if (!pid) {
      svc["exitCode"] = 2;
      (void)winsim::WriteJson(stateDir_, kTable, table);
      return pid.error();
    }
    svc["pid"] = *pid;
    if (auto st = winsim::WriteJson(stateDir_, kTable, table); !st.ok()) return st;
    WatchExit(stateDir_, *k, *pid);
    return {};
  }

  common::Result<int> Control(int control) override {
    if (control != kServiceControlStop) return Error("The requested control is not valid for this service.");
    pid_t pid = 0;
    {
      winsim::StateLock lock(stateDir_);
      json table = winsim::ReadJson(stateDir_, kTable, json::object());
      auto k = FindName(table, name_);
      if (!k) return Error(kNoService, ErrorKind::kNotExist);
      json& svc = table[*k];
      if (StateOf(svc) == kServiceStopped) return Error("The service has not been started.");
      if (Flag(svc, "simulated")) {
        svc["simulated"] = false;
        if (auto st = winsim::WriteJson(stateDir_, kTable, table); !st.ok()) return st.error();
        return static_cast<int>(kServiceStopped);
      }
      svc["stopping"] = true;
      if (auto st = winsim::WriteJson(stateDir_, kTable, table); !st.ok()) return st.error();
      if (svc.contains("pid") && svc["pid"].is_number_integer()) pid = static_cast<pid_t>(svc["pid"].get<std::int64_t>());
    }
    if (pid > 0) ::kill(pid, SIGTERM);
    return static_cast<int>(kServiceStopPending);
  }

  common::Result<ServiceStartType> StartType() override {
    json table = winsim::ReadJson(stateDir_, kTable, json::object());
    auto k = FindName(table, name_);
    if (!k) return Error(kNoService, ErrorKind::kNotExist);
    const json& svc = table[*k];
    const std::string word = svc.contains("start") && svc["start"].is_string() ? svc["start"].get<std::string>() : "demand";
    for (int i = 0; i < 5; ++i)
      if (word == kStartWords[i]) return static_cast<ServiceStartType>(i);
    return Error("unknown start type " + word);
  }

  common::Status SetStartType(ServiceStartType type) override {
    const int i = static_cast<int>(type);
    if (i < 0 || i > 4) return Error("The parameter is incorrect.", ErrorKind::kInvalid);
    winsim::StateLock lock(stateDir_);
    json table = winsim::ReadJson(stateDir_, kTable, json::object());
    auto k = FindName(table, name_);
    if (!k) return Error(kNoService, ErrorKind::kNotExist);
    table[*k]["start"] = kStartWords[i];
    return winsim::WriteJson(stateDir_, kTable, table);
  }

  common::Status Delete() override {
    winsim::StateLock lock(stateDir_);
    json table = winsim::ReadJson(stateDir_, kTable, json::object());
    auto k = FindName(table, name_);
    if (!k) return Error(kNoService, ErrorKind::kNotExist);
    table.erase(*k);
    return winsim::WriteJson(stateDir_, kTable, table);
  }

 private:
  common::Result<pid_t> Spawn(const std::vector<std::string>& argv) {
    std::string logDir = JoinPath(stateDir_, "services");
    ::mkdir(logDir.c_str(), 0755);
    std::string log = JoinPath(logDir, name_ + ".log");
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, "LUMAREST_SCM_SERVICE=", 21) != 0) env.emplace_back(*e);
    env.push_back("LUMAREST_SCM_SERVICE=" + name_);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Its own session, as a service is no part of the caller's console.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
    return pid;
  }

  std::string stateDir_;
  std::string name_;
};

common::Result<std::unique_ptr<Service>> SimManager::Open(const std::string& name) {
  json table = winsim::ReadJson(stateDir_, kTable, json::object());
  auto k = FindName(table, name);
  if (!k) return Error(kNoService, ErrorKind::kNotExist);
  return std::unique_ptr<Service>(std::make_unique<SimService>(stateDir_, *k));
}

common::Result<std::unique_ptr<Service>> SimManager::Create(const ServiceConfig& c) {
  winsim::StateLock lock(stateDir_);
  json table = winsim::ReadJson(stateDir_, kTable, json::object());
  if (!table.is_object()) table = json::object();
  if (FindName(table, c.name)) return Error("The specified service already exists.", ErrorKind::kExists);
  table[c.name] = {
      {"name", c.name},
      {"display", c.displayName.empty() ? c.name : c.displayName},
      {"description", c.description},
      {"binPath", "\"" + c.executable + "\""},
      {"start", c.autoStart ? "auto" : "demand"},
      {"pid", nullptr},
      {"stopping", false},
      {"exitCode", 0},
      {"recovery", {{"restartMs", c.restartDelay.count()}, {"resetSeconds", c.resetPeriod.count()}}},
  };
  if (auto st = winsim::WriteJson(stateDir_, kTable, table); !st.ok()) return st.error();
  return std::unique_ptr<Service>(std::make_unique<SimService>(stateDir_, c.name));
}

int gSignalPipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(gSignalPipe[1], &b, 1);
  (void)n;
  errno = saved;
}

}  // namespace

common::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  auto dir = winsim::StateDir();
  if (!dir) return dir.error();
  if (::access(dir->c_str(), W_OK) != 0)
    return Error("cannot connect to the service manager: " + *dir + ": " + std::strerror(errno),
                 errno == EACCES ? ErrorKind::kDenied : ErrorKind::kNotExist);
  return std::unique_ptr<ServiceManager>(std::make_unique<SimManager>(*dir));
}

common::Result<bool> ConnectToServiceManager(const std::string& /*name*/) { return StartedByServiceManager(); }

common::Status RunAsService(const std::string& /*name*/, const ServiceHandler& handler) {
  // Here the service role is the console run: the manager's stop control is SIGTERM.
  InterruptListener requests;
  if (auto st = handler.start(); !st.ok()) return st;
  requests.Wait();
  handler.stop();
  return {};
}

namespace internal {
void InstallInterruptSource() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The reader sleeps until a signal or the end: a stop writes a byte no signal has.
  common::BackgroundTasks().Start("interrupt source", [](std::stop_token stop) {
    std::stop_callback wake(stop, [] { OnSignal(0); });
    while (!stop.stop_requested()) {
      pollfd pfd{.fd = gSignalPipe[0], .events = POLLIN, .revents = 0};
      const int ready = ::poll(&pfd, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return;
      if (ready == 0) continue;
      unsigned char b = 0;
      ssize_t n = ::read(gSignalPipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (b == 0) continue;
      DeliverInterrupt(b == SIGINT ? "interrupt" : "terminated");
    }
  });
}
}  // namespace internal

}  // namespace lumarest::platform
