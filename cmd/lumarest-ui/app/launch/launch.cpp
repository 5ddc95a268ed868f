#include "cmd/lumarest-ui/app/launch/launch.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "intern/common/bounded-json.h"
#include "intern/common/quote.h"
#include "intern/common/task.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/netwk/dial.h"
#include "intern/platform/platform.h"
#include "intern/platform/tcp-probe.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::app::launch {
namespace {

using platform::LaunchFlavour;
constexpr const char* kUi = "ui";

constexpr std::string_view kChoosable[] = {"http", "ftp", "rtsp", "sftp", "vnc"};
constexpr std::string_view kServiceAppSchemes[] = {"http", "ftp", "sftp", "rtsp", "vnc"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

std::vector<std::string> FallbackApps(const std::string& scheme) {
  if (scheme == "rtsp") return {"vlc.exe"};
  if (scheme == "sftp") return {"filezilla.exe"};
  return {};
}

// "ssh" ["-p" port] user@host: the user and host were checked, so none of it reads as an option.
std::vector<std::string> SSHArgs(const std::string& host, const std::string& user, int port) {
  std::vector<std::string> args{"ssh"};
  if (port != 22) {
    args.push_back("-p");
    args.push_back(std::to_string(port));
  }
  args.push_back(user + "@" + host);
  return args;
}

std::string RDPTarget(const std::string& host, int port) {
  return "/v:" + host + (port != 3389 ? ":" + std::to_string(port) : std::string());
}

}  // namespace

common::Status TcpConnect(const std::string& host, int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string ip = host;
  if (!netwk::IsIPLiteral(host)) {
    auto addrs = netwk::SystemLookup(host, limit);
    if (!addrs) return addrs.error();
    auto v4 = netwk::ForNetwork("tcp4", *addrs);
    if (v4.empty()) return common::Error("no IPv4 address for " + host, common::ErrorKind::kNotExist);
    ip = v4.front();
  } else if (host.find(':') != std::string::npos) {
    return common::Error("not an IPv4 address: " + host, common::ErrorKind::kInvalid);
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return common::Error("connect " + host + ": time-out", common::ErrorKind::kTimeout);
  return platform::TcpConnectProbe(ip, static_cast<std::uint16_t>(port), left);
}

Deps SystemDeps(platform::Launcher* launcher) {
  Deps d;
  d.launcher = launcher;
  d.appsFile = LaunchAppsFile();
  if (auto f = config::ComputeFolders(); f.ok()) {
    d.system32Dir = f->system32Dir;
    d.cmdExe = f->cmdExe;
    d.programFiles = f->programFilesDir;
  } else {
    const std::string root = platform::GetEnv("SystemRoot").value_or("C:\\Windows");
    d.system32Dir = platform::JoinPath(root, "System32");
    d.cmdExe = platform::JoinPath(d.system32Dir, "cmd.exe");
    d.programFiles = platform::GetEnv("ProgramFiles").value_or("");
  }
  return d;
}

Launchers::Launchers(Deps deps) : d_(std::move(deps)), agent_(d_.agent) {}

void Launchers::SetAgent(rpcclient::ClientInterface* agent) { agent_.store(agent); }

common::Result<rpcclient::Map> Launchers::Call(const std::string& method, const rpcclient::Map& args) {
  auto* agent = agent_.load();
  if (!agent) return common::Error("the agent is not reachable from here", common::ErrorKind::kNotExist);
  return agent->ElevateCallAgentWithTimeout(method, args, d_.callTimeout);
}

// --- bound operations ---------------------------------------------------------------------------

common::Status Launchers::LaunchService(const std::string& host, long long port, const std::string& proto) {
  common::Status st = ValidHost(host);
  if (st.ok()) st = ValidPort(port);
  if (st.ok()) st = launchService(host, static_cast<int>(port), proto);
  if (!st.ok()) {
    logging::Errorf(kUi, "LaunchService {} {}:{}: {}", proto, host, port, st.Message());
    return st;
  }
  logging::Debugf(kUi, "LaunchService {} {}:{}", proto, host, port);
  return st;
}

common::Status Launchers::LaunchSSH(const std::string& host, const std::string& user, long long port) {
  common::Status st = ValidHost(host);
  if (st.ok()) st = ValidUser(user);
  if (st.ok()) st = ValidPort(port);
  if (st.ok()) st = launchSSH(host, user, static_cast<int>(port));
  if (!st.ok()) {
    logging::Errorf(kUi, "LaunchSSH {}@{}:{}: {}", user, host, port, st.Message());
    return st;
  }
  logging::Debugf(kUi, "LaunchSSH {}@{}:{}", user, host, port);
  return st;
}

common::Status Launchers::LaunchSFTP(const std::string& host, const std::string& user, long long port) {
  common::Status st = ValidHost(host);
  if (st.ok()) st = ValidUser(user);
  if (st.ok()) st = ValidPort(port);
  if (st.ok()) st = launchSFTP(host, user, static_cast<int>(port));
  if (!st.ok()) {
    logging::Errorf(kUi, "LaunchSFTP {}@{}:{}: {}", user, host, port, st.Message());
    return st;
  }
  logging::Debugf(kUi, "LaunchSFTP {}@{}:{}", user, host, port);
  return st;
}

common::Status Launchers::LaunchFTP(const std::string& host, const std::string& user, long long port) {
  common::Status st = ValidHost(host);
  if (st.ok()) st = ValidUser(user);
  if (st.ok()) st = ValidPort(port);
  if (!st.ok()) return st;
  const std::string url = FtpURL(user, host, static_cast<int>(port));
  st = launchFTP(url);
  if (!st.ok()) {
    logging::Errorf(kUi, "LaunchFTP {}: {}", url, st.Message());
    return st;
  }
  logging::Debugf(kUi, "LaunchFTP {}", url);
  return st;
}

common::Result<std::string> Launchers::ChooseApp(const std::string& scheme) {
  const std::string key = AssocKey(scheme);
  if (std::find(std::begin(kChoosable), std::end(kChoosable), key) == std::end(kChoosable))
    return common::Error("no app can be chosen for " + key + "://", common::ErrorKind::kInvalid);
  platform::FileDialog dialog;
  dialog.title = "Choose the app that opens " + key + ":// links";
  if (Flavour() == LaunchFlavour::kWindows) {
    dialog.startDir = d_.programFiles;
    dialog.filterName = "Programs (*.exe)";
    dialog.pattern = "*.exe";
  } else {
    dialog.startDir = "/usr/bin";
  }
  auto path = d_.launcher->ChooseFile(dialog);
  if (!path) return path.error();
  if (path->empty()) return std::string();
  if (auto st = d_.launcher->CheckProgram(*path); !st.ok()) return st.error();
  common::Status saved;
  {
    std::lock_guard lock(launchAppsMu_);
    auto apps = LoadLaunchApps(d_.appsFile);
    apps[key] = *path;
    saved = SaveLaunchApps(d_.appsFile, apps);
  }
  if (!saved.ok()) {
    logging::Errorf(kUi, "ChooseApp {}://: {}", key, saved.Message());
    return saved.error();
  }
  logging::Infof(kUi, "ChooseApp {}:// -> {}", key, *path);
  return appName(*path);
}

std::vector<ServiceApp> Launchers::GetServiceApps() {
  std::vector<ServiceApp> out;
  for (std::string_view s : kServiceAppSchemes) {
    ServiceApp row;
    row.Scheme = std::string(s);
    if (auto chosen = chosenApp(row.Scheme); !chosen.empty()) {
      row.Path = chosen;
      row.Source = "chosen";
    } else if (row.Scheme == "ftp") {
      row.Source = "builtin";
    } else {
      std::tie(row.Path, row.Source) = osHandlerSource(row.Scheme);
    }
    if (!row.Path.empty()) row.Name = appName(row.Path);
    else if (row.Source == "builtin") row.Name = "File Explorer";
    out.push_back(std::move(row));
  }
  return out;
}

common::Status Launchers::ResetChosenApp(const std::string& scheme) {
  std::lock_guard lock(launchAppsMu_);
  auto apps = LoadLaunchApps(d_.appsFile);
  apps.erase(AssocKey(scheme));
  logging::Infof(kUi, "ResetChosenApp {}://", scheme);
  return SaveLaunchApps(d_.appsFile, apps);
}

bool Launchers::RDPAvailable() {
  logging::Debugf(kUi, "RDPAvailable: {}", true);
  return true;
}
bool Launchers::VNCAvailable() { return !handlerFor("vnc").empty(); }
bool Launchers::SFTPAvailable() { return !handlerFor("sftp").empty(); }
bool Launchers::RTSPAvailable() { return !handlerFor("rtsp").empty(); }

std::vector<int> Launchers::OpenPorts(const std::string& host, const std::vector<long long>& ports) {
  if (!ValidHost(host).ok() || ports.size() > kMaxProbePorts) return {};
  std::mutex mu;
  std::vector<int> open;
  {
    common::TaskGroup probes;
    for (long long p : ports) {
      if (p < 1 || p > 65535) continue;
      const int port = static_cast<int>(p);
      probes.Start("probe port " + std::to_string(port), [&, port](std::stop_token) {
        if (!d_.connect(host, port, d_.probeLimit).ok()) return;
        std::lock_guard lock(mu);
        open.push_back(port);
      });
    }
    probes.Join();
  }
  return open;
}

ServicePorts Launchers::GetServicePorts() {
  ServicePorts out;
  out.Defs = services::DefaultDefs();
  auto r = Call("Daemon.GetServicePorts", {});
  if (!r) {
    logging::Debugf(kUi, "GetServicePorts RPC failed: {}", r.error().Message());
    return out;
  }
  auto asJson = [&](const char* key) -> std::optional<models::json::Json> {
    auto it = r->find(key);
    if (it == r->end()) return std::nullopt;
    auto j = rpcclient::ToPlainJson(it->second);
    if (!j) return std::nullopt;
    return models::json::Json::parse(j->dump());
  };
  if (auto j = asJson("Defs")) {
    std::vector<services::Def> defs;
    if (models::json::Decode(*j, defs, "Defs").ok() && !defs.empty()) out.Defs = std::move(defs);
  }
  if (auto j = asJson("Account")) {
    std::vector<std::int64_t> account;
    if (models::json::Decode(*j, account, "Account").ok()) out.Account = std::move(account);
  }
  if (const auto* url = rpcclient::Get<std::string>(*r, "PortalURL")) out.PortalURL = *url;
  return out;
}

HostPrefs Launchers::GetHostPrefs(const std::string& host) {
  HostPrefs prefs;
  if (!ValidHost(host).ok()) return prefs;
  auto r = Call("Daemon.GetHostPrefs", {{"Host", host}});
  if (!r) {
    logging::Debugf(kUi, "GetHostPrefs {}: {}", host, r.error().Message());
    return prefs;
  }
  const auto* text = rpcclient::Get<std::string>(*r, "Prefs");
  if (!text) return prefs;
  HostPrefs decoded;
  if (models::json::FromText(*text, decoded, {.maxBytes = common::kMaxSmallReplyJson}).ok()) prefs = std::move(decoded);
  return prefs;
}

common::Status Launchers::SetHostPrefs(const std::string& host, const HostPrefs& prefs) {
  if (auto st = ValidHost(host); !st.ok()) return st;
  for (const std::string* user : {&prefs.SSHUser, &prefs.FTPUser, &prefs.CameraUser})
    if (!user->empty())
      if (auto st = ValidUser(*user); !st.ok()) return st;
  if (!prefs.StreamPath.empty())
    if (auto st = ValidStreamPath(prefs.StreamPath); !st.ok()) return st;
  auto r = Call("Daemon.SetHostPrefs", {{"Host", host}, {"Prefs", models::json::EncodeRecord(prefs).dump()}});
  if (!r) {
    logging::Errorf(kUi, "SetHostPrefs {}: {}", host, r.error().Message());
    return r.status();
  }
  return common::Ok();
}

// --- launchers ----------------------------------------------------------------------------------

common::Status Launchers::launchService(const std::string& host, int port, const std::string& proto) {
  const bool windows = Flavour() == LaunchFlavour::kWindows;
  if (proto == "smb") return openURL(windows ? "\\\\" + host : "smb://" + host);
  if (proto == "vnc") return openURL(VncURL(host, port));
  if (proto == "ftp") return launchFTP(FtpURL("", host, port));
  if (proto == "rdp") {
    if (windows) return d_.launcher->Start(platform::JoinPath(d_.system32Dir, "mstsc.exe"), {RDPTarget(host, port)});
    const std::string rdp = d_.launcher->FindOnPath("xfreerdp");
    if (rdp.empty()) return common::Error("xfreerdp was not found on the search path", common::ErrorKind::kNotExist);
    return d_.launcher->Start(rdp, {RDPTarget(host, port)});
  }
  if (proto == "http" || proto == "https") return openURL(DefURL(proto, host, port));
  return common::Error("no native handler for " + proto + " on port " + std::to_string(port));
}

common::Status Launchers::launchSSH(const std::string& host, const std::string& user, int port) {
  // Checked here too: cmd.exe and terminals parse what they are handed.
  if (auto st = ValidHost(host); !st.ok()) return st;
  if (auto st = ValidUser(user); !st.ok()) return st;
  const auto args = SSHArgs(host, user, port);
  if (Flavour() == LaunchFlavour::kWindows) {
    if (const std::string wt = d_.launcher->FindOnPath("wt.exe"); !wt.empty())
      if (d_.launcher->Start(wt, args).ok()) return common::Ok();
    std::vector<std::string> viaCmd{"/c", "start"};
    viaCmd.insert(viaCmd.end(), args.begin(), args.end());
    for (const auto& a : viaCmd)
      if (!platform::CmdSafeArg(a)) return common::Error("refusing to pass " + common::Quote(a) + " to cmd.exe");
    return d_.launcher->Start(d_.cmdExe, viaCmd);
  }
  common::Status last = common::Error("no terminal program was found (x-terminal-emulator, xterm)",
                                      common::ErrorKind::kNotExist);
  for (const char* terminal : {"x-terminal-emulator", "xterm"}) {
    const std::string path = d_.launcher->FindOnPath(terminal);
    if (path.empty()) continue;
    std::vector<std::string> withE{"-e"};
    withE.insert(withE.end(), args.begin(), args.end());
    last = d_.launcher->Start(path, withE);
    if (last.ok()) return last;
  }
  return last;
}

common::Status Launchers::launchSFTP(const std::string& host, const std::string& user, int port) {
  return openURL(SftpURL(user, host, port));
}

common::Status Launchers::launchFTP(const std::string& url) {
  if (auto chosen = chosenApp("ftp"); !chosen.empty()) return startApp(chosen, url);
  return osLaunchFTP(url);
}

common::Status Launchers::osLaunchFTP(const std::string& url) {
  if (Flavour() == LaunchFlavour::kWindows)
    return d_.launcher->Start(platform::JoinPath(platform::DirName(d_.system32Dir), "explorer.exe"), {url});
  return d_.launcher->ShellOpen(url);
}

common::Status Launchers::openURL(const std::string& url) {
  // An opener would read a leading "-" as one of its options.
  if (url.empty() || url[0] == '-') return common::Error("refusing to open " + common::Quote(url), common::ErrorKind::kInvalid);
  if (auto chosen = chosenApp(SchemeOf(url)); !SchemeOf(url).empty() && !chosen.empty()) return startApp(chosen, url);
  return osOpenURL(url);
}

common::Status Launchers::startApp(const std::string& program, const std::string& url) {
  return d_.launcher->Start(program, {ExeArg(url)});
}

common::Status Launchers::osOpenURL(const std::string& url) {
  const std::string scheme = SchemeOf(url);
  if (!scheme.empty() && associatedApp(scheme).empty()) {
    if (auto fb = fallbackFor(scheme); !fb.empty()) return d_.launcher->Start(fb, {ExeArg(url)});
    return common::Error("no application is registered for " + scheme + "://", common::ErrorKind::kNotExist);
  }
  return d_.launcher->ShellOpen(url);
}

// --- lookup -------------------------------------------------------------------------------------

std::string Launchers::chosenApp(const std::string& scheme) {
  if (scheme.empty()) return {};
  std::string path;
  {
    std::lock_guard lock(launchAppsMu_);
    auto apps = LoadLaunchApps(d_.appsFile);
    auto it = apps.find(AssocKey(scheme));
    if (it == apps.end()) return {};
    path = it->second;
  }
  return d_.launcher->PathExists(path) ? path : std::string();
}

std::string Launchers::associatedApp(const std::string& scheme) { return d_.launcher->SchemeHandler(scheme); }

std::string Launchers::fallbackFor(const std::string& scheme) {
  for (const auto& exe : FallbackApps(Lower(scheme)))
    if (auto p = d_.launcher->AppPath(exe); !p.empty()) return p;
  return {};
}

std::pair<std::string, std::string> Launchers::osHandlerSource(const std::string& scheme) {
  if (auto a = associatedApp(scheme); !a.empty()) return {a, "system"};
  if (auto f = fallbackFor(scheme); !f.empty()) return {f, "detected"};
  return {};
}

std::string Launchers::handlerFor(const std::string& scheme) {
  if (auto c = chosenApp(scheme); !c.empty()) return c;
  return osHandlerSource(scheme).first;
}

std::string Launchers::appName(const std::string& path) {
  if (auto n = d_.launcher->FriendlyAppName(path); !n.empty()) return n;
  std::string base = path.substr(path.find_last_of("/\\") == std::string::npos ? 0 : path.find_last_of("/\\") + 1);
  for (std::string_view ext : {".exe", ".app", ".desktop"}) {
    if (base.size() >= ext.size() && Lower(base.substr(base.size() - ext.size())) == ext) {
      base.resize(base.size() - ext.size());
      break;
    }
  }
  return base;
}

// --- the process's launchers and the page's table -----------------------------------------------

Launchers& SystemLaunchers() {
  static auto* launcher = platform::NewSystemLauncher().release();  // lives until the process ends
  static auto* launchers = new Launchers(SystemDeps(launcher));
  return *launchers;
}

common::Status OpenURL(const std::string& url) { return SystemLaunchers().openURL(url); }

namespace {

using Json = nlohmann::json;

std::string ArgText(const Json& args, std::size_t i) {
  return args.is_array() && i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

// A number that is not whole, or not a number, reads as 0 (an invalid port).
long long ArgInt(const Json& args, std::size_t i) {
  if (!args.is_array() || i >= args.size()) return 0;
  const Json& v = args[i];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d >= -1e15 && d <= 1e15 && static_cast<double>(static_cast<long long>(d)) == d) return static_cast<long long>(d);
  }
  return 0;
}

[[noreturn]] void Fail(const common::Error& e) { throw CallError(e.Message()); }

Json Done(const common::Status& st) {
  if (!st.ok()) Fail(st.error());
  return nullptr;
}

template <typename T>
Json PageJson(const T& v) {
  return Json::parse(models::json::Encode(v).dump());
}

}  // namespace

std::vector<std::string> Names() {
  return {"ChooseApp",    "GetHostPrefs", "GetServiceApps", "GetServicePorts", "LaunchFTP",     "LaunchSFTP",
          "LaunchSSH",    "LaunchService", "OpenPorts",     "RDPAvailable",    "RTSPAvailable", "ResetChosenApp",
          "SFTPAvailable", "SetHostPrefs", "VNCAvailable"};
}

void Register(CallTable& t, Launchers& l) {
  Launchers* p = &l;
  t["LaunchService"] = [p](const Json& a) { return Done(p->LaunchService(ArgText(a, 0), ArgInt(a, 1), ArgText(a, 2))); };
  t["LaunchSSH"] = [p](const Json& a) { return Done(p->LaunchSSH(ArgText(a, 0), ArgText(a, 1), ArgInt(a, 2))); };
  t["LaunchSFTP"] = [p](const Json& a) { return Done(p->LaunchSFTP(ArgText(a, 0), ArgText(a, 1), ArgInt(a, 2))); };
  t["LaunchFTP"] = [p](const Json& a) { return Done(p->LaunchFTP(ArgText(a, 0), ArgText(a, 1), ArgInt(a, 2))); };
  t["ChooseApp"] = [p](const Json& a) -> Json {
    auto r = p->ChooseApp(ArgText(a, 0));
    if (!r) Fail(r.error());
    return *r;
  };
  t["GetServiceApps"] = [p](const Json&) { return PageJson(p->GetServiceApps()); };
  t["ResetChosenApp"] = [p](const Json& a) { return Done(p->ResetChosenApp(ArgText(a, 0))); };
  t["RDPAvailable"] = [p](const Json&) { return Json(p->RDPAvailable()); };
  t["VNCAvailable"] = [p](const Json&) { return Json(p->VNCAvailable()); };
  t["SFTPAvailable"] = [p](const Json&) { return Json(p->SFTPAvailable()); };
  t["RTSPAvailable"] = [p](const Json&) { return Json(p->RTSPAvailable()); };
  t["OpenPorts"] = [p](const Json& a) {
    std::vector<long long> ports;
    if (a.is_array() && a.size() > 1 && a[1].is_array()) {
      if (a[1].size() > kMaxProbePorts) return Json::array();
      for (std::size_t i = 0; i < a[1].size(); ++i) ports.push_back(ArgInt(a[1], i));
    }
    return Json(p->OpenPorts(ArgText(a, 0), ports));
  };
  t["GetServicePorts"] = [p](const Json&) { return PageJson(p->GetServicePorts()); };
  t["GetHostPrefs"] = [p](const Json& a) { return PageJson(p->GetHostPrefs(ArgText(a, 0))); };
  t["SetHostPrefs"] = [p](const Json& a) {
    HostPrefs prefs;
    if (a.is_array() && a.size() > 1 && !a[1].is_null()) {
      if (auto st = models::json::DecodeRecord(models::json::Json::parse(a[1].dump()), prefs, "prefs"); !st.ok())
        Fail(st.error());
    }
    return Done(p->SetHostPrefs(ArgText(a, 0), prefs));
  };
}

}  // namespace lumarest::app::launch
