#include "cmd/lumarest-ui/app/launch/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "cmd/lumarest-ui/app/launch/launch-test-support.h"
#include "intern/platform/platform.h"

namespace lumarest::app::launch {
namespace {

using platform::LaunchFlavour;
using testing::FakeLauncher;
using testing::Started;
using Json = nlohmann::json;
namespace fs = std::filesystem;

fs::path TempDir(const std::string& tag) {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::temp_directory_path() / ("ui-launch-" + tag + "-" + info->name() + "-" +
                                              std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

const std::string kSys32 = platform::JoinPath("C:\\Windows", "System32");

struct Rig {
  explicit Rig(LaunchFlavour f, const std::string& tag = "rig") : fake(f), dir(TempDir(tag)) {
    Deps d;
    d.launcher = &fake;
    d.appsFile = (dir / "Lumarest" / "launch-apps.json").string();
    d.system32Dir = kSys32;
    d.cmdExe = platform::JoinPath(kSys32, "cmd.exe");
    d.programFiles = "C:\\Program Files";
    d.connect = [this](const std::string&, int port, std::chrono::milliseconds) -> common::Status {
      ++probes;
      return openPorts.contains(port) ? common::Ok() : common::Error("refused", common::ErrorKind::kRefused);
    };
    launchers = std::make_unique<Launchers>(d);
    if (f == LaunchFlavour::kWindows) {
      fake.onPath["wt.exe"] = "C:\\wt\\wt.exe";
    } else {
      fake.onPath["x-terminal-emulator"] = "/usr/bin/x-terminal-emulator";
      fake.onPath["xfreerdp"] = "/usr/bin/xfreerdp";
    }
  }
  ~Rig() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Choose(const std::string& key, const std::string& path) {
    fake.files.insert(path);
    LaunchApps apps = LoadLaunchApps(launchers->deps().appsFile);
    apps[key] = path;
    ASSERT_TRUE(SaveLaunchApps(launchers->deps().appsFile, apps).ok());
  }
  FakeLauncher fake;
  fs::path dir;
  std::set<int> openPorts;
  std::atomic<int> probes{0};
  std::unique_ptr<Launchers> launchers;
};

// --- what is started, per flavour ---------------------------------------------------------------

struct LaunchCase {
  const char* what;
  LaunchFlavour flavour;
  std::function<common::Status(Launchers&)> op;
  std::vector<Started> want;  // empty: fails with wantError
  std::string wantError;
};

TEST(LaunchTable, EachProtocolStartsTheRightProgramWithTheRightArguments) {
  const auto W = LaunchFlavour::kWindows;
  const auto L = LaunchFlavour::kLinux;
  const std::string mstsc = platform::JoinPath(kSys32, "mstsc.exe");
  const std::string explorer = platform::JoinPath(platform::DirName(kSys32), "explorer.exe");
  const std::vector<LaunchCase> cases = {
      {"ssh 22", W, [](Launchers& l) { return l.LaunchSSH("h", "u", 22); }, {{"C:\\wt\\wt.exe", {"ssh", "u@h"}}}, ""},
      {"ssh 2222", W, [](Launchers& l) { return l.LaunchSSH("h", "u", 2222); },
       {{"C:\\wt\\wt.exe", {"ssh", "-p", "2222", "u@h"}}}, ""},
      {"ssh linux", L, [](Launchers& l) { return l.LaunchSSH("h", "u", 22); },
       {{"/usr/bin/x-terminal-emulator", {"-e", "ssh", "u@h"}}}, ""},
      {"ssh linux 2222", L, [](Launchers& l) { return l.LaunchSSH("h", "u", 2222); },
       {{"/usr/bin/x-terminal-emulator", {"-e", "ssh", "-p", "2222", "u@h"}}}, ""},
      {"rdp 3389", W, [](Launchers& l) { return l.LaunchService("h", 3389, "rdp"); }, {{mstsc, {"/v:h"}}}, ""},
      {"rdp 3390", W, [](Launchers& l) { return l.LaunchService("h", 3390, "rdp"); }, {{mstsc, {"/v:h:3390"}}}, ""},
      {"rdp linux", L, [](Launchers& l) { return l.LaunchService("h", 3390, "rdp"); },
       {{"/usr/bin/xfreerdp", {"/v:h:3390"}}}, ""},
      {"http 80", W, [](Launchers& l) { return l.LaunchService("h", 80, "http"); }, {{"<shell>", {"http://h"}}}, ""},
      {"https 8443", L, [](Launchers& l) { return l.LaunchService("h", 8443, "https"); },
       {{"<shell>", {"https://h:8443"}}}, ""},
      {"https 443", W, [](Launchers& l) { return l.LaunchService("h", 443, "https"); }, {{"<shell>", {"https://h"}}}, ""},
      {"smb", W, [](Launchers& l) { return l.LaunchService("h", 445, "smb"); }, {{"<shell>", {"\\\\h"}}}, ""},
      {"smb linux", L, [](Launchers& l) { return l.LaunchService("h", 445, "smb"); }, {{"<shell>", {"smb://h"}}}, ""},
      {"ftp", W, [](Launchers& l) { return l.LaunchFTP("h", "u", 21); }, {{explorer, {"ftp://u@h"}}}, ""},
      {"ftp 2121", W, [](Launchers& l) { return l.LaunchService("h", 2121, "ftp"); }, {{explorer, {"ftp://h:2121"}}}, ""},
      {"ftp linux", L, [](Launchers& l) { return l.LaunchFTP("h", "u", 21); }, {{"<shell>", {"ftp://u@h"}}}, ""},
      {"sftp", W, [](Launchers& l) { return l.LaunchSFTP("h", "u", 2222); }, {{"<shell>", {"sftp://u@h:2222"}}}, ""},
      {"none", W, [](Launchers& l) { return l.LaunchService("h", 8443, "none"); }, {},
       "no native handler for none on port 8443"},
      {"none linux", L, [](Launchers& l) { return l.LaunchService("h", 8443, "none"); }, {},
       "no native handler for none on port 8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.flavour);
    for (const char* s : {"http", "https", "smb", "sftp", "ftp"}) rig.fake.handlers[s] = "Some App";
    auto st = c.op(*rig.launchers);
    if (c.want.empty()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.Message(), c.wantError);
    } else {
      EXPECT_TRUE(st.ok()) << st.Message();
    }
    EXPECT_EQ(rig.fake.Take(), c.want);
  }
}

TEST(LaunchTable, SSHFallsBackToCmdStartWhenTheTerminalCannotStart) {
  Rig rig(LaunchFlavour::kWindows);
  rig.fake.unstartable.insert("C:\\wt\\wt.exe");
  ASSERT_TRUE(rig.launchers->LaunchSSH("h", "u", 2222).ok());
  EXPECT_EQ(rig.fake.Take(),
            (std::vector<Started>{{platform::JoinPath(kSys32, "cmd.exe"), {"/c", "start", "ssh", "-p", "2222", "u@h"}}}));
  // Without wt.exe on the path at all, the same.
  rig.fake.onPath.erase("wt.exe");
  ASSERT_TRUE(rig.launchers->LaunchSSH("h", "u", 22).ok());
  EXPECT_EQ(rig.fake.Take(), (std::vector<Started>{{platform::JoinPath(kSys32, "cmd.exe"), {"/c", "start", "ssh", "u@h"}}}));
}

TEST(LaunchTable, AChosenVNCViewerGetsHostColonColonPort) {
  for (auto f : {LaunchFlavour::kWindows, LaunchFlavour::kLinux}) {
    Rig rig(f);
    rig.Choose("vnc", "/opt/viewer");
    ASSERT_TRUE(rig.launchers->LaunchService("h", 5900, "vnc").ok());
    ASSERT_TRUE(rig.launchers->LaunchService("h", 5901, "vnc").ok());
    EXPECT_EQ(rig.fake.Take(), (std::vector<Started>{{"/opt/viewer", {"h::5900"}}, {"/opt/viewer", {"h::5901"}}}));
  }
}

TEST(LaunchTable, AnUnregisteredSchemeUsesTheInstalledFallbackElseFails) {
  Rig rig(LaunchFlavour::kWindows);
  EXPECT_EQ(rig.launchers->openURL("rtsp://h/live").Message(), "no application is registered for rtsp://");
  rig.fake.appPaths["vlc.exe"] = "C:\\VLC\\vlc.exe";
  ASSERT_TRUE(rig.launchers->openURL("rtsp://h/live").ok());
  EXPECT_EQ(rig.fake.Take(), (std::vector<Started>{{"C:\\VLC\\vlc.exe", {"rtsp://h/live"}}}));
  EXPECT_EQ(rig.launchers->GetServiceApps()[3], (ServiceApp{"rtsp", "vlc", "C:\\VLC\\vlc.exe", "detected"}));
  EXPECT_TRUE(rig.launchers->RTSPAvailable());
  EXPECT_FALSE(rig.launchers->VNCAvailable());
  EXPECT_TRUE(rig.launchers->RDPAvailable());
}

TEST(LaunchTable, RefusedValuesStartNothing) {
  struct Case {
    std::function<common::Status(Launchers&)> op;
    std::string error;
  };
  const std::string long254(254, 'a');
  const std::string long65(65, 'u');
  const std::vector<Case> cases = {
      {[](Launchers& l) { return l.LaunchService("-x", 80, "http"); }, R"(invalid host "-x")"},
      {[](Launchers& l) { return l.LaunchService(".x", 80, "http"); }, R"(invalid host ".x")"},
      {[](Launchers& l) { return l.LaunchService("a..b", 80, "http"); }, R"(invalid host "a..b")"},
      {[](Launchers& l) { return l.LaunchService("::1", 80, "http"); }, R"(invalid host "::1")"},
      {[](Launchers& l) { return l.LaunchService("a_b", 80, "http"); }, R"(invalid host "a_b")"},
      {[](Launchers& l) { return l.LaunchService("h\xc3\xa9", 80, "http"); }, "invalid host \"h\xc3\xa9\""},
      {[&](Launchers& l) { return l.LaunchService(long254, 80, "http"); }, "invalid host \"" + long254 + "\""},
      {[](Launchers& l) { return l.LaunchService("h", 0, "http"); }, "invalid port 0"},
      {[](Launchers& l) { return l.LaunchService("h", 65536, "rdp"); }, "invalid port 65536"},
      {[](Launchers& l) { return l.LaunchSSH("h", "a b", 22); }, R"(invalid user "a b")"},
      {[&](Launchers& l) { return l.LaunchSSH("h", long65, 22); }, "invalid user \"" + long65 + "\""},
      {[](Launchers& l) { return l.LaunchSSH("h", "-Fx", 22); }, R"(invalid user "-Fx")"},
      {[](Launchers& l) { return l.LaunchSSH("h", "", 22); }, R"(invalid user "")"},
      {[](Launchers& l) { return l.LaunchSFTP("h", "", 22); }, R"(invalid user "")"},
      {[](Launchers& l) { return l.LaunchFTP("h", "a;b", 21); }, R"(invalid user "a;b")"},
      {[](Launchers& l) { return l.LaunchSSH("-oProxyCommand=x", "u", 22); }, R"(invalid host "-oProxyCommand=x")"},
      {[](Launchers& l) { return l.LaunchSSH("h", "u", 0); }, "invalid port 0"},
      {[](Launchers& l) { return l.SetHostPrefs("h", HostPrefs{.StreamPath = "/a/../b"}); },
       R"(invalid stream path "/a/../b")"},
      {[](Launchers& l) { return l.SetHostPrefs("h", HostPrefs{.CameraUser = "a b"}); }, R"(invalid user "a b")"},
  };
  for (auto f : {LaunchFlavour::kWindows, LaunchFlavour::kLinux}) {
    Rig rig(f);
    for (const char* s : {"http", "sftp"}) rig.fake.handlers[s] = "App";
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error);
      EXPECT_EQ(c.op(*rig.launchers).Message(), c.error);
    }
    EXPECT_TRUE(rig.fake.Take().empty());
  }
}

TEST(Rules, AcceptedValuesAndURLs) {
  for (const char* h : {"10.1.2.3", "my-pc.acct.lumarest.net", "a", "A9"}) EXPECT_TRUE(ValidHost(h).ok()) << h;
  EXPECT_TRUE(ValidHost(std::string(253, 'a')).ok());
  for (const char* u : {"bob", "a.b_c-d", "-"}) EXPECT_EQ(ValidUser(u).ok(), std::string(u) != "-") << u;
  EXPECT_TRUE(ValidUser(std::string(64, 'u')).ok());
  for (const char* p : {"/live", "/Streaming/Channels/101?transport=tcp&x=1", "/a+b~c%20"})
    EXPECT_TRUE(ValidStreamPath(p).ok()) << p;
  for (const char* p : {"live", "/a@b", "/x://y", "/a b", "/a\"b"}) EXPECT_FALSE(ValidStreamPath(p).ok()) << p;
  EXPECT_FALSE(ValidStreamPath("/" + std::string(256, 'a')).ok());
  EXPECT_EQ(SchemeURL("sftp", "u", "h", 22, 22), "sftp://u@h");
  EXPECT_EQ(FtpURL("", "h", 2121), "ftp://h:2121");
  EXPECT_EQ(VncURL("h", 5900), "vnc://h");
  EXPECT_EQ(DefURL("ssh", "h", 22), "");
  EXPECT_EQ(AssocKey("HTTPS"), "http");
  EXPECT_EQ(SchemeOf("://x"), "");
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"vnc://h", "h::5900"}, {"VNC://u@h:5901/x", "h::5901"}, {"vnc://", "vnc://"}, {"http://h:1", "http://h:1"},
           {"not a url", "not a url"}})
    EXPECT_EQ(ExeArg(in), out) << in;
}

