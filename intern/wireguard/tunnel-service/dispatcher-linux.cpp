// The simulated service manager's side of a service process: it starts the process with
// LUMAREST_SCM_SERVICE=<service name> and asks it to stop with SIGTERM. The tunnel library's
// stand-in runs wireguard-go on the WireGuard configuration file.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "intern/common/task.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/platform/process.h"
#include "intern/wireguard/tunnel-service/tunnel-service.h"

namespace lumarest::tunnelservice {

namespace {

constexpr std::string_view kArea = "wireguard";
std::atomic<pid_t> tunnelPid{0};

class LogReporter : public StatusReporter {
 public:
  void Report(const ServiceStatus& s) override {
    last = s;
    logging::Tracef(kArea, "service status {}", static_cast<int>(s.state));
  }
  ServiceStatus last;
};

std::string Tool(const char* env, const char* fallback) {
  auto v = platform::GetEnv(env);
  return v ? *v : std::string(fallback);
}

// The device lines of a WireGuard configuration file: keys of the tunnel service itself (Address,
// MTU, DNS, ...) are not the device's.
std::string DeviceConf(const std::string& text, std::string& mtu) {
  std::istringstream in(text);
  std::string out, line;
  bool iface = false;
  while (std::getline(in, line)) {
    std::string bare = line.substr(0, line.find('#'));
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\r')) bare.pop_back();
    if (bare.starts_with("[")) {
      iface = bare == "[Interface]";
      out += bare + "\n";
      continue;
    }
    auto eq = bare.find('=');
    if (eq == std::string::npos) continue;
    std::string key = bare.substr(0, eq);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    std::string val = bare.substr(eq + 1);
    while (!val.empty() && val.front() == ' ') val.erase(0, 1);
    if (iface && (key == "MTU" || key == "Address" || key == "DNS")) {
      if (key == "MTU") mtu = val;
      continue;
    }
    out += key + " = " + val + "\n";
  }
  return out;
}

}  // namespace

void runTunnelDLL(const std::string& /*tunnelName*/) {
  const std::string conf = config::Dirs().wgConfigFile;
  std::string ifname = platform::BaseName(conf);
  ifname = ifname.substr(0, ifname.rfind('.'));
  std::ifstream f(conf);
  if (!f) logging::Fatalf(kArea, "Failed to load tunnel.dll from {}: cannot read {}", config::Dirs().installDir, conf);
  std::stringstream buf;
  buf << f.rdbuf();
  logging::Debugf(kArea, "Starting tunnel service with config: {}", conf);
  const std::string wgGo = Tool("LUMAREST_WIREGUARD_GO", "/usr/bin/wireguard-go");
  pid_t pid = ::fork();
  if (pid == 0) {
    // The tunnel ends with this process, as the library's would.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(wgGo.c_str(), wgGo.c_str(), "-f", ifname.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) {
    logging::Errorf(kArea, "WireGuardTunnelService returned: 1, error: fork: {}", strerror(errno));
    return;
  }
  tunnelPid = pid;
  const std::string sock = platform::JoinPath(Tool("LUMAREST_WG_SOCKET_DIR", "/run/wireguard"), ifname + ".sock");
  for (int i = 0; i < 250 && !platform::FileExists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string mtu = "1280";
  auto written = WritePrivateTempFile(platform::TempDir(), "lumarest-" + ifname + "-device", DeviceConf(buf.str(), mtu));
  if (!written) {
    logging::Errorf(kArea, "WireGuardTunnelService returned: 1, error: {}", written.error().Message());
    ::kill(pid, SIGTERM);
  }
  const std::string devConf = written ? *written : std::string();
  auto set = written ? platform::RunTool(Tool("LUMAREST_WG", "/usr/bin/wg"), {"setconf", ifname, devConf},
                                         {.combineOutput = true})
                     : common::Result<platform::ToolResult>(written.error());
  if (written) ::unlink(devConf.c_str());
  if (!set || set->exitCode != 0)
    logging::Errorf(kArea, "WireGuardTunnelService returned: 1, error: setconf: {}", set ? set->out : set.error().Message());
  (void)platform::RunTool("/usr/sbin/ip", {"link", "set", "dev", ifname, "mtu", mtu, "up"});
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  tunnelPid = 0;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != 0) logging::Errorf(kArea, "WireGuardTunnelService returned: {}, error: {}", code, "tunnel ended");
}

common::Result<std::string> WritePrivateTempFile(const std::string& dir, const std::string& stem,
                                                 const std::string& content) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t r = 0;
    if (auto st = platform::RandomBytes(&r, sizeof r); !st.ok()) return st.error();
    std::string path = platform::JoinPath(dir, stem + "-" + std::to_string(r % 1'000'000'000'000ull) + ".conf");
    auto file = platform::WriteFileHandle::CreateNew(path, platform::WriteFileHandle::Access::kPrivate);
    if (!file) {
      if (file.error().Is(common::ErrorKind::kExists)) continue;
      return file.error();
    }
    common::Status st = file->Write(content);
    if (st.ok()) st = file->Close();
    if (!st.ok()) {
      (void)file->Close();
      (void)platform::RemoveFile(path);
      return st.error();
    }
    return path;
  }
  return common::Error("create " + stem + " in " + dir + ": too many files of that name");
}

void runTunnelService(const std::string& tunnelName) {
  const std::string name = ServiceName(tunnelName);
  auto started = platform::GetEnv("LUMAREST_SCM_SERVICE");
  if (!started || *started != name)
    logging::Fatalf(kArea, "Service run error: {}",
                    "The service process could not connect to the service controller.");
  // Stop requests arrive as signals; one thread takes them all.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto queue = std::make_shared<ControlQueue>();
  LogReporter reporter;
  // Waits in slices so that it ends with the dispatcher.
  common::TaskGroup signals;
  signals.Start("service controls", [queue, set](std::stop_token stop) {
    const timespec slice{.tv_sec = 0, .tv_nsec = 100'000'000};
    while (!stop.stop_requested()) {
      const int sig = ::sigtimedwait(&set, nullptr, &slice);
      if (sig < 0) continue;
      queue->Push({sig == SIGINT ? kControlShutdown : kControlStop, {}});
      return;
    }
  });
  Execute(tunnelName, queue, reporter, [tunnelName] { runTunnelDLL(tunnelName); });
  signals.Stop();
  if (pid_t pid = tunnelPid.load()) ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && tunnelPid.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace lumarest::tunnelservice
