// The TLS legs and endpoint control against fake legs, endpoints, proxies and HTTP clients; one
// race against the real proxy control.
#include "cmd/lumarest/daemon/datapath/tls-tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "cmd/lumarest/daemon/datapath/proxy-control.h"
#include "cmd/lumarest/daemon/download/config-download.h"
#include "cmd/lumarest/daemon/datapath/loopback-listen-test.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/netwk/test-http-server.h"
#include "intern/wireguard/fake-device-test.h"
#include "intern/wireguard/peer-cache.h"

namespace lumarest::daemon::datapath {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rpcclient::Map;

constexpr const char* kSelf = "11111111-2222-3333-4444-555555555555";
constexpr const char* kHubGUID = "00000000-0000-0000-0000-00000000a0b0";
constexpr const char* kRelayGUID = "00000000-0000-0000-0000-00000000r001";
constexpr const char* kHubURL = "wss://hub.example.net/t";
constexpr const char* kRelayURL = "wss://relay.example.net/t";

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

class FakeHost : public connproxy::StreamHost {
 public:
  std::shared_ptr<connproxy::StreamLink> AttachStream(const std::string&, std::shared_ptr<connproxy::PacketStream>,
                                                      connproxy::StreamMode) override {
    return nullptr;
  }
  bool HasRegisteredGUID(const std::string&) const override { return true; }
  std::function<void()> WatchPath(const std::string&) override { return [] {}; }
  bool PathWantsStream(const std::string& guid) const override {
    std::lock_guard lock(mu);
    return wants.count(guid) > 0;
  }
  std::pair<bool, common::TimePoint> StreamPath(const std::string& guid) const override {
    std::lock_guard lock(mu);
    auto it = paths.find(guid);
    return it == paths.end() ? std::pair<bool, common::TimePoint>{false, {}} : it->second;
  }
  mutable std::mutex mu;
  std::set<std::string> wants;
  std::map<std::string, std::pair<bool, common::TimePoint>> paths;
};

class FakeLeg : public TLSLegClient {
 public:
  explicit FakeLeg(tlstunnel::ClientConfig c) : config_(std::move(c)) {}
  void Run(std::stop_token stop) override {
    running = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    running = false;
  }
  bool Connected() const override { return connected.load(); }
  const tlstunnel::ClientConfig& Config() const override { return config_; }
  std::atomic<bool> connected{false}, running{false};

 private:
  tlstunnel::ClientConfig config_;
};

// What the fake endpoints share with the test.
struct EndpointScript {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<tlstunnel::ServerConfig> made;
  common::Status listen;
  bool failServe = false;
  int serving = 0;
};

class FakeEndpoint : public TLSEndpoint {
 public:
  explicit FakeEndpoint(std::shared_ptr<EndpointScript> s) : s_(std::move(s)) {}
  common::Status Listen() override {
    std::lock_guard lock(s_->mu);
    return s_->listen;
  }
  common::Status Serve(std::stop_token stop) override {
    std::unique_lock lock(s_->mu);
    ++s_->serving;
    s_->cv.notify_all();
    const bool stopped = !s_->cv.wait(lock, stop, [this] { return s_->failServe; });
    --s_->serving;
    if (stopped) return {};
    return common::Error("accept: the listener failed");
  }