// --- chosen programs ------------------------------------------------------------------------------

TEST(ChosenApps, ChooseStoresUnderTheKeyAndAStaleChoiceFallsBack) {
  Rig rig(LaunchFlavour::kWindows);
  rig.fake.files.insert("C:\\Apps\\Browser.exe");
  rig.fake.choice = std::string("C:\\Apps\\Browser.exe");
  auto name = rig.launchers->ChooseApp("HTTPS");
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "Browser");
  ASSERT_EQ(rig.fake.dialogs.size(), 1u);
  EXPECT_EQ(rig.fake.dialogs[0].title, "Choose the app that opens http:// links");
  EXPECT_EQ(rig.fake.dialogs[0].startDir, "C:\\Program Files");
  EXPECT_EQ(rig.fake.dialogs[0].filterName, "Programs (*.exe)");
  EXPECT_EQ(rig.fake.dialogs[0].pattern, "*.exe");
  EXPECT_EQ(LoadLaunchApps(rig.launchers->deps().appsFile), (LaunchApps{{"http", "C:\\Apps\\Browser.exe"}}));
  ASSERT_TRUE(rig.launchers->LaunchService("h", 8443, "https").ok());
  EXPECT_EQ(rig.fake.Take(), (std::vector<Started>{{"C:\\Apps\\Browser.exe", {"https://h:8443"}}}));
  EXPECT_EQ(rig.launchers->GetServiceApps()[0], (ServiceApp{"http", "Browser", "C:\\Apps\\Browser.exe", "chosen"}));

  // The program is deleted: the system's handler takes over, and the row says so.
  rig.fake.files.erase("C:\\Apps\\Browser.exe");
  rig.fake.handlers["http"] = "Edge";
  ASSERT_TRUE(rig.launchers->LaunchService("h", 80, "http").ok());
  EXPECT_EQ(rig.fake.Take(), (std::vector<Started>{{"<shell>", {"http://h"}}}));
  EXPECT_EQ(rig.launchers->GetServiceApps()[0], (ServiceApp{"http", "Edge", "Edge", "system"}));
  // The stale entry stays in the file until it is reset.
  EXPECT_EQ(LoadLaunchApps(rig.launchers->deps().appsFile).size(), 1u);
  ASSERT_TRUE(rig.launchers->ResetChosenApp("https").ok());
  EXPECT_TRUE(LoadLaunchApps(rig.launchers->deps().appsFile).empty());
}

