// The upgrade command against a local download server, a scripted agent and a clock that moves
// as the command waits.
#include "cmd/lumarest/handlers/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cmd/lumarest/handlers/output.h"
#include "intern/common/stepping-clock-test.h"
#include "intern/crypto/sha256.h"
#include "intern/netwk/test-http-server.h"
#include "intern/rpcclient/value.h"

namespace lumarest::handlers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using netwk::testing::CannedResponse;
using netwk::testing::SeenRequest;

constexpr const char* kOwnVersion = "1.3.4";
constexpr const char* kOwnBuild = "261113.1125";

using common::testing::SteppingClock;

std::string Digest(const std::string& bytes) {
  crypto::Sha256 h;
  h.Update(bytes);
  return h.HexDigest();
}

std::string Manifest(const std::string& version, const std::string& build, std::int64_t size, const std::string& sha) {
  std::string m = "Version: " + version + "\nBuild: " + build + "\nArch: amd64\n";
  if (size) m += "Size: " + std::to_string(size) + "\n";
  if (!sha.empty()) m += "SHA256: " + sha + "\n";
  return m;
}

class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("lumarest-upgrade-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "temp");
    std::ofstream(root_ / "lumarest.log") << "2026-12-17T10:00:00.000Z [INFO] earlier line\n";
    SetOutForTest(&out_);
    Publish("latest", Manifest("1.3.5", "270101.0900", installer_.size(), Digest(installer_)), installer_);
    Install();
  }
  void TearDown() override {
    SetUpgradeDeps({});
    SetOutForTest(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The installer and version file of a target under the download base.
  void Publish(const std::string& target, const std::string& manifest, const std::string& body) {
    const std::string folder = target == "latest" ? "" : target == "beta" || target == "daily" ? target + "/" : "archive/";
    const std::string path = "/dl/windows/" + folder + "LumarestInstaller-Windows_" + target + ".exe";
    files_[path + ".ver"] = {200, {}, manifest};
    files_[path] = {200, {}, body};
  }

  void Install() {
    UpgradeDeps d;
    d.control = [this](const std::string&) -> common::Result<std::string> { return state_; };
    d.call = [this](const std::string& method, const rpcclient::Map& args) -> common::Result<rpcclient::Map> {
      calls_.push_back(method);
      if (const auto* t = rpcclient::Get<std::string>(args, "Target")) targets_.push_back(*t);
      if (const auto* c = rpcclient::Get<std::string>(args, "Channel")) stored_.push_back(*c);
      if (method == "Daemon.GetUpgradeChannel") return rpcclient::Map{{"Channel", channel_}};
      if (method == "Daemon.Version") {
        if (handedOver_ && !versionsAfter_.empty()) {
          auto v = versionsAfter_.front();
          if (versionsAfter_.size() > 1) versionsAfter_.erase(versionsAfter_.begin());
          if (!v) return common::Error("open pipe: not running", common::ErrorKind::kNotExist);
          return rpcclient::Map{{"Version", v->first}, {"Build", v->second}};
        }
        return rpcclient::Map{{"Version", agentVersion_}, {"Build", agentBuild_}};
      }
      if (method == "Daemon.RunUpgrade") {
        if (runUpgradeError_) return *runUpgradeError_;
        handedOver_ = true;
        std::ofstream(root_ / "lumarest.log", std::ios::app) << childLog_;
      }
      return rpcclient::Map{{"Success", true}};
    };
    d.clock = clock_;
    d.start = [this](const std::string& path, const std::vector<std::string>& args) -> common::Status {
      started_.push_back(path);
      for (const auto& a : args) started_.push_back(a);
      if (!args.empty()) {
        std::ifstream f(fs::u8path(args.back()), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        script_ = ss.str();
      }
      return {};
    };
    d.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    d.downloadBase = server_.URL() + "/dl";
    d.tempDir = (root_ / "temp").string();
    d.agentLog = (root_ / "lumarest.log").string();
    d.cmdExe = "C:\\Windows\\System32\\cmd.exe";
    d.buildVersion = kOwnVersion;
    d.buildNumber = kOwnBuild;
    SetUpgradeDeps(d);
  }

  std::string Output() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  std::vector<std::string> Fetched() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }
  // Every file left in the temporary folder, folders included, relative to it.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "temp"))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root_ / "temp").generic_string());
    return out;
  }

  fs::path root_;
  std::ostringstream out_;
  std::string installer_ = std::string(300000, 'I') + "end";
  std::map<std::string, CannedResponse> files_;
  netwk::testing::TestHttpServer server_{[this](const SeenRequest& r) {
    auto it = files_.find(r.target);
    return it == files_.end() ? CannedResponse{404, {}, "404: Not Found"} : it->second;
  }};
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  std::string state_ = "Running";
  std::string channel_;
  std::string agentVersion_ = kOwnVersion, agentBuild_ = kOwnBuild;
  std::map<std::string, std::string> env_{{"LUMAREST_DETACHED", "1"}};
  bool handedOver_ = false;
  std::vector<std::optional<std::pair<std::string, std::string>>> versionsAfter_;
  std::optional<common::Error> runUpgradeError_;
  std::string childLog_;
  std::vector<std::string> calls_, targets_, stored_, started_;
  std::string script_;
};

