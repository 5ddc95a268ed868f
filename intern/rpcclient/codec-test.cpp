#include "intern/rpcclient/codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <unordered_map>

#include "intern/models/alerts.h"
#include "intern/common/bounded-json.h"
#include "intern/models/app-state.h"
#include "intern/models/config.h"
#include "intern/models/exchange-records.h"
#include "intern/models/peer-state.h"
#include "intern/rpcclient/register-types.h"

namespace lumarest::rpcclient {
namespace {

using namespace std::chrono_literals;

enum class Colour { kRed = 1, kBlue = 7 };

struct Inner {
  std::string Name;
  std::int64_t Count = 0;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Name", &Inner::Name), common::Field("Count", &Inner::Count));
  }
  bool operator==(const Inner& o) const { return common::FieldsEqual(*this, o); }
};

// Every field shape a record may hold.
struct Outer {
  std::string Text;
  bool Flag = false;
  int Small = 0;
  std::uint64_t Big = 0;
  double Real = 0;
  common::TimePoint When{};
  std::chrono::milliseconds Wait{0};
  Colour Hue = Colour::kRed;
  std::vector<Inner> List;
  std::map<std::string, Inner> ByName;
  std::map<int, std::string> ByNumber;
  std::optional<Inner> Maybe;
  std::optional<Inner> Absent;
  std::vector<std::string> Words;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Text", &Outer::Text), common::Field("Flag", &Outer::Flag),
                           common::Field("Small", &Outer::Small), common::Field("Big", &Outer::Big),
                           common::Field("Real", &Outer::Real), common::Field("When", &Outer::When),
                           common::Field("Wait", &Outer::Wait), common::Field("Hue", &Outer::Hue),
                           common::Field("List", &Outer::List), common::Field("ByName", &Outer::ByName),
                           common::Field("ByNumber", &Outer::ByNumber), common::Field("Maybe", &Outer::Maybe),
                           common::Field("Absent", &Outer::Absent), common::Field("Words", &Outer::Words));
  }
  bool operator==(const Outer& o) const { return common::FieldsEqual(*this, o); }
};

class CodecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterTypes();
    RegisterKind<Outer>("test.Outer");
    RegisterKind<std::map<std::string, Inner>>("test.map[Inner]");
  }
};

// Over the same path as a call: values to tagged JSON, to text, back.
// As a caller's arguments travel: everything, secrets included.
common::Result<Map> RoundTrip(const Map& in) {
  auto j = EncodeMap(in, Secrets::kCarry);
  if (!j) return j.error();
  auto text = j->dump();
  return DecodeMap(Json::parse(text));
}

