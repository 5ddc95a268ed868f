#include <gtest/gtest.h>

#include "cmd/lumarest/daemon/methods/methods-test-support.h"
#include "intern/models/json-record.h"
#include <fstream>
#include <map>
#include <sstream>
#include <vector>
#include "intern/rpcclient/client.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::daemonmethods {
namespace {

using namespace std::chrono_literals;
using rpcclient::Map;

constexpr const char* kToken = "tok-7f3a9c1e-secret-bearer";
constexpr const char* kPrivateKey = "cHJpdmF0ZS1rZXktc2VjcmV0LTAxMjM0NTY3ODkwMTI=";
constexpr const char* kPreshared = "cHJlc2hhcmVkLWtleS1zZWNyZXQtMDEyMzQ1Njc4OTA=";

models::Config LoggedIn() {
  models::Config cfg;
  cfg.Username = "alice@example.com";
  cfg.AuthToken = kToken;
  cfg.Authenticated = true;
  cfg.AccountID = "acct-42";
  cfg.Wireguard.PrivateKey = kPrivateKey;
  cfg.Wireguard.PublicKey = "cHVibGljLWtleS0wMTIzNDU2Nzg5MDEyMzQ1Njc4OTA=";
  cfg.Wireguard.ListenPort = "51820";
  models::Peer p;
  p.NodeID = "acct.alice.phone";
  p.Name = "phone";
  p.PublicKey = "cGVlci1rZXktMDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=";
  cfg.Wireguard.Peers = {p};
  return cfg;
}

// The tunnel device with the configured peer, keys and a preshared key.
wireguard::Device Tunnel(const models::Config& cfg) {
  wireguard::Device d;
  d.Name = config::WgInterface();
  d.PrivateKey = *wireguard::ParseKey(kPrivateKey);
  d.ListenPort = 51820;
  wireguard::DevicePeer dp;
  dp.PublicKey = *wireguard::ParseKey(cfg.Wireguard.Peers.at(0).PublicKey);
  dp.PresharedKey = *wireguard::ParseKey(kPreshared);
  dp.Endpoint = wireguard::UdpEndpoint::Parse("203.0.113.9:51820");
  dp.AllowedIPs = {*wireguard::IPNet::ParseCIDR("100.64.0.9/32")};
  d.Peers = {dp};
  return d;
}

class StateMethodsTest : public testing::MethodsTest {};

TEST_F(StateMethodsTest, AgentStateThroughThePipeCarriesNoSecret) {
  models::Config cfg = LoggedIn();
  UseConfig(cfg);
  SetDevices({Tunnel(cfg)});
  StartServer();
  rpcclient::RPCClient rpc;
  auto reply = rpc.ElevateCallWithTimeout("Daemon.GetAgentState", {}, pipe_, 5s);
  ASSERT_TRUE(reply.ok()) << reply.error().Message();

  // Nothing in the whole reply, in any encoding, holds a secret.
  auto wire = rpcclient::EncodeMap(*reply);
  ASSERT_TRUE(wire.ok());
  std::string text = wire->dump();
  for (const char* secret : {kToken, kPrivateKey, kPreshared}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  const Map& m = *reply;
  for (const char* key : {"Authenticated", "AuthToken", "AppState", "Peers", "Config", "WgPeers", "PeersStatus",
                          "AllTraffic", "AllTrafficGateway", "AllTrafficSignIn"})
    EXPECT_TRUE(m.count(key)) << key;
  EXPECT_EQ(m.size(), 10u);
  EXPECT_EQ(*rpcclient::Get<bool>(m, "Authenticated"), true);
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "AuthToken"), "");
  auto* shared = rpcclient::Get<models::Config>(m, "Config");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->AuthToken, "");
  EXPECT_EQ(shared->Wireguard.PrivateKey, "");
  EXPECT_EQ(shared->Username, "alice@example.com");
  auto* wg = rpcclient::Get<client::DevicePeers>(m, "WgPeers");
  ASSERT_NE(wg, nullptr);
  ASSERT_EQ(wg->size(), 1u);
  EXPECT_EQ(wg->begin()->first, cfg.Wireguard.Peers[0].PublicKey);
  EXPECT_EQ(wg->begin()->second.PublicKey, cfg.Wireguard.Peers[0].PublicKey);
  EXPECT_EQ(wg->begin()->second.Endpoint, "203.0.113.9:51820");
  EXPECT_EQ(wg->begin()->second.AllowedIPs, (std::vector<std::string>{"100.64.0.9/32"}));
  EXPECT_EQ(wg->begin()->second.PresharedKey, "");
  // No all-traffic route: the keys are there, empty.
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "AllTraffic"), "");
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "AllTrafficGateway"), "");

  // The stored file keeps both secrets.
  std::ifstream f(config::Dirs().configFile, std::ios::binary);
  std::stringstream stored;
  stored << f.rdbuf();
  EXPECT_NE(stored.str().find(kToken), std::string::npos);
  EXPECT_NE(stored.str().find(kPrivateKey), std::string::npos);
}

