#include "cmd/lumarest-ui/entry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "cmd/lumarest-ui/app/camera/camera.h"
#include "cmd/lumarest-ui/app/bridge/bridge.h"
#include "cmd/lumarest-ui/app/launch/launch-check.h"
#include "cmd/lumarest-ui/app/launch/launch.h"
#include "cmd/lumarest-ui/app/logview/logview.h"
#include "cmd/lumarest-ui/app/requests/requests.h"
#include "cmd/lumarest-ui/app/selfwatch/selfwatch.h"
#include "cmd/lumarest-ui/app/shell/app.h"
#include "cmd/lumarest-ui/app/shell/web-host.h"
#include "intern/client/views.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/platform/app-lock.h"
#include "intern/platform/detached.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/systray/systray.h"
#include "intern/util/util.h"
#ifdef _WIN32
#include "intern/systray/systray-windows.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include "intern/systray/systray-linux.h"
#endif
#ifdef LUMAREST_UI_HAVE_OPS
#if __has_include("cmd/lumarest-ui/app/ops/ops-app.h")
#include "cmd/lumarest-ui/app/ops/ops-app.h"
#else
#include "cmd/lumarest-ui/app/ops/ops.h"
#endif
#endif

namespace lumarest::app {
std::span<const BundleFile> FrontendBundle();
std::span<const BundleFile> TrayPictures();
}  // namespace lumarest::app