TEST_F(UpgradeTest, InstallingHereRunsTheVerifiedInstallerFromAFreshPrivateFolder) {
  fs::create_directories(root_ / "temp" / "LumarestUpgrade-old");
  std::ofstream(root_ / "temp" / "LumarestUpgrade-old" / "lumarest-upgrade.log") << "old";
  std::ofstream(root_ / "temp" / "LumarestUpgrade-old" / "keep.txt") << "not ours";
  ASSERT_TRUE(HandleUpgrade({}).ok());
  EXPECT_EQ(Fetched(), (std::vector<std::string>{"/dl/windows/LumarestInstaller-Windows_latest.exe.ver",
                                                 "/dl/windows/LumarestInstaller-Windows_latest.exe.ver",
                                                 "/dl/windows/LumarestInstaller-Windows_latest.exe"}));
  // Detached: never asked to hand over.
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "Daemon.RunUpgrade"), 0);
  auto files = TempFiles();
  ASSERT_EQ(files.size(), 3u) << ::testing::PrintToString(files);
  const std::string dir = fs::path(files[0]).parent_path().string() == "LumarestUpgrade-old"
                              ? fs::path(files[1]).parent_path().string()
                              : fs::path(files[0]).parent_path().string();
  ASSERT_EQ(dir.rfind("LumarestUpgrade-", 0), 0u);
  ASSERT_NE(dir, "LumarestUpgrade-old");
  EXPECT_EQ(std::count(files.begin(), files.end(), "LumarestUpgrade-old/keep.txt"), 1);
  EXPECT_EQ(std::count(files.begin(), files.end(), "LumarestUpgrade-old/lumarest-upgrade.log"), 0);
  const fs::path work = root_ / "temp" / dir;
  std::ifstream in(work / "LumarestInstaller.exe", std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_TRUE(got.str() == installer_);
  const std::string installer = (work / "LumarestInstaller.exe").string();
  const std::string script = (work / "lumarest-upgrade.cmd").string();
  const std::string log = (work / "lumarest-upgrade.log").string();
  EXPECT_EQ(started_, (std::vector<std::string>{"C:\\Windows\\System32\\cmd.exe", "/c", script}));
  EXPECT_EQ(script_, "@echo off\r\n\"" + installer + "\" /VERYSILENT /SUPPRESSMSGBOXES /NORESTART /LOG=\"" + log +
                         "\"\r\ndel \"" + installer + "\" 2>nul\r\ndel \"" + script + "\" 2>nul\r\n");
  EXPECT_EQ(Output(), "Upgrading to latest...\nDownloading " + server_.URL() +
                          "/dl/windows/LumarestInstaller-Windows_latest.exe...\n"
                          "Verified 300003 bytes, SHA256 ok (build 270101.0900)\n\n"
                          "  *** Upgrade launched. Installing in the background. ***\n"
                          "  *** The service will restart automatically.         ***\n\n"
                          "  Install log: " + log + "\n"
                          "  Run 'lumarest version' in ~30 seconds to verify.\n\n");
}