models::Config FilledConfig() {
  models::Config c;
  c.NodeID = "node-1";
  c.Username = "ana@example.com";
  c.AuthToken = "token";
  c.Authenticated = true;
  c.PortDefs = {{8080, "http", "Web alt"}};
  c.SyncInterval = 60;
  c.SyncOffset = 12.5;
  c.LogAreas = {"sync", "proxy"};
  c.Routes.Enabled = true;
  c.Routes.List.push_back(models::Route{.Dest = "0.0.0.0/0", .Gateway = "gw", .ResolvedIPs = {"1.2.3.4"},
                                        .ResolvedAt = 17, .Enabled = true, .Seen = {{"1.2.3.4", 99}}});
  c.Alerts.Enabled = true;
  c.Alerts.Webhooks.push_back(models::Webhook{"https://hook", "Client", "key"});
  c.Alerts.LegacyURL = "https://old";
  c.Wireguard.PrivateKey = "priv";
  c.Wireguard.MTU = 1380;
  c.Wireguard.TLS = models::TLSFallback{"relay:443", "c.pem", "k.pem"};
  models::Self self;
  self.NodeID = "node-1";
  self.ACL = models::ACL{{"grp", true, false}};
  self.VirtualDevices = {{"10.0.0.9", "cam", "", "554"}};
  self.HostIDPort = 51821;
  c.Wireguard.Self = self;
  models::Peer p;
  p.NodeID = "peer-1";
  p.ConnectedHub = common::TimePoint(std::chrono::seconds(1'765'000'000) + 123456789ns);
  p.ACL = models::ACL{{"*", true, true}};
  c.Wireguard.Peers = {p};
  c.Wireguard.Servers = {p, p};
  return c;
}

TEST_F(CodecTest, EveryValueKindRoundTripsWithItsKindAndValue) {
  Outer outer{.Text = "é\"x\n", .Flag = true, .Small = -3, .Big = std::numeric_limits<std::uint64_t>::max(),
              .Real = 0.1, .When = common::TimePoint(1'765'432'100'123'456'789ns), .Wait = 1500ms,
              .Hue = Colour::kBlue, .List = {{"a", 1}, {"b", 2}}, .ByName = {{"k", {"c", 3}}},
              .ByNumber = {{80, "web"}, {-1, "none"}}, .Maybe = Inner{"m", 4}, .Words = {"x", ""}};
  models::Config cfg = FilledConfig();
  models::Peer peer = cfg.Wireguard.Peers[0];
  models::PeerState state;
  state.NodeID = "peer-1";
  state.IsAlive = true;
  state.ConnectMethod = models::kStateRelayed;
  state.LastContact = common::TimePoint(1'765'000'001'000'000'001ns);
  state.TestMode = models::ConnTestState{};
  Map nested{{"n", std::int64_t{1}}, {"cfg", cfg.Routes}};
  Map in{
      {"text", "hello"},
      {"empty text", ""},
      {"flag", false},
      {"int", std::int64_t{-42}},
      {"int max", std::numeric_limits<std::int64_t>::max()},
      {"real", 2.5},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", -std::numeric_limits<double>::infinity()},
      {"time", common::TimePoint(1'700'000'000'987'654'321ns)},
      {"texts", std::vector<std::string>{"a", "b"}},
      {"ints", std::vector<std::int64_t>{1, -2, 3}},
      {"ports", std::vector<int>{80, 443}},
      {"list", List{"x", std::int64_t{1}, true, cfg.Routes.List[0]}},
      {"map", nested},
      {"maps", std::vector<Map>{nested, Map{}}},
      {"outer", outer},
      {"inner map", std::map<std::string, Inner>{{"z", {"zz", 26}}}},
      {"AppState", models::AppState{.Internet = "Online", .Agent = "Running"}},
      {"Config", cfg},
      {"Credentials", models::Credentials{"ana", "secret"}},
      {"Peer", peer},
      {"Route", cfg.Routes.List[0]},
      {"Routes", cfg.Routes},
      {"Wireguard", cfg.Wireguard},
      {"Alerts", cfg.Alerts},
      {"[]Peer", cfg.Wireguard.Servers},
      {"[]Route", cfg.Routes.List},
      {"ACLEntry", models::ACLEntry{"dev", true, false}},
      {"ACL", models::ACL{{"a", true, true}, {"b", false, true}}},
      {"[]ACLEntry", std::vector<models::ACLEntry>{{"a", true, true}}},
      {"[]IDCheckResult", std::vector<models::IDCheckResult>{{"hub", "10.0.0.1", "alive", 12, "dir", "udp", "tls"}}},
      {"[]IDProbeResult",
       std::vector<models::IDProbeResult>{{"p", true, 3, false, 0, "(no endpoint)", "-", "probe", "1.3.4", "b", "", ""}}},
      {"[]Def", std::vector<services::Def>{{22, "ssh", "SSH"}}},
      {"map[string]PeerState", std::map<std::string, models::PeerState>{{"peer-1", state}, {"peer-2", {}}}},
      {"Alert", models::Alert{.ID = "u-1", .Event = 2, .Short = "down", .Created = common::TimePoint(1'765'000'000s)}},
      {"[]Alert", std::vector<models::Alert>{{.Short = "a"}, {.ID = "b", .RemoteName = "nas"}}},
  };
  auto out = RoundTrip(in);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  ASSERT_EQ(out->size(), in.size());
  for (const auto& [key, want] : in) {
    SCOPED_TRACE(key);
    auto it = out->find(key);
    ASSERT_NE(it, out->end());
    const Value& got = it->second;
    EXPECT_EQ(KindOf(got).value_or("?"), KindOf(want).value_or("!"));
    if (key == "nan") {
      ASSERT_NE(got.As<double>(), nullptr);
      EXPECT_TRUE(std::isnan(*got.As<double>()));
      continue;
    }
    EXPECT_TRUE(got == want);
  }
  // Typed access sees the record as its own type, and another type as absent.
  const auto* c = Get<models::Config>(*out, "Config");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Wireguard.Self->ACL[0].ID, "grp");
  EXPECT_EQ(c->Alerts.LegacyURL, "https://old");
  EXPECT_EQ(c->Wireguard.Peers[0].ConnectedHub, peer.ConnectedHub);
  EXPECT_EQ(Get<models::Peer>(*out, "Config"), nullptr);
  EXPECT_EQ(Get<std::string>(*out, "int"), nullptr);
  EXPECT_NE(Get<models::ACL>(*out, "ACL"), nullptr);
  EXPECT_EQ(Get<std::vector<models::ACLEntry>>(*out, "ACL"), nullptr);
}

TEST_F(CodecTest, KindsOutsideTheRegisteredOnesCannotBeCarried) {
  // A type nobody registered fails on the sending side...
  Map unsent{{"x", std::vector<Colour>{Colour::kRed}}};
  auto e = EncodeMap(unsent);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().Message().find("key x"), std::string::npos);
  EXPECT_FALSE(EncodeMap(Map{{"nil", Value()}}).ok());
  // ...and a kind the receiver does not know, or a payload of the wrong shape, on the receiving side.
  struct Case {
    const char* name;
    Json wire;
  } cases[] = {
      {"unknown kind", {{"a", {"NoSuchRecord", Json::object()}}}},
      {"int as text", {{"a", {"int", "5"}}}},
      {"text as int", {{"a", {"text", 5}}}},
      {"not a pair", {{"a", {"int"}}}},
      {"record field of the wrong kind", {{"a", {"Peer", {{"NodeID", 3}}}}}},
      {"list element of the wrong kind", {{"a", {"[]text", {"a", 1}}}}},
      {"int out of range", {{"a", {"test.Outer", {{"Small", 1ll << 40}}}}}},
      {"not a map", Json::array()},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeMap(c.wire).ok()) << c.name;
  }
}

// The text form the pipe uses: the tree's bytes, and the tree's values back.
TEST_F(CodecTest, TextFormGivesTheTreesBytesAndValues) {
  models::Config cfg = FilledConfig();
  cfg.Wireguard.PrivateKey = "secret-key";
  Outer outer{.Text = "a\x01\x7f\"\\\b\f\n\r\t/é", .Flag = true, .Small = -3,
              .Big = std::numeric_limits<std::uint64_t>::max(), .Real = -0.0,
              .When = common::TimePoint(-5ns), .Wait = -2ms, .Hue = Colour::kBlue,
              .ByName = {{"", {}}, {"b\xc3", {"x", 1}}}, .ByNumber = {{3, "c"}, {-4, "d"}},
              .Maybe = Inner{}, .Words = {"\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok\xc0\xaf", "\xe0\x80\x80"}};
  std::unordered_map<std::string, Inner> unordered{{"z", {"z", 1}}, {"a", {"a", 2}}, {"m", {"m", 3}}};
  Map in{
      {"config", cfg},
      {"outer", outer},
      {"reals", List{0.1, 1e300, -2.5e-300, 3.0, 1e21, 123456789.0, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}},
      {"maps", std::vector<Map>{Map{{"k\xff", "v\xff"}}, Map{}}},
      {"nested", Map{{"inner", Map{{"list", List{std::vector<std::string>{}, std::vector<std::int64_t>{-1}}}}}}},
      {"time", common::TimePoint(1'700'000'000'987'654'321ns)},
      {"int min", std::numeric_limits<std::int64_t>::min()},
      {"credentials", models::Credentials{"ana", "pw"}},
      {"peers", cfg.Wireguard.Peers},
  };
  RegisterKind<std::unordered_map<std::string, Inner>>("test.umap[Inner]");
  in.emplace("unordered", unordered);
  for (Secrets secrets : {Secrets::kCarry, Secrets::kWithhold}) {
    SCOPED_TRACE(secrets == Secrets::kCarry ? "carry" : "withhold");
    auto tree = EncodeMap(in, secrets);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    const std::string want = tree->dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string text = "prefix";
    ASSERT_TRUE(AppendMap(text, in, secrets).ok());
    ASSERT_EQ(text.substr(0, 6), "prefix");
    text.erase(0, 6);
    // Reals may be spelled otherwise (1e+300 or 1e300); the rest is the same text.
    auto wantTree = Json::parse(want);
    auto gotTree = Json::parse(text);
    EXPECT_EQ(gotTree, wantTree);
    wantTree.erase("reals");
    gotTree.erase("reals");
    EXPECT_EQ(gotTree.dump(), wantTree.dump());

    auto fromTree = DecodeMap(Json::parse(text));
    ASSERT_TRUE(fromTree.ok()) << fromTree.error().Message();
    common::JsonReader reader(text, {.maxBytes = common::kMaxPipeFrameJson});
    Map fromText;
    ASSERT_TRUE(ReadMap(reader, fromText)) << reader.error();
    EXPECT_TRUE(reader.AtEnd());
    ASSERT_EQ(fromText.size(), fromTree->size());
    for (const auto& [key, want] : *fromTree) {
      SCOPED_TRACE(key);
      if (key == "reals") {
        // NaN equals nothing: compare the texts written back.
        std::string a, b;
        ASSERT_TRUE(AppendMap(a, Map{{key, fromText[key]}}).ok());
        ASSERT_TRUE(AppendMap(b, Map{{key, want}}).ok());
        EXPECT_EQ(a, b);
        continue;
      }
      EXPECT_TRUE(fromText[key] == want);
    }
    const auto* c = Get<models::Config>(fromText, "config");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Wireguard.PrivateKey, secrets == Secrets::kCarry ? "secret-key" : "");
  }
  // A value that cannot be carried fails as EncodeMap does, and leaves the buffer as it was.
  std::string text = "x";
  auto st = AppendMap(text, Map{{"bad", std::vector<Colour>{Colour::kRed}}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), EncodeMap(Map{{"bad", std::vector<Colour>{Colour::kRed}}}).error().Message());
  EXPECT_EQ(text, "x");
}

// Whatever the tree refuses the text reader refuses too, and so do texts whose tree form depends on
// rules it leaves to the tree (a member given twice).
TEST_F(CodecTest, TextReaderRefusesWhatItCannotReadAsTheTreeWould) {
  const char* texts[] = {
      R"({"a":["NoSuchRecord",{}]})",
      R"({"a":["int","5"]})",
      R"({"a":["int",5.0]})",
      R"({"a":["text",5]})",
      R"({"a":["int"]})",
      R"({"a":["int",1,2]})",
      R"({"a":["Peer",{"NodeID":3}]})",
      R"({"a":["[]text",["a",1]]})",
      R"({"a":["test.Outer",{"Small":1099511627776}]})",
      R"({"a":["test.Outer",{"Big":-1}]})",
      R"({"a":["test.Outer",{"ByNumber":[[1]]}]})",
      R"({"a":["time",18446744073709551615]})",
      R"([])",
      R"({"a":["text","x"],"a":["text","y"]})",
      R"({"a":["Peer",{"Name":"x","Name":"y"}]})",
      R"({"a":["test.map[Inner]",{"k":{},"k":{}}]})",
      R"({"a":["text","\ud800"]})",
      "{\"a\":[\"text\",\"\xff\"]}",
      "{\"a\":[\"text\",\"\x01\"]}",
      R"({"a":["int",01]})",
      R"({"a":["real",1e400]})",
      R"({"a":["text","x"],})",
      R"({"a":["text","x"]} x)",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    common::JsonReader reader(t, {.maxBytes = 1 << 20});
    Map m;
    EXPECT_FALSE(ReadMap(reader, m) && reader.AtEnd());
  }
  // Nesting past the limit, in the text itself.
  std::string deep = R"({"a":)";
  for (int i = 0; i < 70; ++i) deep += R"(["[]any",[)";
  deep += R"(["int",1])";
  for (int i = 0; i < 70; ++i) deep += "]]";
  deep += "}";
  common::JsonReader reader(deep, {.maxBytes = 1 << 20});
  Map m;
  EXPECT_FALSE(ReadMap(reader, m));
}

TEST_F(CodecTest, RecordsReadTolerateMissingAndExtraFields) {
  Json wire = {{"a", {"Credentials", {{"Username", "ana"}, {"Later", 1}}}}};
  auto m = DecodeMap(wire);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  auto* c = Get<models::Credentials>(*m, "a");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Username, "ana");
  EXPECT_EQ(c->Password, "");
}

