#pragma once
// The desktop program's launchers: a remote-access program towards a peer, this device or a
// virtual device (web page, share, FTP, SFTP, SSH, remote desktop, VNC), the user's chosen
// programs per URL scheme, which schemes can be opened, which TCP ports of a host answer, the
// service-port table and the per-host launch preferences the agent keeps.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/lumarest-ui/app/calls.h"
#include "cmd/lumarest-ui/app/launch/launch-apps.h"
#include "cmd/lumarest-ui/app/launch/rules.h"
#include "intern/common/clock.h"
#include "intern/common/fields.h"
#include "intern/common/result.h"
#include "intern/platform/launcher.h"
#include "intern/rpcclient/client.h"
#include "pkg/services/services.h"

namespace lumarest::app::launch {

struct ServiceApp {
  std::string Scheme, Name, Path, Source;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Scheme", &ServiceApp::Scheme), common::Field("Name", &ServiceApp::Name),
                           common::Field("Path", &ServiceApp::Path), common::Field("Source", &ServiceApp::Source));
  }
  bool operator==(const ServiceApp& o) const { return common::FieldsEqual(*this, o); }
};

struct ServicePorts {
  std::vector<services::Def> Defs;
  std::vector<std::int64_t> Account;
  std::string PortalURL;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Defs", &ServicePorts::Defs), common::Field("Account", &ServicePorts::Account),
                           common::Field("PortalURL", &ServicePorts::PortalURL));
  }
};

struct StreamPref {
  std::string Name;
  std::int64_t Port = 0;
  std::string Path;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Name", &StreamPref::Name), common::Field("Port", &StreamPref::Port),
                           common::Field("Path", &StreamPref::Path));
  }
  bool operator==(const StreamPref& o) const { return common::FieldsEqual(*this, o); }
};

// The agent's per-host preferences, every key written.
struct HostPrefs {
  std::string SSHUser, SSHMode, FTPUser, CameraUser;
  std::int64_t StreamPort = 0;
  std::string StreamPath;
  std::vector<StreamPref> Streams;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("SSHUser", &HostPrefs::SSHUser), common::Field("SSHMode", &HostPrefs::SSHMode),
                           common::Field("FTPUser", &HostPrefs::FTPUser),
                           common::Field("CameraUser", &HostPrefs::CameraUser),
                           common::Field("StreamPort", &HostPrefs::StreamPort),
                           common::Field("StreamPath", &HostPrefs::StreamPath),
                           common::Field("Streams", &HostPrefs::Streams, common::kNullWhenEmpty));
  }
  bool operator==(const HostPrefs& o) const { return common::FieldsEqual(*this, o); }
};

// One TCP connection attempt to host:port within the limit, closed at once.
using ConnectProbe = std::function<common::Status(const std::string& host, int port, std::chrono::milliseconds limit)>;
// The IPv4 address of the host (a literal or a name), then a connection attempt, all within the limit.
common::Status TcpConnect(const std::string& host, int port, std::chrono::milliseconds limit);

// What the launchers need of the system.
struct Deps {
  platform::Launcher* launcher = nullptr;
  std::string appsFile;      // launch-apps.json ("" when the configuration folder is unknown)
  // Windows: the System32 folder, cmd.exe and the ProgramFiles folder the dialog starts in.
  std::string system32Dir;
  std::string cmdExe;
  std::string programFiles;
  ConnectProbe connect = TcpConnect;
  rpcclient::ClientInterface* agent = nullptr;  // absent: the agent's calls fail
  common::Duration callTimeout = std::chrono::seconds(5);
  std::chrono::milliseconds probeLimit{1500};
};

// The folders of the running system (Windows flavour) and the launch-apps.json path.
Deps SystemDeps(platform::Launcher* launcher);

inline constexpr std::size_t kMaxProbePorts = 64;

class Launchers {
 public:
  explicit Launchers(Deps deps);
  // The agent the preferences and service ports come from (set before the page calls).
  void SetAgent(rpcclient::ClientInterface* agent);

  // Bound operations (host, user and port checked first).
  common::Status LaunchService(const std::string& host, long long port, const std::string& proto);
  common::Status LaunchSSH(const std::string& host, const std::string& user, long long port);
  common::Status LaunchSFTP(const std::string& host, const std::string& user, long long port);
  common::Status LaunchFTP(const std::string& host, const std::string& user, long long port);
  // The chosen program's display name ("" when cancelled).
  common::Result<std::string> ChooseApp(const std::string& scheme);
  std::vector<ServiceApp> GetServiceApps();
  common::Status ResetChosenApp(const std::string& scheme);
  bool RDPAvailable();
  bool VNCAvailable();
  bool SFTPAvailable();
  bool RTSPAvailable();
  // The ports that connected, in the order they did.
  std::vector<int> OpenPorts(const std::string& host, const std::vector<long long>& ports);
  ServicePorts GetServicePorts();
  HostPrefs GetHostPrefs(const std::string& host);
  common::Status SetHostPrefs(const std::string& host, const HostPrefs& prefs);

  // The launchers behind them (values already checked).
  common::Status launchService(const std::string& host, int port, const std::string& proto);
  common::Status launchSSH(const std::string& host, const std::string& user, int port);
  common::Status launchSFTP(const std::string& host, const std::string& user, int port);
  common::Status launchFTP(const std::string& url);
  // The chosen program of the URL's scheme, else the system's way of opening it.
  common::Status openURL(const std::string& url);

  // The program lookup.
  std::string chosenApp(const std::string& scheme);
  std::string associatedApp(const std::string& scheme);
  std::string fallbackFor(const std::string& scheme);
  // (program, "system" | "detected"), or two empty texts.
  std::pair<std::string, std::string> osHandlerSource(const std::string& scheme);
  std::string handlerFor(const std::string& scheme);
  std::string appName(const std::string& path);

  platform::LaunchFlavour Flavour() const { return d_.launcher->Flavour(); }
  const Deps& deps() const { return d_; }

 private:
  common::Status startApp(const std::string& program, const std::string& url);
  common::Status osOpenURL(const std::string& url);
  common::Status osLaunchFTP(const std::string& url);
  common::Result<rpcclient::Map> Call(const std::string& method, const rpcclient::Map& args);

  Deps d_;
  std::atomic<rpcclient::ClientInterface*> agent_;
  std::mutex launchAppsMu_;
};

// The launchers of this process (the system's launcher and folders); the page's operations, the
// camera access and the launch check share them.
Launchers& SystemLaunchers();
// Opens a URL with the program chosen for its scheme, else as the system would.
common::Status OpenURL(const std::string& url);

// The page's operations of this room.
std::vector<std::string> Names();
void Register(CallTable& table, Launchers& launchers);

}  // namespace lumarest::app::launch