// The answer's text is the tree serializer's, byte for byte, on the first answer and on later
// ones that reuse the configuration's parts; a saved change shows in the next answer.
TEST_F(StateMethodsTest, AgentStateWireFormFollowsConfigChanges) {
  models::Config cfg = LoggedIn();
  UseConfig(cfg);
  SetDevices({Tunnel(cfg)});
  auto wireOf = [](const Map& m) {
    std::string fast;
    EXPECT_TRUE(rpcclient::AppendMap(fast, m).ok());
    auto tree = rpcclient::EncodeMap(m);
    EXPECT_TRUE(tree.ok());
    EXPECT_EQ(fast, tree->dump());
    return fast;
  };
  const std::string first = wireOf(Call("Daemon.GetAgentState"));
  EXPECT_EQ(first.rfind(R"({"AllTraffic":["text",""],"AllTrafficGateway":["text",""],"AllTrafficSignIn":["text",""],)"
                        R"("AppState":["AppState",{)",
                        0),
            0u)
      << first.substr(0, 200);
  const std::string peer =
      R"([{"ACL":[],"AllowedIPs":"","Build":"","Capabilities":"","Cloak":false,"ConnectedHub":0,"Description":"",)"
      R"("DiscoveredEndpoint":"","Endpoint":"","GUID":"","HostIDPort":0,"LastHandshakeHub":0,"LocalEndpoint":"",)"
      R"("LocalHTTPPort":"","LocalIP":"","Name":"phone","NetworkGateway":false,"NodeID":"acct.alice.phone",)"
      R"("NodeType":"","PersistentKeepalive":"","PreviewPorts":"","PrivateDNS":"","PublicEndpoint":"",)"
      R"("PublicKey":"cGVlci1rZXktMDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTI=","RelayHost":false,"SecureIP":"","TLSURL":"",)"
      R"("Version":"","VirtualDevices":[]}])";
  EXPECT_NE(first.find(R"("Peers":["[]Peer",)" + peer + "]"), std::string::npos) << first;
  EXPECT_NE(first.find(R"("Peers":)" + peer + ","), std::string::npos) << first;
  EXPECT_EQ(wireOf(Call("Daemon.GetAgentState")), first);

  models::Peer renamed = cfg.Wireguard.Peers[0];
  renamed.Name = "tablet";
  ASSERT_TRUE(models::GetConfigManager().ReplacePeer(renamed).ok());
  auto m = Call("Daemon.GetAgentState");
  const std::string after = wireOf(m);
  EXPECT_EQ(after.find(R"("Name":"phone")"), std::string::npos);
  EXPECT_NE(after.find(R"("Name":"tablet")"), std::string::npos);
  EXPECT_EQ(rpcclient::Get<std::vector<models::Peer>>(m, "Peers")->at(0).Name, "tablet");
  EXPECT_EQ(rpcclient::Get<models::Config>(m, "Config")->Wireguard.Peers.at(0).Name, "tablet");
  EXPECT_EQ(rpcclient::Get<models::Config>(m, "Config")->AuthToken, "");
}

// The peer states' part is kept while the store is unchanged; a change shows in the next answer.
TEST_F(StateMethodsTest, AgentStatePeerStatesFollowTheStore) {
  models::Config cfg = LoggedIn();
  UseConfig(cfg);
  const std::string node = cfg.Wireguard.Peers.at(0).NodeID;
  models::GetPeerStateManager().UpdatePeerState(node, models::PeerState{.IsAlive = false});
  auto states = [](const Map& m) { return *rpcclient::Get<std::map<std::string, models::PeerState>>(m, "PeersStatus"); };
  const auto first = states(Call("Daemon.GetAgentState"));
  ASSERT_EQ(first.count(node), 1u);
  EXPECT_FALSE(first.at(node).IsAlive);
  EXPECT_EQ(states(Call("Daemon.GetAgentState")), first);
  models::GetPeerStateManager().ModifyPeerState(node, [](models::PeerState& st, bool) { st.IsAlive = true; });
  auto m = Call("Daemon.GetAgentState");
  EXPECT_TRUE(states(m).at(node).IsAlive);
  std::string text;
  ASSERT_TRUE(rpcclient::AppendMap(text, m).ok());
  EXPECT_EQ(text, rpcclient::EncodeMap(m)->dump());
  EXPECT_NE(text.find(R"("IsAlive":true)"), std::string::npos);
}