// A record's members in any order, spaced or escaped, read as the tree reads them: the reader
// takes the expected member by its bytes only where those bytes are there.
TEST_F(CodecTest, RecordMembersReadInAnyOrderAndSpelling) {
  const char* texts[] = {
      R"({"a":["test.Outer",{"Words":["w"],"Text":"t","Small":2,"Flag":true}]})",
      R"({"a":["test.Outer",{ "Text" : "t" , "Flag":true,"Small" :2}]})",
      R"({"a":["test.Outer",{"T\u0065xt":"t","Fla\u0067":true,"Small":2}]})",
      R"({"a":["test.Outer",{"Later":{"Text":"no"},"Text":"t","Tex":"x","Texts":"y","Small":2}]})",
      R"({"a":["Peer",{"NodeID":"n","Name":"x","ACL":[{"id":"*","device":true,"network":false}]}]})",
      R"({"a":["Peer",{"NodeID":"n","Name":"x","ACL":[]}]})",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    auto tree = DecodeMap(Json::parse(t));
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    common::JsonReader reader(t, {.maxBytes = 1 << 20});
    Map fromText;
    ASSERT_TRUE(ReadMap(reader, fromText)) << reader.error();
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_TRUE(fromText == *tree);
  }
}

models::Config LargeConfig(int peers) {
  models::Config c = FilledConfig();
  c.Wireguard.Peers.clear();
  for (int i = 0; i < peers; ++i) {
    models::Peer p;
    p.NodeID = "acct.user.host" + std::to_string(i);
    p.Name = "host" + std::to_string(i);
    p.ACL = models::ACL{{"*", true, true}};
    c.Wireguard.Peers.push_back(p);
  }
  return c;
}