TEST(ChosenApps, RefusalsCancelAndTheServiceAppRows) {
  Rig rig(LaunchFlavour::kWindows);
  EXPECT_EQ(rig.launchers->ChooseApp("smb").error().Message(), "no app can be chosen for smb://");
  EXPECT_TRUE(rig.fake.dialogs.empty());
  // Cancelled: no name, no error, nothing stored.
  auto cancelled = rig.launchers->ChooseApp("vnc");
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");
  rig.fake.choice = common::Error("dialog broke");
  EXPECT_EQ(rig.launchers->ChooseApp("vnc").error().Message(), "dialog broke");
  rig.fake.choice = std::string("C:\\gone.exe");
  EXPECT_FALSE(rig.launchers->ChooseApp("vnc").ok());
  EXPECT_FALSE(fs::exists(rig.launchers->deps().appsFile));

  rig.fake.handlers["sftp"] = "WinSCP";
  rig.fake.friendly["C:\\V\\tv.exe"] = "Tiger Viewer";
  rig.Choose("vnc", "C:\\V\\tv.exe");
  EXPECT_EQ(rig.launchers->GetServiceApps(), (std::vector<ServiceApp>{
                                                 {"http", "", "", ""},
                                                 {"ftp", "File Explorer", "", "builtin"},
                                                 {"sftp", "WinSCP", "WinSCP", "system"},
                                                 {"rtsp", "", "", ""},
                                                 {"vnc", "Tiger Viewer", "C:\\V\\tv.exe", "chosen"},
                                             }));
}