namespace lumarest::ui {
namespace {

using namespace std::chrono_literals;

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

bool WholeNumber(const std::string& w, int& out) {
  if (w.empty() || w.size() > 9 || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  out = std::stoi(w);
  return true;
}

common::Status Truncate(const std::string& path) {
#ifdef _WIN32
  FILE* f = std::fopen(path.c_str(), "r+b");
  if (!f) return common::Error("open " + path + ": cannot open the file");
  std::fclose(f);
  f = std::fopen(path.c_str(), "wb");
  if (!f) return common::Error("truncate " + path + " failed");
  std::fclose(f);
#else
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return common::Error("truncate " + path + ": " + std::strerror(errno));
  ::close(fd);
#endif
  return common::Ok();
}

std::string UILogFile() {
  auto folders = config::ComputeFolders();
  return folders ? folders->uiLogFile : platform::JoinPath(platform::TempDir(), "lumarest-ui.log");
}

std::string_view Picture(const char* name) {
  for (const auto& f : app::TrayPictures())
    if (f.path == name) return f.data;
  return {};
}

#ifdef _WIN32
constexpr const char* kRunningPicture = "lumarest-running.ico";
constexpr const char* kStoppedPicture = "lumarest-offline.ico";
#else
constexpr const char* kRunningPicture = "lumarest-running.png";
constexpr const char* kStoppedPicture = "lumarest-offline.png";
#endif

[[noreturn]] void ExitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

const WindowTestHooks* testHooks = nullptr;

// Everything of the window program, made once.
struct Program {
  std::shared_ptr<rpcclient::RPCClient> client = std::make_shared<rpcclient::RPCClient>();
  app::App app{client, common::RealClock()};
  app::Bridge bridge{app};
  app::CallTable calls;
  std::unique_ptr<platform::AppLock> lock = platform::NewAppLock();
  std::unique_ptr<systray::Tray> tray;
  std::unique_ptr<app::WebHost> host;
  std::unique_ptr<app::LogBuffer> logbuff;
  std::unique_ptr<app::RequestServer> requests;
  std::atomic<bool> quitting{false};
  common::TaskGroup exitTimer;
  std::optional<systray::MenuItem> openItem, closeItem, quitItem;
  std::string running = std::string(Picture(kRunningPicture));
  std::string stopped = std::string(Picture(kStoppedPicture));

  // Tray quit and signals: the shutdown runs through the window loop, and the process ends two
  // seconds later at the latest, whatever the loop did.
  void QuitWithin2s(const char* why) {
    if (quitting.exchange(true)) return;
    app.RequestQuit(why);
    // Its own group: the orderly shutdown waits for the App's tasks, not for this one.
    exitTimer.Start("exit in 2 s", [](std::stop_token) {
      std::this_thread::sleep_for(2s);
      logging::Info("ui", "exiting after 2 s");
      ExitNow(0);
    });
    if (!app.GetWindow()) ExitNow(0);
  }

  void Shutdown() {
    app.CloseDone();
    if (logbuff) logbuff->Stop();
    if (tray) tray->Quit();
    if (requests) requests->Stop();
    app.Tasks().RequestStop();
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (app.Tasks().Active() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ExitNow(0);
  }

  void TrayReady() {
    tray->SetIcon(running);
    tray->SetTooltip("Lumarest Network Status");
    tray->OnIconClick([this] { app.ToggleWindow(); });
    tray->OnIconRightClick([this] { tray->ShowMenu(); });
    openItem = tray->AddMenuItem("Open Lumarest", "Show the Lumarest window");
    closeItem = tray->AddMenuItem("Close Lumarest", "Hide the Lumarest window");
    quitItem = tray->AddMenuItem("Quit Lumarest", "Quit the application");
    closeItem->Hide();
    app.SetTrayHooks(
        [this](bool shown) {
          if (shown) {
            openItem->Hide();
            closeItem->Show();
          } else {
            openItem->Show();
            closeItem->Hide();
          }
        },
        [this](const std::string& word) {
          const bool up = word == "Running";
          tray->SetIcon(up ? running : stopped);
          tray->SetTooltip(up ? "Lumarest Network - Agent Running" : "Lumarest Network - Agent Stopped");
        });
    app.Tasks().Start("systray menu", [this](std::stop_token stop) {
      while (auto id = tray->WaitClick(stop)) {
        if (*id == quitItem->Id()) QuitWithin2s("Quit Lumarest chosen in the tray");
        else if (*id == closeItem->Id()) app.ShowWindow(false);
        else if (*id == openItem->Id()) app.ShowWindow(true);
      }
      logging::Debug("ui", "Stopping systray menu handler...");
    });
  }

  void WatchShowRequests(std::stop_token stop) {
    const std::string file = ShowRequestFile();
    (void)platform::RemoveFile(file);
    while (common::RealClock()->SleepFor(1s, stop)) {
      if (platform::RemoveFile(file).ok()) app.ShowWindow(true);
    }
  }

  void SyncLogLevelFromDaemon() {
    auto reply = client->ElevateCallAgentWithTimeout("Daemon.GetLogLevel", {}, rpcclient::kDefaultTimeout);
    if (!reply) {
      logging::Debugf("ui", "syncLogLevelFromDaemon: {}", reply.error().Message());
      return;
    }
    const std::string* level = rpcclient::Get<std::string>(*reply, "LogLevel");
    if (!level || level->empty()) return;
    logging::UpdateSettings(*level, {});
    logging::Infof("ui", "Log level synced from daemon: {}", *level);
  }

  void OnStartup(app::Window& window) {
    app.SetWindow(&window);
    app.Tasks().Start("show requests", [this](std::stop_token stop) { WatchShowRequests(stop); });
    window.SetSize(app::kWindowWidth, app::kWindowHeight);
    window.Centre();
    logging::Infof("ui", "Lumarest UI {} (build {})", config::BuildVersion, config::BuildNumber);
    requests = std::make_unique<app::RequestServer>(app::AppMethods([this] { bridge.ConfigChanged(); }));
    app.Tasks().Start("desktop requests", [this](std::stop_token) { requests->Run(rpcclient::kAppPipe); });
    logbuff = std::make_unique<app::LogBuffer>(config::Dirs().agentLogFile, [this](const std::vector<std::string>& lines) {
      if (app.IsWindowVisible()) app.Emit("logupdate", lines);
    });
    logbuff->Start(app.Tasks());
    // The pulls ask the agent: off the window thread.
    app.Tasks().Start("start-up", [this](std::stop_token stop) {
      const bool pulled = bridge.PullAgentState();
      SyncLogLevelFromDaemon();
      bool authenticated = pulled ? app.IsAuthenticated()
                                  : models::GetConfigManagerClient().GetConfigCopyClient().Authenticated;
      app.ShowWindow(!authenticated);
      bridge.PollAgentState(stop);
    });
  }

  void RegisterCalls() {
    RegisterPageCalls(calls, app, bridge, logbuff);
    if (testHooks && testHooks->addCalls) testHooks->addCalls(calls);
  }

  int AppStartup() {
#ifdef _WIN32
    tray = std::make_unique<systray::Tray>(systray::NewWindowsBackend());
#else
    tray = std::make_unique<systray::Tray>(systray::NewAppIndicatorBackend("lumarest-ui"));
#endif
    tray->Register([this] { TrayReady(); }, [] {});
    RegisterCalls();
    host = app::WebHost::Create(calls);
    app::WebHostOptions o;
    o.title = app::kWindowTitle;
    o.startHidden = !app.StartVisible();
    o.bundle = app::FrontendBundle();
    o.onStartup = [this](app::Window& w) { OnStartup(w); };
    o.onBeforeClose = [this] { return app.OnBeforeClose(); };
    o.onShutdown = [this] { Shutdown(); };
    o.onSignal = [this] { QuitWithin2s("signal received - initiating shutdown"); };
    if (testHooks) o.testScript = testHooks->pageScript;
    auto st = host->Run(o);
    if (!st.ok()) std::cerr << "Error: " << st.error().Message() << "\n";
    return 0;
  }
};

int WindowProgram(const std::vector<std::string>& args) {
  config::InitFoldersOrExit();
  logging::EnableLogging(config::Dirs().uiLogFile, logging::kInfo);
  logging::SetDefaultLogFile(config::Dirs().agentLogFile);
  (void)models::GetConfigManagerClient();
  client::RegisterViewKinds();
  static Program* program = new Program();  // lives until the process ends
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    auto st = program->lock->GetAppLock("lumarest");
    if (st.ok()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      auto restart = platform::GetEnv("LUMAREST_UI_RESTART");
      if (restart && !restart->empty()) {
        logging::Infof("daemon", "Already running: {}; restart not needed", st.error().Message());
      } else {
        logging::Infof("daemon", "Already running: {}; asking it to show its window", st.error().Message());
        RequestShow();
      }
      return 1;
    }
    std::this_thread::sleep_for(100ms);
  }
  logging::Info("daemon", "Starting Lumarest UI...");
  app::CleanupOldBinary(program->app.Tasks());
  if (std::find(args.begin(), args.end(), "open") != args.end()) program->app.SetStartVisible(true);
  program->app.Tasks().Start("selfwatch", [args](std::stop_token stop) {
    app::WatchOptions w;
    w.args.assign(args.begin() + (args.empty() ? 0 : 1), args.end());
    w.beforeRestart = [] {
      if (auto st = program->lock->ReleaseAppLock(); !st.ok())
        logging::Warnf("upgrade", "applock release failed: {}", st.error().Message());
      else logging::Debug("upgrade", "applock released");
      if (program->tray) program->tray->Quit();
    };
    w.exitProcess = [] { ExitNow(0); };
    app::WatchSelf(std::move(w), stop);
  });
  const int rc = program->AppStartup();
  (void)program->lock->ReleaseAppLock();
  ExitNow(rc);
}

void PrintLogHelp(std::ostream& out, const std::string& path) {
  out << "Lumarest UI Log Command Help\n\n"
         "Usage: lumarest-ui log [subcommand] [options]\n\n"
         "Display the Lumarest UI log file (separate from the daemon log).\n"
         "UI log level follows the daemon's -- set via `lumarest log level <level>`.\n\n"
         "Subcommands:\n"
         "  [lines]             Display last [lines] and exit (default: 100)\n"
         "  follow [lines]      Follow log continuously (default: 10 lines)\n"
         "  clear               Clear the UI log file\n"
         "  help                Show this help message\n\n"
      << "Log file: " << path << "\n";
}

}  // namespace

std::string ShowRequestFile() {
#ifdef _WIN32
  auto base = platform::GetEnv("LocalAppData");
  std::string dir = base && !base->empty() ? *base : platform::TempDir();
#else
  std::string dir;
  if (auto cache = platform::GetEnv("XDG_CACHE_HOME"); cache && !cache->empty() && cache->front() == '/') dir = *cache;
  else if (auto home = platform::GetEnv("HOME"); home && !home->empty()) dir = platform::JoinPath(*home, ".cache");
  else dir = platform::TempDir();
#endif
  return platform::JoinPath(dir, "lumarest-ui.show");
}

void RequestShow() {
  const std::string path = ShowRequestFile();
  (void)platform::CreateDirectories(platform::DirName(path), 0700);
  auto f = platform::WriteFileHandle::CreateNew(path);
  if (f) (void)f->Close();
}

int HandleLogCLI(const std::vector<std::string>& words, const std::string& path, std::ostream& out, std::ostream& err) {
  if (!words.empty()) {
    const std::string first = Lower(words[0]);
    if (first == "-h" || first == "help" || first == "--help") {
      PrintLogHelp(out, path);
      return 0;
    }
    if (first == "clear") {
      if (auto st = Truncate(path); !st.ok()) {
        err << "clear failed: " << st.error().Message() << "\n";
        return 1;
      }
      out << "Cleared: " << path << "\n";
      return 0;
    }
  }
  bool follow = false;
  int count = 0;
  for (const auto& w : words) {
    const std::string l = Lower(w);
    int n = 0;
    if (l == "f" || l == "follow") follow = true;
    else if (WholeNumber(w, n)) count = n;
  }
  if (follow) {
    out << "Watching: " << path << "   (press ^C to cancel)\n";
    util::TailAndFollow(path, count > 0 ? count : 10, out);
    return 0;
  }
  out << "Log: " << path << "\n";
  for (const auto& line : util::TailFile(path, count > 0 ? count : 100, out)) out << line;
  out.flush();
  return 0;
}

void RegisterPageCalls(app::CallTable& calls, app::App& app, app::Bridge& bridge,
                       const std::unique_ptr<app::LogBuffer>& logbuff) {
  bridge.Register(calls);
  calls["LoadLog"] = [&app, &logbuff](const nlohmann::json&) {
    if (!logbuff || !app.IsWindowVisible()) return nlohmann::json::array();
    return nlohmann::json(logbuff->GetData());
  };
  calls["ClearLogBuffer"] = [&logbuff](const nlohmann::json&) {
    if (logbuff) logbuff->Clear();
    return nlohmann::json();
  };
  calls["LogSource"] = [](const nlohmann::json&) { return nlohmann::json(config::Dirs().agentLogFile); };
  auto& launchers = app::launch::SystemLaunchers();
  launchers.SetAgent(&app.Agent());
  app::launch::Register(calls, launchers);
  app::camera::Register(calls, app::camera::Host{
                                    .clock = &app.Clock(),
                                    .openURL = [&launchers](const std::string& url) { return launchers.openURL(url); }});
#ifdef LUMAREST_UI_HAVE_OPS
  app::ops::Register(calls, app);
#endif
}

int Run(const std::vector<std::string>& args, const WindowTestHooks* hooks) {
  testHooks = hooks;
  const std::string word = args.size() > 1 ? args[1] : "";
  if (word == "log") {
    return HandleLogCLI(std::vector<std::string>(args.begin() + 2, args.end()), UILogFile(), std::cout, std::cerr);
  }
  if (word == "build") {
    std::cout << config::BuildNumber << "\n";
    return 0;
  }
  if (word == "launch-check") {
    logging::DiscardLogging();
    return app::launch::LaunchCheck(std::vector<std::string>(args.begin() + 2, args.end()), std::cout);
  }
  return WindowProgram(args);
}

}  // namespace lumarest::ui