std::string Text(const Map& m) {
  std::string out;
  EXPECT_TRUE(AppendMap(out, m).ok());
  return out;
}

// Read with the cache after it took `first`, and without: the same outcome and the same values.
struct CachedRead {
  bool ok = false;
  Map values;
};
CachedRead ReadWith(ReadCache* cache, const std::string& text, int maxDepth = common::kMaxJsonDepth) {
  common::JsonReader reader(text, {.maxBytes = 1 << 24, .maxDepth = maxDepth});
  CachedRead r;
  r.ok = ReadMap(reader, r.values, cache) && reader.AtEnd();
  return r;
}

// The configuration of every poll comes as the same bytes: it is read once and then given again.
// Any other bytes are read afresh, and the cache never lets through what a reader would refuse.
TEST_F(CodecTest, ReadCacheGivesTheValueOfTheSameBytesAndReadsAnyOthers) {
  const models::Config cfg = LargeConfig(200);
  models::Config changedLast = cfg;
  changedLast.Wireguard.Peers.back().Name = "renamed";
  const std::string first = Text(Map{{"config", cfg}, {"n", 1}});
  ASSERT_GT(first.size(), ReadCache::kMinBytes);
  const std::string same = Text(Map{{"config", cfg}, {"n", 2}});
  const std::string changed = Text(Map{{"config", changedLast}, {"n", 1}});
  const std::string deeper = Text(Map{{"list", List{cfg}}, {"n", 1}});
  struct Case {
    const char* name;
    std::string text;
    int maxDepth;
    bool shared;
  } cases[] = {
      {"same bytes", same, common::kMaxJsonDepth, true},
      {"differs near the end", changed, common::kMaxJsonDepth, false},
      {"same bytes, one level deeper", deeper, common::kMaxJsonDepth, false},
      {"cut short inside it", first.substr(0, first.size() / 2), common::kMaxJsonDepth, false},
      {"a byte more inside", first.substr(0, first.size() / 2) + " " + first.substr(first.size() / 2),
       common::kMaxJsonDepth, false},
      {"trailing text", first + "x", common::kMaxJsonDepth, false},
      // The same bytes nested past a tighter limit are refused, as they are without the cache.
      {"tighter limit", same, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadCache cache;
    auto primed = ReadWith(&cache, first);
    ASSERT_TRUE(primed.ok);
    const auto got = ReadWith(&cache, c.text, c.maxDepth);
    const auto want = ReadWith(nullptr, c.text, c.maxDepth);
    ASSERT_EQ(got.ok, want.ok);
    if (!want.ok) continue;
    EXPECT_TRUE(got.values == want.values);
    const Value& v = got.values.count("config") ? got.values.at("config") : got.values.at("list");
    const Boxed* box = v.Box() ? v.Box() : (*v.As<List>())[0].Box();
    EXPECT_EQ(box == primed.values.at("config").Box(), c.shared);
  }
  // A changed configuration is kept in place of the one before.
  ReadCache cache;
  ASSERT_TRUE(ReadWith(&cache, first).ok);
  auto second = ReadWith(&cache, changed);
  auto third = ReadWith(&cache, changed);
  ASSERT_TRUE(second.ok && third.ok);
  EXPECT_EQ(second.values.at("config").Box(), third.values.at("config").Box());
  EXPECT_EQ(Get<models::Config>(third.values, "config")->Wireguard.Peers.back().Name, "renamed");
  // Small values are read each time.
  const std::string small = Text(Map{{"config", FilledConfig()}});
  auto a = ReadWith(&cache, small), b = ReadWith(&cache, small);
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_NE(a.values.at("config").Box(), b.values.at("config").Box());
}

TEST_F(CodecTest, ReadCacheServesManyReadersAtOnce) {
  const models::Config cfg = LargeConfig(100);
  models::Config other = cfg;
  other.NodeID = "other";
  const std::string texts[] = {Text(Map{{"config", cfg}}), Text(Map{{"config", other}})};
  ReadCache cache;
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const int which = (t + i) % 2;
        auto r = ReadWith(&cache, texts[which]);
        const auto* c = r.ok ? Get<models::Config>(r.values, "config") : nullptr;
        if (!c || c->NodeID != (which ? "other" : cfg.NodeID)) ++wrong;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CodecTest, PlainJsonForScripts) {
  auto v = FromPlainJson(Json::parse(R"({"s":"x","i":3,"f":1.5,"b":true,"ls":["a"],"li":[1,2],
      "lm":[{"k":1}],"mixed":[1,"a"],"creds":{"$kind":"Credentials","value":{"Username":"u"}}})"));
  ASSERT_TRUE(v.ok()) << v.error().Message();
  const Map& m = *v->As<Map>();
  EXPECT_NE(Get<std::string>(m, "s"), nullptr);
  EXPECT_NE(Get<std::int64_t>(m, "i"), nullptr);
  EXPECT_NE(Get<double>(m, "f"), nullptr);
  EXPECT_NE(Get<bool>(m, "b"), nullptr);
  EXPECT_NE(Get<std::vector<std::string>>(m, "ls"), nullptr);
  EXPECT_NE(Get<std::vector<std::int64_t>>(m, "li"), nullptr);
  EXPECT_NE(Get<std::vector<Map>>(m, "lm"), nullptr);
  EXPECT_NE(Get<List>(m, "mixed"), nullptr);
  ASSERT_NE(Get<models::Credentials>(m, "creds"), nullptr);
  EXPECT_EQ(Get<models::Credentials>(m, "creds")->Username, "u");

  auto plain = ToPlainJson(*v);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ((*plain)["creds"], Json::parse(R"({"Username":"u","Password":""})"));
  EXPECT_EQ((*plain)["mixed"], Json::parse(R"([1,"a"])"));
  EXPECT_EQ((*plain)["lm"], Json::parse(R"([{"k":1}])"));
  EXPECT_FALSE(FromPlainJson(Json::parse(R"({"a":null})")).ok());
}

// Answers withhold what the field tables mark secret, at any depth, and leave everything else;
// the record given to the encoder is not changed.
TEST(SecretsTest, WithheldAtAnyDepthAndTheSourceKept) {
  RegisterTypes();
  models::Config cfg;
  cfg.Username = "ana";
  cfg.AuthToken = "tok-secret";
  cfg.Wireguard.PrivateKey = "priv-secret";
  cfg.Alerts.Webhooks = {{"https://hook", "Client", "api-secret"}};
  models::Credentials cred{"ana", "pw-secret"};
  Map reply{{"Config", cfg}, {"nested", List{Map{{"cred", cred}}}}, {"maps", std::vector<Map>{{{"c", cfg}}}}};
  auto withheld = EncodeMap(reply);
  ASSERT_TRUE(withheld.ok());
  const std::string text = withheld->dump();
  for (const char* secret : {"tok-secret", "priv-secret", "api-secret", "pw-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  for (const char* kept : {"https://hook", "\"ana\""}) EXPECT_NE(text.find(kept), std::string::npos) << kept;
  EXPECT_EQ(reply.at("Config").As<models::Config>()->AuthToken, "tok-secret");

  auto stripped = WithoutSecrets(Value(reply));
  const auto* c = Get<models::Config>(*stripped.As<Map>(), "Config");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->AuthToken, "");
  EXPECT_EQ(c->Alerts.Webhooks.at(0).APIKey, "");
  EXPECT_EQ(c->Alerts.Webhooks.at(0).URL, "https://hook");
}

// A shared record travels as a copied one does; the answer form it keeps withholds the secrets,
// and a caller's own arguments still carry them.
TEST(SharedValueTest, SameBytesAsACopyAndSecretsStillWithheld) {
  RegisterTypes();
  auto cfg = std::make_shared<const models::Config>(FilledConfig());
  const Value shared = SharedValue(cfg);
  const Value copied = *cfg;
  ASSERT_NE(shared.As<models::Config>(), nullptr);
  EXPECT_EQ(shared.As<models::Config>(), cfg.get());
  EXPECT_TRUE(shared == copied);
  auto peers = std::shared_ptr<const std::vector<models::Peer>>(cfg, &cfg->Wireguard.Peers);
  for (Secrets secrets : {Secrets::kWithhold, Secrets::kCarry, Secrets::kWithhold}) {
    SCOPED_TRACE(secrets == Secrets::kCarry ? "carry" : "withhold");
    std::string a, b;
    ASSERT_TRUE(AppendMap(a, Map{{"c", shared}, {"p", SharedValue(peers)}, {"again", shared}}, secrets).ok());
    ASSERT_TRUE(AppendMap(b, Map{{"c", copied}, {"p", cfg->Wireguard.Peers}, {"again", copied}}, secrets).ok());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, EncodeMap(Map{{"c", shared}, {"p", SharedValue(peers)}, {"again", shared}}, secrets)->dump());
    EXPECT_EQ(a.find("\"token\"") != std::string::npos, secrets == Secrets::kCarry) << a.substr(0, 300);
    EXPECT_EQ(a.find("\"priv\"") != std::string::npos, secrets == Secrets::kCarry);
  }
  EXPECT_EQ(cfg->AuthToken, "token");
}

// `levels` values, each but the innermost a value list: [kind, [[kind, [...]]]]. Built without
// recursion.
Json NestedValueLists(int levels) {
  Json j = Json::array();
  j.push_back("int");
  j.push_back(1);
  for (int i = 1; i < levels; ++i) {
    Json inner = Json::array();
    inner.push_back(std::move(j));
    Json outer = Json::array();
    outer.push_back("[]any");
    outer.push_back(std::move(inner));
    j = std::move(outer);
  }
  return j;
}

Json NestedArrays(int levels) {
  Json j = Json::array();
  for (int i = 1; i < levels; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(j));
    j = std::move(outer);
  }
  return j;
}