TEST_F(UpgradeTest, ADownloadThatIsNotTheManifestsInstallerLeavesNothingAndStartsNothing) {
  const std::string good = Digest(installer_);
  const auto n = static_cast<std::int64_t>(installer_.size());
  struct Case {
    const char* name;
    std::string manifest;
    CannedResponse body;
    std::string err;  // after "download <url>: "
  } cases[] = {
      {"short", Manifest("1.3.5", "b", n, good), {200, {}, installer_.substr(1)},
       "got 300002 bytes, the manifest says 300003"},
      {"long", Manifest("1.3.5", "b", n, good), {200, {}, installer_ + "x"},
       "got more than 300003 bytes, the manifest says 300003"},
      {"unsized, other bytes", Manifest("1.3.5", "b", 0, good), {200, {}, "X" + installer_.substr(1)},
       "SHA256 " + Digest("X" + installer_.substr(1)).substr(0, 12) + " does not match the manifest's " + good.substr(0, 12)},
      {"hashless", Manifest("1.3.5", "b", n, ""), {200, {}, installer_},
       "the manifest has no SHA256, refusing to install"},
      {"server error", Manifest("1.3.5", "b", n, good), {500, {}, "oops"}, "HTTP 500"},
      {"redirect", Manifest("1.3.5", "b", n, good), {302, {{"Location", "/dl/elsewhere.exe"}}, ""}, "HTTP 302"},
  };
  const std::string url = server_.URL() + "/dl/windows/LumarestInstaller-Windows_latest.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("latest", c.manifest, "");
    files_["/dl/windows/LumarestInstaller-Windows_latest.exe"] = c.body;
    auto st = HandleUpgrade({"force"});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.Message(), "download " + url + ": " + c.err);
    EXPECT_TRUE(TempFiles().empty()) << ::testing::PrintToString(TempFiles());
    EXPECT_TRUE(started_.empty());
    Output();
  }
  const auto fetched = Fetched();
  EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/dl/elsewhere.exe"), 0);
}

