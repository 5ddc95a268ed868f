// The proxy control against an in-memory WireGuard device and a proxy bound to loopback.
#include "cmd/lumarest/daemon/datapath/proxy-control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/lumarest/daemon/datapath/loopback-listen-test.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/config-manager.h"
#include "intern/models/peer-state.h"
#include "intern/wireguard/fake-device-test.h"
#include "intern/wireguard/peer-cache.h"

namespace lumarest::daemon::datapath {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSelf = "11111111-2222-3333-4444-555555555555";
constexpr const char* kHubKey = "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=";
constexpr const char* kPeerKey = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

int FreeLoopbackPort() {
  auto s = platform::UdpSocket::Listen("127.0.0.1:0");
  int p = (*s)->LocalAddr().port;
  (*s)->Close();
  return p;
}

using testing::LoopbackListen;

class ProxyControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    root_ = fs::temp_directory_path() /
            ("lumarest-proxy-control-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
             "-" + std::to_string(n++));
    fs::create_directories(root_);
    config::SetDirsForTest(root_.string());
    fs::create_directories(config::Dirs().configDir);
    config::SetWgInterface("lwg0");
    models::ResetConfigManagerForTest();
    wireguard::ResetWgPeerCacheForTest();
    logging::UpdateSettings("trace", {"proxy"});
    logging::SetSinkForTest([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
    devices_.Install();
    SetProxyTestSeams({.clock = clock_, .listen = LoopbackListen});
    cfg_.NodeID = "u1.d1.n1";
    cfg_.GUID = kSelf;
    cfg_.Wireguard.Network = "10.99.0.0/16";
    cfg_.Wireguard.Self = models::Self{};
    cfg_.Wireguard.Self->GUID = kSelf;
    models::Peer hub;
    hub.Name = "hub";
    hub.GUID = "00000000-0000-0000-0000-00000000a0b0";
    hub.PublicKey = kHubKey;
    hub.Endpoint = "192.0.2.1:51820";
    cfg_.Wireguard.Servers.push_back(hub);
    models::Peer peer;
    peer.Name = "laptop";
    peer.NodeID = "u1.d1.laptop";
    peer.GUID = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
    peer.PublicKey = kPeerKey;
    peer.PublicEndpoint = "192.0.2.20:51820";
    peer.Endpoint = "192.0.2.20:51820";
    peer.ConnectedHub = std::chrono::system_clock::now();
    cfg_.Wireguard.Peers.push_back(peer);
  }

  void TearDown() override {
    ResetProxyControlForTest();
    SetProxyTestSeams({});
    SetControlHooks({});
    wireguard::testing::FakeDevices::Uninstall();
    logging::SetSinkForTest(nullptr);
    models::ResetConfigManagerForTest();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void TunnelUp(int port = 51820) { devices_.Add("lwg0").ListenPort = port; }
  int DevicePort() {
    std::lock_guard lock(devices_.mu);
    return devices_.devices["lwg0"].ListenPort;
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
  // One sync's proxy steps: download saved, then the datapath after the connection check.
  models::Config Sync(models::Config c) {
    Publish(c);
    SyncProxyState(c, false);
    c = models::GetConfigManager().GetConfigCopy();
    ApplyProxyEndpoints(c);
    SaveProxyState();
    return c;
  }
  bool Logged(const std::string& part) {
    std::lock_guard lock(mu_);
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    int k = 0;
    for (auto& l : lines_)
      if (l.find(part) != std::string::npos) ++k;
    return k;
  }

  fs::path root_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>();
  wireguard::testing::FakeDevices devices_;
  models::Config cfg_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ProxyControlTest, TunnelNotRunningStartsNoProxyAndLeavesThePortToTheConfiguration) {
  cfg_.Wireguard.ListenPort = "51900";
  Publish(cfg_);
  SyncProxyState(cfg_, true);
  EXPECT_EQ(GetProxy(), nullptr);
  EXPECT_EQ(ProxyPort(), 0);
  EXPECT_FALSE(GetProxyEndpoints());
  EXPECT_TRUE(GetProxyPeerInfo().empty());
  auto r = RePortProxy();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "proxy not running");
  models::Peer p = cfg_.Wireguard.Peers[0];
  EXPECT_EQ(UpdateProxyPeerEndpoint(p), p.Endpoint);

  // A running tunnel without a proxy (no device record) is given its configured port.
  TunnelUp(51820);
  cfg_.Wireguard.Self.reset();
  SyncProxyState(cfg_, false);
  EXPECT_EQ(GetProxy(), nullptr);
  EXPECT_EQ(DevicePort(), 51900);
}

TEST_F(ProxyControlTest, WithoutListenPortTheProxyBindsARandomPortAndWireGuardAnInternalOne) {
  TunnelUp();
  Publish(cfg_);
  SyncProxyState(cfg_, false);
  auto proxy = GetProxy();
  ASSERT_TRUE(proxy);
  const int pub = ProxyPort();
  EXPECT_GT(pub, 0);
  EXPECT_EQ(proxy->Addr()->port, pub);
  EXPECT_EQ(ProxyPublicPort(), pub);
  EXPECT_EQ(DevicePort(), 40000);  // the fake device's pick for port 0
  EXPECT_EQ(proxy->WGPort(), 40000);
  EXPECT_TRUE(Logged("[I] proxy - proxy on :" + std::to_string(pub) + ", WG on :40000 (probe GUID=11111111)"));
  EXPECT_EQ(models::GetConfigManager().GetConfigCopy().Wireguard.Self->ProxyPort, pub);

  // The next sync keeps the proxy as it is.
  SyncProxyState(cfg_, false);
  EXPECT_EQ(GetProxy(), proxy);
  EXPECT_EQ(Count("proxy on :"), 1);
}

TEST_F(ProxyControlTest, ChangingTheListenPortRestartsTheProxyOnIt) {
  TunnelUp();
  Sync(cfg_);
  auto first = GetProxy();
  ASSERT_TRUE(first);
  // 51900 as a user would set it, unless something on this machine holds it already.
  int want = 51900;
  if (!platform::UdpSocket::Listen("127.0.0.1:51900").ok()) want = FreeLoopbackPort();
  cfg_.Wireguard.ListenPort = std::to_string(want);
  Sync(cfg_);
  EXPECT_TRUE(Logged("proxy port intent changed (0 -> " + std::to_string(want) + "), restarting proxy"));
  ASSERT_TRUE(GetProxy());
  EXPECT_NE(GetProxy(), first);
  EXPECT_EQ(ProxyPort(), want);
  EXPECT_EQ(GetProxy()->Addr()->port, want);
  EXPECT_NE(DevicePort(), want);
}

TEST_F(ProxyControlTest, EndpointsPointWireGuardAtTheProxysLoopbackPorts) {
  TunnelUp();
  models::Peer offline = cfg_.Wireguard.Peers[0];
  offline.Name = "old";
  offline.NodeID = "u1.d1.old";
  offline.GUID = "cccccccc-0000-0000-0000-000000000000";
  offline.PublicKey = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  offline.PublicEndpoint = "192.0.2.30:51820";
  offline.Endpoint = "192.0.2.30:51820";
  offline.ConnectedHub = std::chrono::system_clock::now() - 301s;
  models::Peer inside = cfg_.Wireguard.Peers[0];
  inside.Name = "inside";
  inside.GUID = "dddddddd-0000-0000-0000-000000000000";
  inside.PublicKey = "GDB4xgcyL8xcCe0C0aOqWG3iO4t3R1p5PPdxwAQEnUc=";
  inside.PublicEndpoint = "10.99.0.7:51820";
  inside.Endpoint = "127.0.0.1:5000";
  cfg_.Wireguard.Peers.push_back(offline);
  cfg_.Wireguard.Peers.push_back(inside);

  models::Config out = Sync(cfg_);
  const std::string hubEp = out.Wireguard.Servers[0].Endpoint;
  const std::string peerEp = out.Wireguard.Peers[0].Endpoint;
  EXPECT_EQ(hubEp.rfind("127.0.0.1:", 0), 0u) << hubEp;
  EXPECT_EQ(peerEp.rfind("127.0.0.1:", 0), 0u) << peerEp;
  EXPECT_NE(hubEp, peerEp);
  EXPECT_EQ(out.Wireguard.Peers[1].Endpoint, "192.0.2.30:51820");  // offline: as configured
  EXPECT_EQ(out.Wireguard.Peers[2].Endpoint, "");                  // only tunnel or loopback addresses
  EXPECT_EQ(HubProxyEndpoint(), "192.0.2.1:51820");

  auto endpoints = GetProxyEndpoints();
  ASSERT_TRUE(endpoints);
  EXPECT_EQ((*endpoints)[hubEp.substr(10)], "192.0.2.1:51820");
  EXPECT_EQ((*endpoints)[peerEp.substr(10)], "192.0.2.20:51820");
  EXPECT_EQ(endpoints->size(), 2u);
  auto info = GetProxyPeerInfo();
  ASSERT_EQ(info.size(), 2u);
  for (const auto& s : info) EXPECT_TRUE(s.registered);
  auto tables = GetProxyTablesJSON();
  ASSERT_TRUE(tables);
  EXPECT_NE(tables->endpoints.find("\"" + peerEp.substr(10) + "\":\"192.0.2.20:51820\""), std::string::npos)
      << tables->endpoints;
  EXPECT_NE(tables->cloaked.find("\"" + hubEp.substr(10) + "\":false"), std::string::npos) << tables->cloaked;
  EXPECT_NE(tables->peerInfo.find("\"name\":\"laptop\""), std::string::npos) << tables->peerInfo;

  // Ports stay put from sync to sync.
  models::Config again = Sync(cfg_);
  EXPECT_EQ(again.Wireguard.Servers[0].Endpoint, hubEp);
  EXPECT_EQ(again.Wireguard.Peers[0].Endpoint, peerEp);
}

TEST_F(ProxyControlTest, CloakedDeviceSkipsPeersThatCannotCloakExceptOnAPeerUpdate) {
  TunnelUp();
  cfg_.Wireguard.Self->Cloak = true;
  models::Peer modern = cfg_.Wireguard.Peers[0];
  modern.Name = "modern";
  modern.GUID = "eeeeeeee-0000-0000-0000-000000000000";
  modern.PublicKey = "GDB4xgcyL8xcCe0C0aOqWG3iO4t3R1p5PPdxwAQEnUc=";
  modern.PublicEndpoint = "192.0.2.40:51820";
  modern.Capabilities = "probe,cloak";
  cfg_.Wireguard.Peers.push_back(modern);
  models::Config out = Sync(cfg_);
  EXPECT_EQ(out.Wireguard.Peers[0].Endpoint, "");
  ASSERT_EQ(out.Wireguard.Peers[1].Endpoint.rfind("127.0.0.1:", 0), 0u);
  auto cloaked = GetProxyCloaked();
  ASSERT_TRUE(cloaked);
  EXPECT_TRUE((*cloaked)[out.Wireguard.Peers[1].Endpoint.substr(10)]);
  EXPECT_TRUE((*cloaked)[out.Wireguard.Servers[0].Endpoint.substr(10)]);  // the hub: the device's own flag

  const std::string ep = UpdateProxyPeerEndpoint(cfg_.Wireguard.Peers[0]);
  EXPECT_EQ(ep.rfind("127.0.0.1:", 0), 0u) << ep;
  EXPECT_TRUE(Logged("signal peer_update: laptop -> 192.0.2.20:51820 (cloaked=false)"));
}

TEST_F(ProxyControlTest, CandidatesPutTheLANFirstOnlyWhileTheStateIsLocal) {
  models::Peer p = cfg_.Wireguard.Peers[0];
  p.LocalEndpoint = "192.168.1.20:51820";
  p.DiscoveredEndpoint = "198.51.100.7:4000";
  p.Endpoint = "192.0.2.20:51820";
  using V = std::vector<std::string>;
  EXPECT_EQ(BuildPeerCandidates(cfg_, p), (V{"192.0.2.20:51820", "198.51.100.7:4000"}));
  auto& states = models::GetPeerStateManager();
  models::PeerState s;
  s.ConnectMethod = models::kStateLocal;
  states.UpdatePeerState(p.NodeID, s);
  EXPECT_EQ(BuildPeerCandidates(cfg_, p), (V{"192.168.1.20:51820", "192.0.2.20:51820", "198.51.100.7:4000"}));
  s.ConnectMethod = models::kStateDirect;
  states.UpdatePeerState(p.NodeID, s);
  EXPECT_EQ(BuildPeerCandidates(cfg_, p).front(), "192.0.2.20:51820");

  // Names are kept; loopback and tunnel-routed addresses are not.
  p.PublicEndpoint = "hub.example.test:51820";
  p.DiscoveredEndpoint = "127.0.0.1:9";
  p.Endpoint = "10.99.3.3:51820";
  EXPECT_EQ(BuildPeerCandidates(cfg_, p), (V{"hub.example.test:51820"}));
}

TEST_F(ProxyControlTest, TunnelRoutedAddresses) {
  models::Route r;
  r.Dest = "office";
  r.Gateway = "gw";
  r.Enabled = true;
  r.ResolvedIPs = {"203.0.113.0/24", "198.51.100.9"};
  models::Route all;
  all.Dest = "0.0.0.0/0";
  all.Enabled = true;
  all.ResolvedIPs = {"0.0.0.0/0"};
  cfg_.Routes.List = {r, all};
  struct Case {
    const char* address;
    bool routesOn, want;
  } cases[] = {
      {"10.99.0.7:51820", false, true}, {"10.99.0.7", true, true},     {"203.0.113.5:1", false, false},
      {"203.0.113.5:1", true, true},    {"198.51.100.9", true, true},  {"198.51.100.10", true, false},
      {"8.8.8.8:53", true, false},      {"not-an-ip:1", true, false},
  };
  for (const auto& c : cases) {
    cfg_.Routes.Enabled = c.routesOn;
    EXPECT_EQ(IsTunnelRouted(cfg_, c.address), c.want) << c.address << " routes=" << c.routesOn;
  }
  // While the all-traffic bypass runs, routed networks go around the tunnel.
  cfg_.Routes.Enabled = true;
  SetControlHooks({.isBypassActive = [] { return true; }});
  EXPECT_FALSE(IsTunnelRouted(cfg_, "203.0.113.5:1"));
  EXPECT_TRUE(IsTunnelRouted(cfg_, "10.99.0.7:1"));
}

TEST_F(ProxyControlTest, WireGuardPortDriftAndZeroAreFollowed) {
  TunnelUp();
  Sync(cfg_);
  auto proxy = GetProxy();
  ASSERT_TRUE(proxy);
  {
    std::lock_guard lock(devices_.mu);
    devices_.devices["lwg0"].ListenPort = 41000;
  }
  SyncProxyState(cfg_, false);
  EXPECT_TRUE(Logged("WG port drift: proxy targeted :40000, WG on :41000 - updating"));
  EXPECT_EQ(proxy->WGPort(), 41000);
  {
    std::lock_guard lock(devices_.mu);
    devices_.devices["lwg0"].ListenPort = 0;
  }
  SyncProxyState(cfg_, false);
  EXPECT_TRUE(Logged("WG port was 0, picked new internal port :40000"));
  EXPECT_EQ(proxy->WGPort(), 40000);
}

TEST_F(ProxyControlTest, StopSavesTheStateRestoresTheConfiguredPortAndARestartReusesTheLoopbackPorts) {
  TunnelUp();
  const int pub = FreeLoopbackPort();
  cfg_.Wireguard.ListenPort = std::to_string(pub);
  models::Config out = Sync(cfg_);
  const std::string peerEp = out.Wireguard.Peers[0].Endpoint;
  const std::string hubEp = out.Wireguard.Servers[0].Endpoint;
  fs::remove(config::Dirs().proxyStateFile);

  StopProxy();
  EXPECT_EQ(GetProxy(), nullptr);
  EXPECT_EQ(ProxyPort(), 0);
  EXPECT_EQ(ProxyPublicPort(), pub);
  EXPECT_EQ(DevicePort(), pub);
  EXPECT_TRUE(fs::exists(config::Dirs().proxyStateFile));
  EXPECT_TRUE(Logged("[I] proxy - WG port restored to config"));
  EXPECT_TRUE(Logged("[I] proxy - proxy stopped"));
  StopProxy();  // nothing runs: nothing happens
  EXPECT_EQ(Count("proxy stopped"), 1);

  models::Config back = Sync(cfg_);
  ASSERT_TRUE(GetProxy());
  EXPECT_TRUE(Logged("loaded 2 port hints from proxy state"));
  EXPECT_EQ(back.Wireguard.Peers[0].Endpoint, peerEp);
  EXPECT_EQ(back.Wireguard.Servers[0].Endpoint, hubEp);

  // A configuration without a device record stops the proxy.
  models::Config none = cfg_;
  none.Wireguard.Self.reset();
  SyncProxyState(none, false);
  EXPECT_EQ(GetProxy(), nullptr);
  EXPECT_EQ(Count("proxy stopped"), 2);
}

TEST_F(ProxyControlTest, FullSyncAppliesEndpointsIntoTheCallersCopyAndRePortMovesThePublicPort) {
  TunnelUp();
  std::vector<std::string> bypassed;
  SetControlHooks({.bypassDest = [&](const std::vector<std::string>& v) {
    bypassed.insert(bypassed.end(), v.begin(), v.end());
  }});
  Publish(cfg_);
  models::Config c = cfg_;
  SyncProxyState(c, true);
  EXPECT_EQ(c.Wireguard.Peers[0].Endpoint.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(bypassed, (std::vector<std::string>{"192.0.2.20:51820"}));
  EXPECT_TRUE(fs::exists(config::Dirs().proxyStateFile));

  const int before = ProxyPort();
  auto moved = RePortProxy();
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_NE(*moved, before);
  EXPECT_EQ(ProxyPort(), *moved);
  EXPECT_EQ(GetProxy()->Addr()->port, *moved);
  EXPECT_EQ(models::GetConfigManager().GetConfigCopy().Wireguard.Self->ProxyPort, *moved);
}

TEST_F(ProxyControlTest, AFailedStartLeavesWireGuardOnItsConfiguredPortAndTheNextSyncTriesAgain) {
  TunnelUp(51820);
  std::atomic<bool> refuse{true};
  SetProxyTestSeams({.clock = clock_, .listen = [&](const std::string& address) {
                       if (refuse) return common::Result<std::shared_ptr<platform::UdpSocket>>(
                                       common::Error("bind: address already in use"));
                       return LoopbackListen(address);
                     }});
  const int want = FreeLoopbackPort();
  cfg_.Wireguard.ListenPort = std::to_string(want);
  Publish(cfg_);
  SyncProxyState(cfg_, true);
  EXPECT_EQ(GetProxy(), nullptr);
  EXPECT_EQ(ProxyPort(), 0);
  EXPECT_TRUE(Logged("[W] proxy - cannot start proxy on :" + std::to_string(want) + ": bind: address already in use"));
  EXPECT_EQ(DevicePort(), want);
  EXPECT_EQ(models::GetConfigManager().GetConfigCopy().Wireguard.Self->ProxyPort, 0);

  refuse = false;
  SyncProxyState(cfg_, false);
  ASSERT_TRUE(GetProxy());
  EXPECT_EQ(ProxyPort(), want);
  EXPECT_NE(DevicePort(), want);
}

// Masks as every agent does, and throws on one datagram, as a fault deep in the read loop would.
class FaultyTransform : public connproxy::Transform {
 public:
  common::Result<std::size_t> Unwrap(std::uint8_t* data, std::size_t len) override {
    if (len == 13 && data[0] == 0x20) throw std::runtime_error("unwrap fault");
    return inner_->Unwrap(data, len);
  }
  common::Result<std::size_t> Wrap(std::uint8_t* data, std::size_t len, std::size_t cap) override {
    return inner_->Wrap(data, len, cap);
  }

 private:
  std::shared_ptr<connproxy::Transform> inner_ =
      connproxy::NewXORTransform(connproxy::kAgentMaxPad, connproxy::kSharedMaskKey);
};

std::optional<platform::UdpAddr> RecvFrom(const std::shared_ptr<platform::UdpSocket>& s, int ms = 1000) {
  (void)s->SetReadTimeout(std::chrono::milliseconds(ms));
  std::uint8_t buf[2048];
  platform::UdpAddr from;
  if (!s->RecvFrom(buf, sizeof buf, from).ok()) return std::nullopt;
  return from;
}

TEST_F(ProxyControlTest, AProxyWhoseReadLoopDiedIsRebuiltAtTheNextSyncAndTrafficPassesAgain) {
  SetProxyTestSeams({.clock = clock_, .listen = LoopbackListen, .transform = std::make_shared<FaultyTransform>()});
  auto hub = *platform::UdpSocket::Listen("127.0.0.1:0");
  auto wg = *platform::UdpSocket::Listen("127.0.0.1:0");
  cfg_.Wireguard.Servers[0].Endpoint = hub->LocalAddr().String();
  TunnelUp();
  // WireGuard (the stand-in) listens where the device says it does.
  auto wgHere = [&] {
    std::lock_guard lock(devices_.mu);
    devices_.devices["lwg0"].ListenPort = wg->LocalAddr().port;
  };
  const std::uint8_t data[] = {4, 0, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  auto passes = [&](const std::string& hubLoop) {
    // WireGuard to the hub: the reader follows WireGuard's port at once.
    clock_->Advance(1s);
    EXPECT_TRUE(wg->SendTo(data, sizeof data, *platform::UdpAddr::Parse(hubLoop)).ok());
    if (!RecvFrom(hub)) return false;
    // The hub to WireGuard, through its loopback port.
    EXPECT_TRUE(hub->SendTo(data, sizeof data, platform::UdpAddr::Loopback(static_cast<std::uint16_t>(ProxyPort()))).ok());
    auto from = RecvFrom(wg);
    return from && from->String() == hubLoop;
  };

  models::Config out = Sync(cfg_);
  auto first = GetProxy();
  ASSERT_TRUE(first);
  const std::string hubLoop = out.Wireguard.Servers[0].Endpoint;
  wgHere();
  ASSERT_TRUE(passes(hubLoop));
  EXPECT_TRUE(Logged("WG port drift: proxy targeted :40000, WG on :" + std::to_string(wg->LocalAddr().port)));

  const std::uint8_t poison[13] = {0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(hub->SendTo(poison, sizeof poison, platform::UdpAddr::Loopback(static_cast<std::uint16_t>(ProxyPort()))).ok());
  ASSERT_TRUE(WaitUntil([&] { return first->Dead(); }));
  // The loop is marked dead before its last line is written.
  EXPECT_TRUE(WaitUntil([&] { return Logged("Error: proxy read loop ended by an exception"); }));
  EXPECT_TRUE(hub->SendTo(data, sizeof data, platform::UdpAddr::Loopback(static_cast<std::uint16_t>(ProxyPort()))).ok());
  EXPECT_FALSE(RecvFrom(wg, 200)) << "nothing reads the public port any more";

  out = Sync(cfg_);
  auto second = GetProxy();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->Dead());
  EXPECT_TRUE(Logged("proxy died, rebuilding it"));
  EXPECT_EQ(out.Wireguard.Servers[0].Endpoint, hubLoop) << "the loopback port is kept";
  wgHere();
  EXPECT_TRUE(passes(out.Wireguard.Servers[0].Endpoint));
}

}  // namespace
}  // namespace lumarest::daemon::datapath