TEST_F(CodecTest, NestingPastTheLimitIsAnErrorNotACrash) {
  // Trees built in memory skip the frame reader's check: the walks stop on their own.
  struct Case {
    const char* name;
    int levels;
    bool ok;
  } cases[] = {{"shallow", 10, true}, {"at the limit", common::kMaxJsonDepth, true},
               {"one past", common::kMaxJsonDepth + 1, false}, {"very deep", 20000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json lists = NestedValueLists(c.levels);
    auto v = DecodeValue(lists);
    EXPECT_EQ(v.ok(), c.ok) << (v.ok() ? "" : v.error().Message());
    if (!v.ok()) {
      EXPECT_EQ(v.error().Kind(), common::ErrorKind::kInvalid);
      EXPECT_NE(v.error().Message().find("nested deeper than 64 levels"), std::string::npos);
    }
    Json wrapped = Json::object();
    wrapped["a"] = NestedValueLists(c.levels - 1);
    EXPECT_EQ(DecodeMap(wrapped).ok(), c.ok);

    // Plain JSON for scripts, and a field that holds JSON as it came.
    Json arrays = NestedArrays(c.levels);
    EXPECT_EQ(FromPlainJson(arrays).ok(), c.ok);
    Json copy;
    EXPECT_EQ(fieldcodec::Decode(arrays, copy, "field").ok(), c.ok);
  }
}

}  // namespace
}  // namespace lumarest::rpcclient