TEST_F(StateMethodsTest, ConfigTextIsCompactAndWithoutSecrets) {
  UseConfig(LoggedIn());
  auto m = Call("Daemon.GetConfig", {{"Unrelated", std::string("ignored")}});
  auto* text = rpcclient::Get<std::string>(m, "config");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->find('\n'), std::string::npos);
  EXPECT_EQ(text->find(kToken), std::string::npos);
  EXPECT_EQ(text->find(kPrivateKey), std::string::npos);
  models::Config back;
  ASSERT_TRUE(models::DecodeConfig(*text, back).ok());
  EXPECT_EQ(back.Username, "alice@example.com");
  EXPECT_EQ(back.AccountID, "acct-42");
}

// Every kind the agent can send, with every secret field filled, answered through the pipe: the
// caller receives none of the secrets, wherever the record sits in the reply.
TEST_F(StateMethodsTest, NoReplyOfAnyRegisteredKindCarriesASecret) {
  struct Sample {
    std::string kind;
    rpcclient::Value value;
    std::vector<std::string> secrets;
  };
  std::vector<Sample> samples;
  for (const auto& kind : rpcclient::RegisteredKindNames()) {
    Sample s{kind, {}, {}};
    auto v = rpcclient::KindWithSecrets(kind, [&] {
      s.secrets.push_back("s3cr3t-" + kind + "-" + std::to_string(s.secrets.size()));
      return s.secrets.back();
    });
    ASSERT_TRUE(v.ok()) << kind;
    s.value = *v;
    samples.push_back(std::move(s));
  }
  // The walk reaches the secrets that matter, nested ones included (a webhook inside the alerts
  // inside the configuration; a device peer inside a map).
  std::map<std::string, std::size_t> found;
  for (const auto& s : samples) found[s.kind] = s.secrets.size();
  EXPECT_GE(found["Config"], 4u);  // token, private key, webhook key, legacy key
  EXPECT_GE(found["Alerts"], 2u);
  EXPECT_GE(found["Credentials"], 1u);
  EXPECT_GE(found["map[string]DevicePeer"], 1u);

  StartServer();
  rpcclient::RPCClient rpc;
  for (const auto& s : samples) {
    methods_->Register("Test.Echo", [&s](const Map&, const platform::PipeCaller&) -> common::Result<Map> {
      return Map{{"value", s.value},
                 {"list", rpcclient::List{s.value}},
                 {"map", Map{{"inner", s.value}}},
                 {"maps", std::vector<Map>{Map{{"inner", s.value}}}}};
    });
    // What the test itself would send carries the secrets: the fill is real.
    auto sent = rpcclient::EncodeMap(Map{{"value", s.value}}, rpcclient::Secrets::kCarry);
    ASSERT_TRUE(sent.ok()) << s.kind;
    for (const auto& secret : s.secrets) EXPECT_NE(sent->dump().find(secret), std::string::npos) << secret;

    auto reply = rpc.ElevateCallWithTimeout("Test.Echo", {}, pipe_, 5s);
    ASSERT_TRUE(reply.ok()) << s.kind << ": " << reply.error().Message();
    EXPECT_EQ(reply->size(), 4u) << s.kind;
    auto got = rpcclient::EncodeMap(*reply, rpcclient::Secrets::kCarry);
    ASSERT_TRUE(got.ok()) << s.kind;
    const std::string text = got->dump();
    EXPECT_EQ(text.find("s3cr3t-"), std::string::npos) << s.kind << " leaked: " << text.substr(0, 400);
  }
}