TEST(ChosenApps, LinuxDialogAndDesktopEntryNames) {
  Rig rig(LaunchFlavour::kLinux);
  rig.fake.handlers["rtsp"] = "vlc.desktop";
  EXPECT_EQ(rig.launchers->GetServiceApps()[3], (ServiceApp{"rtsp", "vlc", "vlc.desktop", "system"}));
  rig.fake.choice = std::string("/usr/bin/mpv");
  rig.fake.files.insert("/usr/bin/mpv");
  EXPECT_EQ(*rig.launchers->ChooseApp("rtsp"), "mpv");
  EXPECT_EQ(rig.fake.dialogs[0].pattern, "");
}

TEST(LaunchAppsFile, WrittenWhole0600ThroughATemporaryFile) {
  auto dir = TempDir("apps");
  const std::string file = (dir / "Lumarest" / "launch-apps.json").string();
  ASSERT_TRUE(SaveLaunchApps(file, {{"vnc", "/b"}, {"http", "/a"}}).ok());
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(text, "{\n  \"http\": \"/a\",\n  \"vnc\": \"/b\"\n}");
  EXPECT_FALSE(fs::exists(file + ".tmp"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "Lumarest").permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  EXPECT_EQ(SaveLaunchApps("", {}).Message(), "no user config directory");
  // A failed write leaves the old file as it was.
  fs::create_directories(file + ".tmp");
  fs::create_directories(file + ".tmp/x");
  EXPECT_FALSE(SaveLaunchApps(file, {{"ftp", "/c"}}).ok());
  EXPECT_EQ(LoadLaunchApps(file), (LaunchApps{{"http", "/a"}, {"vnc", "/b"}}));
  fs::remove_all(dir);
}

TEST(LaunchAppsFile, AnythingButAnObjectOfTextsReadsAsNoChoices) {
  for (std::string text : {std::string("[]"), std::string("{\"http\": 1}"), std::string("{\"http\": \"/a\""),
                           std::string("{\"a\":{\"b\":\"c\"}}"), std::string("\"x\""),
                           "{\"http\":\"" + std::string(kMaxLaunchAppsBytes, 'a') + "\"}"}) {
    EXPECT_FALSE(DecodeLaunchApps(text).ok()) << text.substr(0, 40);
  }
  EXPECT_EQ(*DecodeLaunchApps("{\"rtsp\":\"C:\\\\vlc.exe\"}"), (LaunchApps{{"rtsp", "C:\\vlc.exe"}}));
  auto dir = TempDir("apps-bad");
  const std::string file = (dir / "launch-apps.json").string();
  { std::ofstream(file) << "{\"http\": 1}"; }
  EXPECT_TRUE(LoadLaunchApps(file).empty());
  EXPECT_TRUE(LoadLaunchApps((dir / "missing.json").string()).empty());
  fs::remove_all(dir);
}

// --- port probe -----------------------------------------------------------------------------------

TEST(OpenPorts, ProbesTheValidPortsAndRefusesLongLists) {
  Rig rig(LaunchFlavour::kLinux);
  rig.openPorts = {80, 443};
  auto open = rig.launchers->OpenPorts("h", {80, 0, 22, 70000, 443, 80});
  std::sort(open.begin(), open.end());
  EXPECT_EQ(open, (std::vector<int>{80, 80, 443}));
  EXPECT_EQ(rig.probes.load(), 4);
  std::vector<long long> many(65, 80);
  rig.probes = 0;
  EXPECT_TRUE(rig.launchers->OpenPorts("h", many).empty());
  EXPECT_TRUE(rig.launchers->OpenPorts("-h", {80}).empty());
  EXPECT_EQ(rig.probes.load(), 0);
  // Through the page's table: 65 ports give [] without a probe.
  CallTable t;
  Register(t, *rig.launchers);
  EXPECT_EQ(t["OpenPorts"](Json::array({"h", many})), Json::array());
  EXPECT_EQ(rig.probes.load(), 0);
  EXPECT_EQ(t["OpenPorts"](Json::array({"h", {443, "x", 1.5}})), Json::array({443}));
}

TEST(OpenPorts, TheProbeTakesIPv4Only) {
  EXPECT_EQ(TcpConnect("::1", 80, std::chrono::milliseconds(100)).error().Kind(), common::ErrorKind::kInvalid);
}

// --- the agent's tables and preferences -----------------------------------------------------------

TEST(AgentCalls, ServicePortsAndHostPrefs) {
  Rig rig(LaunchFlavour::kLinux);
  std::vector<std::pair<std::string, rpcclient::Map>> calls;
  bool down = true;
  testing::ArgsClient agent([&](const std::string& m, const rpcclient::Map& a) -> common::Result<rpcclient::Map> {
    calls.emplace_back(m, a);
    if (down) return common::Error("pipe closed", common::ErrorKind::kClosed);
    if (m == "Daemon.GetServicePorts") {
      rpcclient::Map def{{"Port", std::int64_t(8081)}, {"Proto", "http"}, {"Label", "Cams"}};
      return rpcclient::Map{{"Defs", rpcclient::List{rpcclient::Value(def)}},
                            {"Account", std::vector<std::int64_t>{8081}},
                            {"PortalURL", "https://portal/ports"}};
    }
    if (m == "Daemon.GetHostPrefs")
      return rpcclient::Map{{"Prefs", R"({"SSHUser":"bob","Streams":[{"Name":"main","Port":554,"Path":"/live"}]})"}};
    return rpcclient::Map{};
  });
  rig.launchers->SetAgent(&agent);

  auto fallback = rig.launchers->GetServicePorts();
  EXPECT_EQ(fallback.Defs, services::DefaultDefs());
  EXPECT_TRUE(fallback.Account.empty());
  EXPECT_EQ(rig.launchers->GetHostPrefs("h"), HostPrefs{});
  EXPECT_EQ(rig.launchers->SetHostPrefs("h", {}).Message(), "pipe closed");

  down = false;
  auto ports = rig.launchers->GetServicePorts();
  EXPECT_EQ(ports.Defs, (std::vector<services::Def>{{8081, "http", "Cams"}}));
  EXPECT_EQ(ports.Account, (std::vector<std::int64_t>{8081}));
  EXPECT_EQ(ports.PortalURL, "https://portal/ports");
  auto prefs = rig.launchers->GetHostPrefs("h");
  EXPECT_EQ(prefs.SSHUser, "bob");
  EXPECT_EQ(prefs.Streams, (std::vector<StreamPref>{{"main", 554, "/live"}}));
  calls.clear();
  EXPECT_EQ(rig.launchers->GetHostPrefs("bad host"), HostPrefs{});
  EXPECT_TRUE(calls.empty());

  // Empty users are fine here; every key is sent.
  CallTable t;
  Register(t, *rig.launchers);
  t["SetHostPrefs"](Json::array({"h", {{"SSHUser", "bob"}, {"SSHMode", "ssh"}}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "Daemon.SetHostPrefs");
  EXPECT_EQ(*rpcclient::Get<std::string>(calls[0].second, "Host"), "h");
  EXPECT_EQ(Json::parse(*rpcclient::Get<std::string>(calls[0].second, "Prefs")),
            Json::parse(R"({"SSHUser":"bob","SSHMode":"ssh","FTPUser":"","CameraUser":"","StreamPort":0,
                            "StreamPath":"","Streams":null})"));
  EXPECT_EQ(t["GetServicePorts"](Json::array())["Defs"][0], Json::parse(R"({"Port":8081,"Proto":"http","Label":"Cams"})"));
}

TEST(PageTable, ServesItsNamesAndRejectsWithTheMessage) {
  Rig rig(LaunchFlavour::kWindows);
  CallTable t;
  Register(t, *rig.launchers);
  std::vector<std::string> names;
  for (const auto& [n, fn] : t) names.push_back(n);
  EXPECT_EQ(names, Names());
  try {
    t["LaunchSSH"](Json::array({"h", "-Fx", 22}));
    FAIL() << "no rejection";
  } catch (const CallError& e) {
    EXPECT_STREQ(e.what(), R"(invalid user "-Fx")");
  }
  EXPECT_THROW(t["LaunchService"](Json::array({"h", 22.5, "rdp"})), CallError);
  EXPECT_EQ(t["LaunchService"](Json::array({"h", 3390.0, "rdp"})), Json());
  EXPECT_EQ(rig.fake.Take(), (std::vector<Started>{{platform::JoinPath(kSys32, "mstsc.exe"), {"/v:h:3390"}}}));
  EXPECT_EQ(t["RDPAvailable"](Json::array()), Json(true));
  EXPECT_EQ(t["ChooseApp"](Json::array({"vnc"})), Json(""));
}

}  // namespace
}  // namespace lumarest::app::launch