TEST_F(UpgradeTest, TargetsChooseTheFolderAndTheStoredChannel) {
  Publish("1.3.2", Manifest("1.3.2", "250101.0000", installer_.size(), Digest(installer_)), installer_);
  Publish("beta", Manifest("1.3.6", "270201.0000", installer_.size(), Digest(installer_)), installer_);
  ASSERT_TRUE(HandleUpgrade({"1.3.2"}).ok()) << Output();
  EXPECT_EQ(Fetched().back(), "/dl/windows/archive/LumarestInstaller-Windows_1.3.2.exe");
  EXPECT_EQ(stored_, std::vector<std::string>{"1.3.2"});
  ASSERT_TRUE(HandleUpgrade({"beta-cli"}).ok()) << Output();
  EXPECT_EQ(Fetched().back(), "/dl/windows/beta/LumarestInstaller-Windows_beta.exe");
  EXPECT_EQ(stored_.back(), "beta-cli");
  auto bad = HandleUpgrade({"1.3"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.Message(), "invalid channel/version \"1.3\" (use latest, daily, beta, or X.Y.Z)");
  // A stored channel that no longer resolves goes back to latest.
  channel_ = "nightly";
  stored_.clear();
  ASSERT_TRUE(HandleUpgrade({}).ok());
  EXPECT_EQ(stored_, std::vector<std::string>{"latest"});
  EXPECT_EQ(Fetched().back(), "/dl/windows/LumarestInstaller-Windows_latest.exe");
}

TEST_F(UpgradeTest, TheVersionCheck) {
  Publish("1.3.9", "", "");
  files_.erase("/dl/windows/archive/LumarestInstaller-Windows_1.3.9.exe.ver");
  auto st = HandleUpgrade({"1.3.9"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "version \"1.3.9\" is not published for this platform");

  Publish("latest", Manifest(kOwnVersion, kOwnBuild, installer_.size(), Digest(installer_)), installer_);
  ASSERT_TRUE(HandleUpgrade({}).ok());
  EXPECT_EQ(Output(), "Already on 1.3.4 (261113.1125). Use 'lumarest upgrade force' to reinstall.\n");
  agentBuild_ = "250101.0000";
  ASSERT_TRUE(HandleUpgrade({}).ok());
  EXPECT_EQ(Output(),
            "Upgrade incomplete: binary is 1.3.4 (261113.1125) but the daemon is running 1.3.4 (250101.0000).\n"
            "Restart the lumarest service to load it; on deb systems 'sudo dpkg --configure -a' completes the package "
            "install.\n");
  EXPECT_TRUE(started_.empty());
  // Forced, the same build installs again.
  ASSERT_TRUE(HandleUpgrade({"FORCE"}).ok());
  EXPECT_FALSE(started_.empty());
}

TEST_F(UpgradeTest, HandingOverFollowsTheChildInTheAgentLog) {
  env_.clear();
  const std::string hint = "  Run 'lumarest version' in ~30 seconds to verify.";
  childLog_ = "2026-12-17T10:00:01.000Z [INFO] upgrade: upgrade started\nUpgrading to 1.3.5...\r\n\n" + hint +
              "\nafter the hint\n";
  Publish("1.3.5", Manifest("1.3.5", "270101.0900", installer_.size(), Digest(installer_)), installer_);
  ASSERT_TRUE(HandleUpgrade({"1.3.5", "force"}).ok());
  EXPECT_EQ(targets_, std::vector<std::string>{"1.3.5 force"});
  EXPECT_EQ(Output(), "Upgrading to 1.3.5 force. The Lumarest service runs the install; closing this terminal does not "
                      "stop it.\nUpgrading to 1.3.5...\n" + hint + "\n");
  EXPECT_TRUE(started_.empty());
}

TEST_F(UpgradeTest, TheFollowEndsWhenTheAgentIsBackOrAfterTheLongestWait) {
  env_.clear();
  using V = std::optional<std::pair<std::string, std::string>>;
  const V own = std::make_pair(std::string(kOwnVersion), std::string(kOwnBuild));
  const V next = std::make_pair(std::string("1.3.5"), std::string("270101.0900"));
  struct Case {
    const char* name;
    std::vector<V> answers;
    std::string last;
    common::Duration waited;
  } cases[] = {
      {"another build", {own, own, next}, "Lumarest is running 1.3.5 (270101.0900).", 6s},
      {"back after down", {own, std::nullopt, own}, "Lumarest is running 1.3.4 (261113.1125).", 6s},
      {"never back", {own}, "Still running after the wait; follow it with 'lumarest log' and check with 'lumarest version'.",
       15min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handedOver_ = false;
    versionsAfter_ = c.answers;
    clock_->Set(SteppingClock::kStart);
    ASSERT_TRUE(HandleUpgrade({"force"}).ok());
    const std::string out = Output();
    ASSERT_GE(out.size(), c.last.size() + 1) << out;
    EXPECT_EQ(out.substr(out.size() - c.last.size() - 1), c.last + "\n") << out;
    EXPECT_GE(clock_->SinceStart(), c.waited);
    EXPECT_LT(clock_->SinceStart(), c.waited + 3s);
  }
}

TEST_F(UpgradeTest, AServiceThatDoesNotTakeTheUpgrade) {
  env_.clear();
  runUpgradeError_ = common::Error("upgrade already in progress");
  auto st = HandleUpgrade({"force"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.Message(), "upgrade already in progress");
  EXPECT_TRUE(started_.empty());
  // Any other refusal: installed here.
  runUpgradeError_ = common::Error("open pipe: broken");
  ASSERT_TRUE(HandleUpgrade({"force"}).ok());
  EXPECT_FALSE(started_.empty());
  // Another build in the agent: installed here without asking it.
  started_.clear();
  calls_.clear();
  agentBuild_ = "250101.0000";
  ASSERT_TRUE(HandleUpgrade({"force"}).ok());
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "Daemon.RunUpgrade"), 0);
  EXPECT_FALSE(started_.empty());
}

TEST_F(UpgradeTest, TheChannelSubcommand) {
  channel_ = "";
  ASSERT_TRUE(HandleUpgrade({"channel"}).ok());
  EXPECT_EQ(Output(), "Current upgrade channel: latest\n\nAvailable: latest, daily, beta, or a specific version (e.g. "
                      "1.3.2)\nChannel names may be shortened to a unique prefix (l, d, b).\n");
  ASSERT_TRUE(HandleUpgrade({"channel", "d"}).ok());
  EXPECT_EQ(stored_, std::vector<std::string>{"daily"});
  EXPECT_EQ(Output(), "Upgrade channel set to: daily\nRun 'lumarest upgrade' to upgrade to this channel\n");
  EXPECT_FALSE(HandleUpgrade({"channel", "beta-cli"}).ok());
  state_ = "Stopped";
  EXPECT_EQ(HandleUpgrade({"channel"}).Message(), "daemon must be running to manage upgrade channel");
}

}  // namespace
}  // namespace lumarest::handlers