TEST_F(StateMethodsTest, WebhookKeysStayInTheAgent) {
  models::Config cfg = LoggedIn();
  cfg.Alerts.Enabled = true;
  cfg.Alerts.Webhooks = {{"https://hooks.example.com/a", "Client", "whk-api-key-secret-1"},
                         {"https://hooks.example.com/b", "Client", "whk-api-key-secret-2"}};
  UseConfig(cfg);
  auto config = Call("Daemon.GetConfig");
  auto state = Call("Daemon.GetAgentState");
  auto* text = rpcclient::Get<std::string>(config, "config");
  ASSERT_NE(text, nullptr);
  auto wire = rpcclient::EncodeMap(state, rpcclient::Secrets::kCarry);
  ASSERT_TRUE(wire.ok());
  for (const std::string& out : {*text, wire->dump()}) {
    EXPECT_EQ(out.find("whk-api-key-secret"), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find("hooks.example.com/a"), std::string::npos);  // the rest of the settings stay
  }
}

TEST_F(StateMethodsTest, NeverLoggedIn) {
  UseConfig(models::Config{});
  auto m = Call("Daemon.GetAgentState");
  EXPECT_FALSE(*rpcclient::Get<bool>(m, "Authenticated"));
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "AuthToken"), "");
  auto* peers = rpcclient::Get<std::vector<models::Peer>>(m, "Peers");
  ASSERT_NE(peers, nullptr);
  EXPECT_TRUE(peers->empty());
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "AllTraffic"), "");
  EXPECT_TRUE(rpcclient::Get<client::DevicePeers>(m, "WgPeers")->empty());
}

TEST_F(StateMethodsTest, AppStateMarksTheAgentRunningAndFollowsTheDevice) {
  UseConfig(LoggedIn());
  auto down = Call("Daemon.GetAppState");
  auto* st = rpcclient::Get<models::AppState>(down, "AppState");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->Agent, "Running");
  EXPECT_EQ(st->Tunnel, "Stopped");
  EXPECT_EQ(st->Platform, "windows");
  SetDevices({Tunnel(LoggedIn())});
  auto up = Call("Daemon.GetAppState");
  EXPECT_EQ(rpcclient::Get<models::AppState>(up, "AppState")->Tunnel, "Running");
  // GetAgentState reports the words as they are, refreshing nothing.
  models::GetAppStateManager().SetTunnel("Starting");
  auto all = Call("Daemon.GetAgentState");
  EXPECT_EQ(rpcclient::Get<models::AppState>(all, "AppState")->Tunnel, "Starting");
}

TEST_F(StateMethodsTest, LocalEndpoint) {
  // Tunnel down, no Self: the error in the reply, no Observed or Pinned.
  models::Config cfg = LoggedIn();
  cfg.Wireguard.ListenPort = "";
  UseConfig(cfg);
  auto down = Call("Daemon.GetLocalEndpoint");
  EXPECT_EQ(*rpcclient::Get<std::string>(down, "Endpoint"), "");
  EXPECT_NE(*rpcclient::Get<std::string>(down, "Error"), "");
  EXPECT_EQ(*rpcclient::Get<std::int64_t>(down, "PublicPort"), 0);
  EXPECT_TRUE(*rpcclient::Get<bool>(down, "AutoAssigned"));
  EXPECT_FALSE(down.count("Observed"));
  EXPECT_FALSE(down.count("Pinned"));

  cfg.Wireguard.ListenPort = "51820";
  cfg.Wireguard.Self = models::Self{};
  cfg.Wireguard.Self->Endpoint = "203.0.113.4:51820";
  cfg.Wireguard.Self->PublicEndpoint = "198.51.100.1:51820";
  UseConfig(cfg);
  SetDevices({Tunnel(cfg)});
  auto up = Call("Daemon.GetLocalEndpoint");
  EXPECT_EQ(*rpcclient::Get<std::string>(up, "Endpoint"), "10.0.0.2:51820");
  EXPECT_EQ(*rpcclient::Get<std::string>(up, "Error"), "");
  EXPECT_FALSE(*rpcclient::Get<bool>(up, "AutoAssigned"));
  EXPECT_EQ(*rpcclient::Get<std::string>(up, "Observed"), "203.0.113.4:51820");
  EXPECT_TRUE(*rpcclient::Get<bool>(up, "Pinned"));
}

TEST_F(StateMethodsTest, VersionOfTheRunningAgent) {
  UseConfig(LoggedIn());
  auto m = Call("Daemon.Version");
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "Version"), config::BuildVersion);
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "Build"), config::BuildNumber);
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "NodeType"), "Client");
  EXPECT_EQ(*rpcclient::Get<std::string>(m, "AccountID"), "acct-42");
}

}  // namespace
}  // namespace lumarest::daemonmethods
