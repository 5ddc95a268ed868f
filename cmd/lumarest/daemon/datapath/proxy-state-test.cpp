#include "cmd/lumarest/daemon/datapath/proxy-state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/platform/file.h"

namespace lumarest::daemon::datapath {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSelf = "11111111-2222-3333-4444-555555555555";
constexpr const char* kPeerA = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

class ProxyStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = fs::temp_directory_path() /
            ("lumarest-proxy-state-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
             "-" + std::to_string(n++));
    fs::create_directories(root_);
    config::SetDirsForTest(root_.string());
    fs::create_directories(config::Dirs().configDir);
    logging::UpdateSettings("trace", {"proxy"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
    cfg_.NodeID = "u1.d1.n1";
    cfg_.Wireguard.Self = models::Self{};
    cfg_.Wireguard.Self->GUID = kSelf;
  }
  void TearDown() override {
    for (auto& p : proxies_) p->Stop();
    logging::SetSinkForTest(nullptr);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<connproxy::Proxy> NewProxy() {
    connproxy::Config c;
    c.wgPort = 9;  // nothing is sent to WireGuard here
    c.transform = connproxy::NewXORTransform(connproxy::kAgentMaxPad, connproxy::kSharedMaskKey);
    c.guid = kSelf;
    c.clock = std::make_shared<common::ManualClock>();
    auto p = connproxy::NewProxy(c);
    EXPECT_TRUE(p.ok());
    (*p)->SetListenFuncForTest([](const std::string& address) {
      return platform::UdpSocket::Listen("127.0.0.1" + address.substr(address.find(':')));
    });
    EXPECT_TRUE((*p)->Start().ok());
    proxies_.push_back(*p);
    return *p;
  }

  std::string File() const { return config::Dirs().proxyStateFile; }
  bool Exists() const { return fs::exists(File()); }
  std::string Read() const {
    std::ifstream f(File());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Write(const std::string& text) const { std::ofstream(File()) << text; }
  bool Logged(const std::string& part) {
    std::lock_guard lock(mu_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  static int FreeLoopbackPort() {
    auto s = platform::UdpSocket::Listen("127.0.0.1:0");
    int p = (*s)->LocalAddr().port;
    (*s)->Close();
    return p;
  }

  fs::path root_;
  models::Config cfg_;
  std::vector<std::shared_ptr<connproxy::Proxy>> proxies_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ProxyStateTest, SavesRegisteredEntriesWithGUIDsInTheFileFormat) {
  auto p = NewProxy();
  const int hub = p->RegisterPeer("192.0.2.10:51820", false, kPeerA, "hub", true);
  const int anon = p->RegisterPeer("192.0.2.11:51820", true, "", "", false);
  ASSERT_GT(hub, 0);
  ASSERT_GT(anon, 0);
  const int b = p->RegisterPeer("192.0.2.2:4500", true, "bbbbbbbb-0000-0000-0000-000000000000", "", false);
  cfg_.Wireguard.Self->Cloak = true;
  SaveProxyStateOf(*p, cfg_);
  const std::string want = "{\n"
                           "  \"version\": 1,\n"
                           "  \"nodeID\": \"u1.d1.n1\",\n"
                           "  \"selfCloak\": true,\n"
                           "  \"peers\": {\n"
                           "    \"192.0.2.10:51820\": {\n"
                           "      \"cloaked\": false,\n"
                           "      \"localPort\": " + std::to_string(hub) + ",\n"
                           "      \"guid\": \"" + kPeerA + "\",\n"
                           "      \"name\": \"hub\"\n"
                           "    },\n"
                           "    \"192.0.2.2:4500\": {\n"
                           "      \"cloaked\": true,\n"
                           "      \"localPort\": " + std::to_string(b) + ",\n"
                           "      \"guid\": \"bbbbbbbb-0000-0000-0000-000000000000\"\n"
                           "    }\n"
                           "  }\n"
                           "}\n";
  EXPECT_EQ(Read(), want);
  EXPECT_TRUE(Logged("saved proxy state: 2 peers"));
}

TEST_F(ProxyStateTest, AProxyWithoutSavableEntriesLeavesTheFileAlone) {
  Write("old\n");
  auto p = NewProxy();
  SaveProxyStateOf(*p, cfg_);
  p->RegisterPeer("192.0.2.11:51820", false, "", "anon", false);
  SaveProxyStateOf(*p, cfg_);
  EXPECT_EQ(Read(), "old\n");
}

TEST_F(ProxyStateTest, RestoredHintsGiveTheSavedLoopbackPortBack) {
  const int hint = FreeLoopbackPort();
  Write("{\"version\":1,\"nodeID\":\"\",\"peers\":{"
        "\"192.0.2.10:51820\":{\"cloaked\":false,\"localPort\":" + std::to_string(hint) +
        ",\"guid\":\"" + kPeerA + "\"},"
        "\"192.0.2.12:1\":{\"cloaked\":false,\"guid\":\"cccccccc-0000-0000-0000-000000000000\"},"
        "\"192.0.2.13:1\":{\"cloaked\":false,\"localPort\":7}}}");
  auto p = NewProxy();
  RestoreProxyStateInto(*p, cfg_);  // an empty saved nodeID is anyone's
  EXPECT_TRUE(Logged("loaded 1 port hints from proxy state"));
  EXPECT_TRUE(Exists());
  EXPECT_EQ(p->RegisterPeer("192.0.2.10:51820", false, kPeerA, "hub", true), hint);
}

TEST_F(ProxyStateTest, CorruptStaleAndFutureFiles) {
  struct Case {
    const char* name;
    std::string text;
    bool selfCloak;
    bool kept;
    const char* line;
  } cases[] = {
      {"not JSON", "{not json", false, false, "[W] proxy - corrupt proxy state file, ignoring: "},
      {"wrong kind", "{\"version\":\"one\",\"peers\":{}}", false, false, "corrupt proxy state file, ignoring: "},
      {"other node", "{\"version\":1,\"nodeID\":\"u9.d9.n9\",\"peers\":{}}", false, false,
       "deleted stale proxy state file"},
      {"cloak turned on", "{\"version\":1,\"nodeID\":\"u1.d1.n1\",\"peers\":{}}", true, false,
       "deleted stale proxy state file"},
      {"cloak turned off", "{\"version\":1,\"selfCloak\":true,\"peers\":{}}", false, false,
       "deleted stale proxy state file"},
      {"version 2", "{\"version\":2,\"peers\":{\"192.0.2.1:1\":{\"cloaked\":false,\"localPort\":5,\"guid\":\"g\"}}}",
       false, true, "loaded 0 port hints from proxy state"},
  };
  auto p = NewProxy();
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    Write(c.text);
    cfg_.Wireguard.Self->Cloak = c.selfCloak;
    RestoreProxyStateInto(*p, cfg_);
    EXPECT_EQ(Exists(), c.kept) << c.name;
    EXPECT_TRUE(Logged(c.line)) << c.name;
  }
  // A missing file is no event at all.
  fs::remove(File());
  {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  RestoreProxyStateInto(*p, cfg_);
  std::lock_guard lock(mu_);
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace lumarest::daemon::datapath