 private:
  std::shared_ptr<EndpointScript> s_;
};

class FakeHttp : public netwk::HttpClient {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<netwk::HttpRequest> seen;
    common::Result<netwk::HttpResponse> reply = netwk::HttpResponse{200, {}, R"({"Status":true})"};
  };
  explicit FakeHttp(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  common::Result<netwk::HttpResponse> Do(const netwk::HttpRequest& r) override {
    std::lock_guard lock(s_->mu);
    s_->seen.push_back(r);
    return s_->reply;
  }

 private:
  std::shared_ptr<Shared> s_;
};

using testing::LoopbackListen;

class TLSTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = fs::temp_directory_path() /
            ("lumarest-tls-tunnel-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
             "-" + std::to_string(n++));
    fs::create_directories(root_);
    config::SetDirsForTest(root_.string());
    fs::create_directories(config::Dirs().configDir);
    models::ResetConfigManagerForTest();
    logging::UpdateSettings("debug", {"tls"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
    SetTLSTunnelSeamsForTest(TLSTunnelSeams{
        .proxy = [this] {
          std::lock_guard lock(mu_);
          return proxy_;
        },
        .newClient = [this](tlstunnel::ClientConfig c) -> std::shared_ptr<TLSLegClient> {
          auto leg = std::make_shared<FakeLeg>(std::move(c));
          std::lock_guard lock(mu_);
          legs_.push_back(leg);
          return leg;
        },
        .newServer = [this](tlstunnel::ServerConfig c) -> std::unique_ptr<TLSEndpoint> {
          {
            std::lock_guard lock(script_->mu);
            script_->made.push_back(c);
          }
          return std::make_unique<FakeEndpoint>(script_);
        },
        .newHttpClient = [this] { return std::make_unique<FakeHttp>(http_); },
    });
    SetProxy(host_);

    cfg_.NodeID = "u1.d1.n1";
    cfg_.GUID = kSelf;
    cfg_.AuthToken = "tok-1";
    cfg_.ConfigServer = "https://central.example.net";
    cfg_.Wireguard.Self = models::Self{};
    cfg_.Wireguard.Self->GUID = kSelf;
    cfg_.Wireguard.Self->TLS = "auto";
    models::Peer hub;
    hub.Name = "hub";
    hub.GUID = kHubGUID;
    hub.TLSURL = kHubURL;
    cfg_.Wireguard.Servers.push_back(hub);
    models::Peer second = hub;
    second.Name = "hub-2";
    second.GUID = "00000000-0000-0000-0000-00000000a0b1";
    second.TLSURL = "wss://hub2.example.net/t";
    cfg_.Wireguard.Servers.push_back(second);
    models::Peer plain;
    plain.Name = "laptop";
    plain.GUID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    plain.TLSURL = "wss://laptop.example.net/t";
    models::Peer relayNoURL;
    relayNoURL.Name = "relay-0";
    relayNoURL.GUID = "00000000-0000-0000-0000-00000000r000";
    relayNoURL.RelayHost = true;
    models::Peer relay;
    relay.Name = "relay";
    relay.GUID = kRelayGUID;
    relay.TLSURL = kRelayURL;
    relay.RelayHost = true;
    cfg_.Wireguard.Peers = {plain, relayNoURL, relay};
    Publish(cfg_);
  }

  void TearDown() override {
    if (realProxy_) {
      ResetProxyControlForTest();
      SetProxyTestSeams({});
      SetControlHooks({});
      wireguard::testing::FakeDevices::Uninstall();
    }
    ResetTLSTunnelForTest();
    SetTLSTunnelSeamsForTest({});
    logging::SetSinkForTest(nullptr);
    models::ResetConfigManagerForTest();
    configChangedLocally.store(false);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The agent's own connection proxy (loopback socket, manual clock) over fake WireGuard devices,
  // TLS forced, legs made by newClient.
  void RunTheRealProxy(std::function<std::shared_ptr<TLSLegClient>(tlstunnel::ClientConfig)> newClient) {
    SetTLSTunnelSeamsForTest(TLSTunnelSeams{.newClient = std::move(newClient)});
    devices_.Install();
    devices_.Add("lwg0").ListenPort = 51820;
    config::SetWgInterface("lwg0");
    wireguard::ResetWgPeerCacheForTest();
    SetProxyTestSeams({.clock = std::make_shared<common::ManualClock>(), .listen = LoopbackListen});
    InstallTLSTunnelControl(controlTable_);
    realProxy_ = true;
    cfg_.Wireguard.Self->TLS = "force";
    cfg_.Wireguard.Network = "10.99.0.0/16";
    Publish(cfg_);
  }
  void SetProxy(std::shared_ptr<FakeHost> h) {
    std::lock_guard lock(mu_);
    proxy_ = h ? TLSProxyRef{h, h.get()} : TLSProxyRef{};
  }
  void Publish(const models::Config& c) {
    auto& cm = models::GetConfigManager();
    models::Config* live = cm.GetConfigInstance();
    {
      std::unique_lock lock(models::ConfigLock);
      *live = c;
    }
    cm.SyncInstanceCopy();
  }
  std::shared_ptr<FakeLeg> Leg(const std::string& role) {
    return std::dynamic_pointer_cast<FakeLeg>(TLSLegClientOf(role));
  }
  std::size_t LegsMade() {
    std::lock_guard lock(mu_);
    return legs_.size();
  }
  std::size_t ServersMade() {
    std::lock_guard lock(script_->mu);
    return script_->made.size();
  }
  int Serving() {
    std::lock_guard lock(script_->mu);
    return script_->serving;
  }
  bool Logged(const std::string& part) {
    std::lock_guard lock(mu_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string Reply(const char* key) {
    auto r = GetTLSTunnel();
    EXPECT_TRUE(r.ok());
    const std::string* v = rpcclient::Get<std::string>(*r, key);
    return v ? *v : "<missing>";
  }
  bool ReplyFlag(const char* key) {
    auto r = GetTLSTunnel();
    const bool* v = rpcclient::Get<bool>(*r, key);
    return v && *v;
  }
  std::string File(const std::string& name) {
    const std::string p = (root_ / name).string();
    std::ofstream(p) << "pem";
    return p;
  }
  std::string Saved() {
    std::ifstream in(config::Dirs().configFile);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::shared_ptr<FakeLeg>> legs_;
  TLSProxyRef proxy_;
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
  std::shared_ptr<EndpointScript> script_ = std::make_shared<EndpointScript>();
  std::shared_ptr<FakeHttp::Shared> http_ = std::make_shared<FakeHttp::Shared>();
  models::Config cfg_;
  wireguard::testing::FakeDevices devices_;
  daemonrpc::MethodTable controlTable_;
  bool realProxy_ = false;
};

TEST_F(TLSTunnelTest, OnlyAutoAndForceRunLegsAndOnlyTheFirstServerAndRelayHostAreTried) {
  struct Case {
    std::string mode;
    bool legs;
  };
  for (const Case& c : {Case{"", false}, Case{"on", false}, Case{"Auto", false}, Case{"FORCE", false},
                        Case{"off", false}, Case{"auto", true}, Case{"force", true}}) {
    SCOPED_TRACE("mode " + c.mode);
    models::Config cfg = cfg_;
    cfg.Wireguard.Self->TLS = c.mode;
    SyncTLSTunnel(cfg);
    EXPECT_EQ(TLSMode(cfg), c.legs ? c.mode : "off");
    ASSERT_EQ(Leg("hub") != nullptr, c.legs);
    ASSERT_EQ(Leg("relay") != nullptr, c.legs);
    if (!c.legs) continue;
    const auto& hub = Leg("hub")->Config();
    EXPECT_EQ(hub.url, kHubURL);
    EXPECT_EQ(hub.peerGUID, kHubGUID);
    EXPECT_EQ(hub.nodeID, kSelf);
    EXPECT_EQ(hub.token, "tok-1");
    EXPECT_EQ(hub.force, c.mode == "force");
    EXPECT_EQ(hub.proxy, host_);
    const auto& relay = Leg("relay")->Config();
    EXPECT_EQ(relay.url, kRelayURL);
    EXPECT_EQ(relay.peerGUID, kRelayGUID);
    EXPECT_EQ(relay.token, "") << "the account's token goes to the hub only";
    const auto hubLeg = Leg("hub"), relayLeg = Leg("relay");
    ASSERT_TRUE(hubLeg && relayLeg);
    EXPECT_TRUE(WaitUntil([&] { return hubLeg->running && relayLeg->running; }));
    SyncTLSTunnel(models::Config{});
  }
  EXPECT_EQ(TLSMode(models::Config{}), "off");
  EXPECT_TRUE(Logged("hub leg started: wss://hub.example.net/t (hub, force)"));
  EXPECT_TRUE(Logged("relay leg stopped"));

  // A first server without a TLS URL leaves the hub without a leg, even when the second has one.
  models::Config cfg = cfg_;
  cfg.Wireguard.Servers[0].TLSURL.clear();
  SyncTLSTunnel(cfg);
  EXPECT_EQ(Leg("hub"), nullptr);
  EXPECT_NE(Leg("relay"), nullptr);
  // A relay host runs no legs, even forced; nor does anyone without a proxy.
  cfg = cfg_;
  cfg.Wireguard.Self->TLS = "force";
  cfg.Wireguard.Self->RelayHost = true;
  SyncTLSTunnel(cfg);
  EXPECT_EQ(Leg("hub"), nullptr);
  EXPECT_EQ(Leg("relay"), nullptr);
  SetProxy(nullptr);
  SyncTLSTunnel(cfg_);
  EXPECT_EQ(Leg("hub"), nullptr);
}

TEST_F(TLSTunnelTest, LegsRestartOnlyWhenTokenProxyModeOrPeerChange) {
  SyncTLSTunnel(cfg_);
  auto hub = Leg("hub"), relay = Leg("relay");
  ASSERT_TRUE(hub && relay);
  SyncTLSTunnel(cfg_);
  EXPECT_EQ(Leg("hub"), hub);
  EXPECT_EQ(Leg("relay"), relay);
  EXPECT_EQ(LegsMade(), 2u);

  struct Change {
    const char* what;
    std::function<void(models::Config&)> apply;
  };
  auto other = std::make_shared<FakeHost>();
  const Change changes[] = {
      {"token", [](models::Config& c) { c.AuthToken = "tok-2"; }},
      {"mode", [](models::Config& c) { c.Wireguard.Self->TLS = "force"; }},
      {"proxy", [&](models::Config&) { SetProxy(other); }},
      {"peer url", [](models::Config& c) { c.Wireguard.Servers[0].TLSURL = "wss://hub.example.net:8443/t"; }},
  };
  models::Config cfg = cfg_;
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.what);
    ch.apply(cfg);
    const std::size_t before = LegsMade();
    SyncTLSTunnel(cfg);
    EXPECT_NE(Leg("hub"), hub);
    hub = Leg("hub");
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->Config().token, cfg.AuthToken);
    if (std::string(ch.what) == "peer url") {
      EXPECT_EQ(Leg("relay"), relay) << "the relay leg's settings did not change";
      EXPECT_EQ(LegsMade(), before + 1);
    } else {
      EXPECT_NE(Leg("relay"), relay);
      EXPECT_EQ(LegsMade(), before + 2);
    }
    relay = Leg("relay");
  }
  EXPECT_EQ(Leg("hub")->Config().proxy, other);
  // Every replaced leg's thread has ended.
  std::lock_guard lock(mu_);
  for (auto& l : legs_)
    if (l != hub && l != relay) {
      EXPECT_FALSE(l->running);
    }
}

TEST_F(TLSTunnelTest, StatusLinesTellTheLegsState) {
  cfg_.Wireguard.Self->TLS = "force";
  Publish(cfg_);
  SyncTLSTunnel(cfg_);
  EXPECT_EQ(Reply("Mode"), "force");
  EXPECT_EQ(Reply("Legs"), "hub   hub: connecting, UDP does not answer (wss://hub.example.net/t)\n"
                           "relay relay: connecting, UDP does not answer (wss://relay.example.net/t)");

  cfg_.Wireguard.Self->TLS = "auto";
  Publish(cfg_);
  SyncTLSTunnel(cfg_);
  auto hub = Leg("hub"), relay = Leg("relay");
  struct Case {
    bool connected;
    bool wants;
    std::pair<bool, common::TimePoint> path;
    std::string words;
  };
  const auto moved = common::TimePoint(std::chrono::seconds(19676LL * 86400 + 9 * 3600 + 8 * 60 + 7));
  const Case cases[] = {
      {false, false, {false, {}}, "standing by, leg on UDP"},
      {false, true, {false, {}}, "connecting, UDP does not answer"},
      {true, true, {false, {}}, "connected, leg on UDP"},
      {true, false, {true, {}}, "connected, leg on TLS"},
      {true, false, {true, moved}, "connected, leg on TLS since 09:08:07Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    hub->connected = c.connected;
    {
      std::lock_guard lock(host_->mu);
      host_->wants.clear();
      if (c.wants) host_->wants.insert(kHubGUID);
      host_->paths[kHubGUID] = c.path;
    }
    EXPECT_EQ(Reply("Legs"), "hub   hub: " + c.words + " (wss://hub.example.net/t)\n"
                             "relay relay: standing by, leg on UDP (wss://relay.example.net/t)");
    EXPECT_EQ(TLSOnTLS(kHubGUID).first, c.connected && c.path.first);
    EXPECT_EQ(TLSWanted(kHubGUID), c.wants);
  }
  EXPECT_EQ(TLSOnTLS(kHubGUID).second, moved);
  EXPECT_FALSE(TLSOnTLS("").first);
  EXPECT_FALSE(TLSOnTLS(kRelayGUID).first) << "no connected leg for that peer";
  SetProxy(nullptr);
  EXPECT_FALSE(TLSOnTLS(kHubGUID).first);
  EXPECT_FALSE(TLSWanted(kHubGUID));
  EXPECT_FALSE(ReplyFlag("RelayHost"));
  EXPECT_EQ(Reply("Endpoint"), "");
}

TEST_F(TLSTunnelTest, EndpointStatusFollowsRoleProxyAndCertificateSettings) {
  const std::string cert = File("cert.pem"), key = File("key.pem");
  const std::string defaultDir =
#ifdef _WIN32
      (fs::path(config::Dirs().configDir) / "letsencrypt" / "live" / "relay.example.net").string();
  const std::string defaultCert = (fs::path(defaultDir) / "fullchain.pem").string();
#else
      "/etc/letsencrypt/live/relay.example.net";
  const std::string defaultCert = defaultDir + "/fullchain.pem";
#endif
  struct Case {
    const char* what;
    bool relayHost;
    bool proxy;
    std::string publicDNS;
    std::optional<models::TLSFallback> settings;
    std::string status;
  };
  const Case cases[] = {
      {"not a relay host", false, true, "relay.example.net", std::nullopt, ""},
      {"no proxy", true, false, "relay.example.net", std::nullopt, "waiting for the proxy"},
      {"no name, no settings", true, true, "", std::nullopt,
       "no certificate: no public name, and none set with lumarest tls serve"},
      {"a name that climbs out", true, true, "../../tmp", std::nullopt,
       "no certificate: no public name, and none set with lumarest tls serve"},
      {"a name with a slash", true, true, "a/b.example.net", std::nullopt,
       "no certificate: no public name, and none set with lumarest tls serve"},
      {"default pair", true, true, "relay.example.net", std::nullopt, "cannot read " + defaultCert},
      {"key without cert, no name", true, true, "", models::TLSFallback{.Key = key},
       "no certificate: no public name, and none set with lumarest tls serve"},
      {"key without cert, a name", true, true, "relay.example.net", models::TLSFallback{.Key = key},
       "cannot read " + defaultCert},
      {"cert without key", true, true, "relay.example.net", models::TLSFallback{.Cert = cert}, "cannot read "},
      {"both", true, true, "", models::TLSFallback{.Cert = cert, .Key = key}, ":443, " + cert},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetTLSTunnelForTest();
    SetProxy(c.proxy ? host_ : nullptr);
    models::Config cfg = cfg_;
    cfg.Wireguard.Self->RelayHost = c.relayHost;
    cfg.Wireguard.PublicDNS = c.publicDNS;
    cfg.Wireguard.TLS = c.settings;
    Publish(cfg);
    const std::size_t made = ServersMade();
    SyncTLSTunnel(cfg);
    EXPECT_EQ(Reply("Endpoint"), c.status);
    const bool serves = c.status.rfind(":443", 0) == 0;
    EXPECT_EQ(TLSServing(), serves);
    EXPECT_EQ(ServersMade(), made + (serves ? 1 : 0));
    if (serves) {
      std::lock_guard lock(script_->mu);
      EXPECT_EQ(script_->made.back().addr, ":443");
      EXPECT_EQ(script_->made.back().keyFile, key);
      EXPECT_EQ(script_->made.back().proxy, host_);
    }
    if (c.status.rfind("cannot read", 0) == 0) {
      EXPECT_TRUE(Logged("endpoint: " + c.status));
    }
  }
  // The settings are read from the configuration once per process.
  models::Config cfg = cfg_;
  cfg.Wireguard.Self->RelayHost = true;
  cfg.Wireguard.TLS = models::TLSFallback{.Addr = "127.0.0.1:8443", .Cert = cert, .Key = key};
  SyncTLSTunnel(cfg);
  EXPECT_EQ(Reply("Endpoint"), ":443, " + cert);
  EXPECT_TRUE(ReplyFlag("Serving"));
  EXPECT_TRUE(WaitUntil([&] { return Serving() == 1; }));
}

TEST_F(TLSTunnelTest, AFailedEndpointIsRetriedAtTheNextSync) {
  const std::string cert = File("cert.pem"), key = File("key.pem");
  cfg_.Wireguard.Self->RelayHost = true;
  cfg_.Wireguard.TLS = models::TLSFallback{.Addr = "127.0.0.1:8443", .Cert = cert, .Key = key};
  {
    std::lock_guard lock(script_->mu);
    script_->listen = common::Error("listen tcp 127.0.0.1:8443: address already in use");
  }
  SyncTLSTunnel(cfg_);
  EXPECT_EQ(Reply("Endpoint"), "listen tcp 127.0.0.1:8443: address already in use");
  EXPECT_FALSE(TLSServing());
  EXPECT_TRUE(Logged("endpoint on 127.0.0.1:8443: listen tcp 127.0.0.1:8443: address already in use"));
  {
    std::lock_guard lock(script_->mu);
    script_->listen = {};
  }
  SyncTLSTunnel(cfg_);
  EXPECT_EQ(Reply("Endpoint"), "127.0.0.1:8443, " + cert);
  EXPECT_TRUE(TLSServing());
  EXPECT_EQ(ServersMade(), 2u);
  ASSERT_TRUE(WaitUntil([&] { return Serving() == 1; }));
  SyncTLSTunnel(cfg_);
  EXPECT_EQ(ServersMade(), 2u) << "an unchanged endpoint keeps running";

  // A failing Serve ends its endpoint; the next sync starts a new one.
  {
    std::lock_guard lock(script_->mu);
    script_->failServe = true;
    script_->cv.notify_all();
  }
  ASSERT_TRUE(WaitUntil([&] { return !TLSServing(); }));
  EXPECT_TRUE(WaitUntil([&] { return Logged("endpoint on 127.0.0.1:8443: accept: the listener failed"); }));
  {
    std::lock_guard lock(script_->mu);
    script_->failServe = false;
  }
  SyncTLSTunnel(cfg_);
  EXPECT_EQ(ServersMade(), 3u);
  EXPECT_TRUE(TLSServing());
  ASSERT_TRUE(WaitUntil([&] { return Serving() == 1; }));

  // A stop ends it and keeps the status text; a new proxy instance starts it afresh.
  StopTLSTunnel();
  EXPECT_EQ(Serving(), 0);
  EXPECT_FALSE(TLSServing());
  EXPECT_EQ(Reply("Endpoint"), "127.0.0.1:8443, " + cert);
  SetProxy(std::make_shared<FakeHost>());
  SyncTLSTunnel(cfg_);
  EXPECT_EQ(ServersMade(), 4u);
  EXPECT_TRUE(TLSServing());
}

TEST_F(TLSTunnelTest, SetTLSTunnelRefusesWithItsErrorTexts) {
  struct Case {
    const char* what;
    Map args;
    bool loggedOut;
    common::Result<netwk::HttpResponse> server;
    std::string error;  // a prefix
  };
  const Case cases[] = {
      {"unknown", Map{{"Mode", std::string("Auto")}}, false, netwk::HttpResponse{200, {}, "{}"},
       "unknown mode \"Auto\""},
      {"none", Map{}, false, netwk::HttpResponse{200, {}, "{}"}, "unknown mode \"\""},
      {"not logged in", Map{{"Mode", std::string("auto")}}, true, netwk::HttpResponse{200, {}, "{}"},
       "not logged in"},
      {"server refuses", Map{{"Mode", std::string("force")}}, false,
       netwk::HttpResponse{200, {}, R"({"Status":false,"Error":"tls is not in your plan"})"},
       "cannot save on the server: tls is not in your plan"},
      {"server fails", Map{{"Mode", std::string("force")}}, false, netwk::HttpResponse{502, {}, "  bad gateway\n"},
       "cannot save on the server: status 502: bad gateway"},
      {"portal page", Map{{"Mode", std::string("off")}}, false,
       netwk::HttpResponse{200, {}, "<html>sign in to the hotel network</html>"}, "cannot save on the server: "},
      {"unreachable", Map{{"Mode", std::string("off")}}, false, common::Error("dial tcp4: refused"),
       "cannot save on the server: dial tcp4: refused"},
      {"missing certificate", Map{{"Mode", std::string("serve")}, {"Cert", std::string(" /nonexistent/c.pem ")}},
       false, netwk::HttpResponse{200, {}, "{}"}, "cannot read \"/nonexistent/c.pem\": "},
      {"missing key", Map{{"Mode", std::string("serve")}, {"Key", std::string("/nonexistent/k.pem")}}, false,
       netwk::HttpResponse{200, {}, "{}"}, "cannot read \"/nonexistent/k.pem\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    models::Config cfg = cfg_;
    if (c.loggedOut) cfg.Wireguard.Self.reset();
    Publish(cfg);
    {
      std::lock_guard lock(http_->mu);
      http_->reply = c.server;
    }
    auto r = SetTLSTunnel(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
    const models::Config after = models::GetConfigManager().GetConfigCopy();
    EXPECT_EQ(after.Wireguard.Self.has_value(), !c.loggedOut);
    if (after.Wireguard.Self) {
      EXPECT_EQ(after.Wireguard.Self->TLS, "auto");
    }
    EXPECT_FALSE(after.Wireguard.TLS.has_value());
    EXPECT_FALSE(configChangedLocally.load());
  }
  EXPECT_EQ(Saved().find("force"), std::string::npos) << "nothing was saved";
  EXPECT_EQ(Saved().find("nonexistent"), std::string::npos) << "nothing was saved";
}

TEST_F(TLSTunnelTest, SetTLSTunnelPostsTheModeThenSavesAndSyncs) {
  auto r = SetTLSTunnel(Map{{"Mode", std::string("force")}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*rpcclient::Get<std::string>(*r, "Mode"), "force");
  {
    std::lock_guard lock(http_->mu);
    ASSERT_EQ(http_->seen.size(), 1u);
    const auto& req = http_->seen[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.url, "https://central.example.net/api/client/command");
    EXPECT_EQ(req.timeout, 10s);
    EXPECT_EQ(req.dialTimeout, 5s);
    EXPECT_EQ(nlohmann::json::parse(req.body),
              (nlohmann::json{{"command", "update_fields"}, {"nodeId", "u1.d1.n1"}, {"fields", {{"tls", "force"}}}}));
    const netwk::Headers want = {{"Content-Type", "application/json"}, {"Authorization", "Bearer tok-1"}};
    EXPECT_EQ(req.headers, want);
  }
  EXPECT_EQ(models::GetConfigManager().GetConfigCopy().Wireguard.Self->TLS, "force");
  EXPECT_NE(Saved().find("\"TLS\": \"force\""), std::string::npos) << Saved();
  EXPECT_TRUE(configChangedLocally.load());
  EXPECT_TRUE(Logged("setting: force"));
  ASSERT_NE(Leg("hub"), nullptr);
  EXPECT_TRUE(Leg("hub")->Config().force);

  // "serve" stores the trimmed settings locally only, and the endpoint follows them.
  const std::string cert = File("cert.pem"), key = File("key.pem");
  cfg_ = models::GetConfigManager().GetConfigCopy();
  cfg_.Wireguard.Self->RelayHost = true;
  Publish(cfg_);
  r = SetTLSTunnel(Map{{"Mode", std::string("serve")},
                       {"Cert", " " + cert + "\n"},
                       {"Key", key},
                       {"Addr", std::string("127.0.0.1:9443")},
                       {"Junk", true}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*rpcclient::Get<std::string>(*r, "Endpoint"), "127.0.0.1:9443, " + cert);
  EXPECT_TRUE(*rpcclient::Get<bool>(*r, "Serving"));
  EXPECT_TRUE(*rpcclient::Get<bool>(*r, "RelayHost"));
  EXPECT_EQ(*rpcclient::Get<std::string>(*r, "Legs"), "");
  auto stored = models::GetConfigManager().GetConfigCopy().Wireguard.TLS;
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (models::TLSFallback{.Addr = "127.0.0.1:9443", .Cert = cert, .Key = key}));
  {
    std::lock_guard lock(http_->mu);
    EXPECT_EQ(http_->seen.size(), 1u) << "serve posts nothing";
  }
  EXPECT_TRUE(Logged("setting: serve"));

  // All three empty remove the stored settings, so the default pair applies again.
  r = SetTLSTunnel(Map{{"Mode", std::string("serve")}, {"Cert", 7}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(models::GetConfigManager().GetConfigCopy().Wireguard.TLS);
  EXPECT_EQ(Saved().find("\"Cert\""), std::string::npos);
  EXPECT_EQ(*rpcclient::Get<std::string>(*r, "Endpoint"),
            "no certificate: no public name, and none set with lumarest tls serve");
  EXPECT_FALSE(TLSServing());
}

TEST_F(TLSTunnelTest, RequestsAreRegisteredAndSettingNeedsAnElevatedCaller) {
  daemonrpc::MethodTable table;
  RegisterTLSTunnelMethods(table);
  ASSERT_TRUE(table.Find("Daemon.GetTLSTunnel"));
  EXPECT_EQ(table.Find("Daemon.GetTLSTunnel")->access, daemonrpc::Access::kOpen);
  ASSERT_TRUE(table.Find("Daemon.SetTLSTunnel"));
  EXPECT_EQ(table.Find("Daemon.SetTLSTunnel")->access, daemonrpc::Access::kElevated);
  auto r = table.Find("Daemon.GetTLSTunnel")->handler(Map{}, platform::PipeCaller{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*rpcclient::Get<std::string>(*r, "Mode"), "auto");
}

#ifndef _WIN32
// The central stand-in's side of the field post, over the agent's real HTTP client.
TEST_F(TLSTunnelTest, PostUpdateFieldsSucceedsOnlyOnAnAcceptingJSONAnswer) {
  SetTLSTunnelSeamsForTest({});
  struct Case {
    netwk::testing::CannedResponse answer;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{200, {}, R"({"Status":true,"Error":"ignored"})"}, ""},
      {{200, {}, R"({"Status":false,"Error":""})"}, ""},
      {{200, {}, R"({"Success":true})"}, ""},
      {{200, {}, R"({"Status":false,"Error":"refused"})"}, "refused"},
      {{200, {}, "<html><body>Sign in</body></html>"}, "the server's answer is not JSON (status 200)"},
      {{200, {}, "[1,2]"}, "the server's answer is not JSON (status 200)"},
      {{403, {}, "\n forbidden \n"}, "status 403: forbidden"},
      // The service may echo the request: the token never reaches the error text.
      {{401, {}, "invalid token tok-1 (tok-1)"}, "status 401: invalid token *** (***)"},
      {{401, {}, std::string(508, 'x') + "tok-1 and more"}, "status 401: " + std::string(508, 'x') + "***..."},
      {{200, {}, R"({"Status":false,"Error":"token tok-1 expired"})"}, "token *** expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body);
    netwk::testing::TestHttpServer server([&](const netwk::testing::SeenRequest&) { return c.answer; });
    models::Config cfg = cfg_;
    cfg.ConfigServer = server.URL();
    auto st = PostUpdateFields(cfg, nlohmann::json{{"tls", "auto"}});
    EXPECT_EQ(st.ok() ? "" : st.Message(), c.error);
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/client/command");
    EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok-1");
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    EXPECT_EQ(nlohmann::json::parse(seen[0].body),
              (nlohmann::json{{"command", "update_fields"}, {"nodeId", "u1.d1.n1"}, {"fields", {{"tls", "auto"}}}}));
  }
}
#endif

// Stopping the proxy stops the legs from under proxyMu while syncs read the proxy: neither may
// wait for the other, and no leg may outlive the proxy it was started for.
TEST_F(TLSTunnelTest, StopProxyRacingSyncsFinishesAndLeavesNoLeg) {
  const int kRounds = 40;
  RunTheRealProxy([](tlstunnel::ClientConfig c) -> std::shared_ptr<TLSLegClient> {
    return std::make_shared<FakeLeg>(std::move(c));
  });

  std::atomic<int> phase{0}, syncs{0}, asks{0};
  auto run = std::async(std::launch::async, [&] {
    models::Config c = cfg_;
    SyncProxyState(c, true);
    EXPECT_NE(TLSLegClientOf("hub"), nullptr);
    std::atomic<bool> done{false};
    std::jthread syncer([&] {
      while (!done) {
        SyncTLSTunnel(cfg_);
        ++syncs;
      }
    });
    std::jthread asker([&] {
      while (!done) {
        (void)GetTLSTunnel();
        (void)TLSOnTLS(kHubGUID);
        ++asks;
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      phase = 1000 * i + 1;
      StopProxy();
      phase = 1000 * i + 2;
      models::Config again = cfg_;
      SyncProxyState(again, true);
    }
    phase = 3;
    StopProxy();
    done = true;
  });
  if (run.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "stopProxy and syncTLSTunnel deadlocked: phase " << phase << ", syncs " << syncs << ", asks "
                  << asks;
    std::abort();
  }
  run.get();
  EXPECT_EQ(GetProxy(), nullptr);
  EXPECT_EQ(TLSLegClientOf("hub"), nullptr) << "a leg outlived its proxy";
  EXPECT_EQ(TLSLegClientOf("relay"), nullptr);

  // The narrow case, made certain: the proxy is stopped right after a sync has read it.
  models::Config c = cfg_;
  SyncProxyState(c, true);
  ASSERT_NE(GetProxy(), nullptr);
  ASSERT_NE(TLSLegClientOf("hub"), nullptr);
  SetTLSTunnelSeamsForTest(TLSTunnelSeams{
      .proxy = [this] {
        auto p = GetProxy();
        StopProxy();
        return p ? TLSProxyRef{host_, p.get()} : TLSProxyRef{};
      },
      .newClient = [](tlstunnel::ClientConfig c) -> std::shared_ptr<TLSLegClient> {
        return std::make_shared<FakeLeg>(std::move(c));
      }});
  SyncTLSTunnel(cfg_);
  EXPECT_EQ(GetProxy(), nullptr);
  EXPECT_EQ(TLSLegClientOf("hub"), nullptr) << "a leg was started for a stopped proxy";
}

// A leg inside a dial answers its stop only when the dial ends (up to 10 s).
class DialingLeg : public TLSLegClient {
 public:
  explicit DialingLeg(tlstunnel::ClientConfig c, std::shared_future<void> dialEnds)
      : config_(std::move(c)), dialEnds_(std::move(dialEnds)) {}
  void Run(std::stop_token stop) override {
    std::stop_callback told(stop, [this] { stopAsked = true; });
    dialEnds_.wait();
  }
  bool Connected() const override { return false; }
  const tlstunnel::ClientConfig& Config() const override { return config_; }
  std::atomic<bool> stopAsked{false};

 private:
  tlstunnel::ClientConfig config_;
  std::shared_future<void> dialEnds_;
};

TEST_F(TLSTunnelTest, StoppingTheProxyDoesNotHoldItsReadersWhileALegDials) {
  std::promise<void> dialEnds;
  std::shared_future<void> ends = dialEnds.get_future().share();
  std::shared_ptr<DialingLeg> leg;
  RunTheRealProxy([&](tlstunnel::ClientConfig c) -> std::shared_ptr<TLSLegClient> {
    leg = std::make_shared<DialingLeg>(std::move(c), ends);
    return leg;
  });
  models::Config c = cfg_;
  SyncProxyState(c, true);
  ASSERT_NE(TLSLegClientOf("hub"), nullptr);
  ASSERT_NE(leg, nullptr);

  auto stopping = std::async(std::launch::async, [] { StopProxy(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!leg->stopAsked && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(leg->stopAsked);
  auto reader = std::async(std::launch::async, [] { return GetProxy(); });
  const bool answered = reader.wait_for(5s) == std::future_status::ready;
  dialEnds.set_value();  // whatever happened, the leg may end now
  stopping.get();
  ASSERT_TRUE(answered) << "GetProxy waited for the leg's dial";
  EXPECT_EQ(reader.get(), nullptr);
  EXPECT_EQ(TLSLegClientOf("hub"), nullptr);
}

}  // namespace
}  // namespace lumarest::daemon::datapath
