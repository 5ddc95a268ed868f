#include "intern/rpcclient/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "intern/models/config.h"
#include "intern/rpcclient/register-types.h"

namespace lumarest::rpcclient {
namespace {

using common::ErrorKind;

// Reads from a fixed text in small pieces; writes are collected.
class TextConn : public platform::PipeConn {
 public:
  explicit TextConn(std::string in) : in_(std::move(in)) {}
  common::Result<std::size_t> Read(void* buf, std::size_t n) override {
    std::size_t k = std::min({n, in_.size() - pos_, std::size_t{3}});
    std::copy_n(in_.data() + pos_, k, static_cast<char*>(buf));
    pos_ += k;
    return k;
  }
  common::Status Write(const void* buf, std::size_t n) override {
    out_.append(static_cast<const char*>(buf), n);
    return {};
  }
  void Close() override {}
  platform::PipeCaller Caller() const override { return {}; }
  const std::string& Written() const { return out_; }

 private:
  std::string in_, out_;
  std::size_t pos_ = 0;
};

std::string Frame(const std::string& body) {
  std::string s(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(n >> (24 - 8 * i));
  return s + body;
}

TEST(FrameTest, FramesWrittenAreReadBackWhole) {
  TextConn out("");
  Json a = {{"id", 1}, {"method", "Daemon.Version"}, {"args", Json::object()}};
  Json b = {{"id", 2}, {"error", "boom \xff"}};  // not UTF-8: replaced, not refused
  ASSERT_TRUE(WriteFrame(out, a).ok());
  ASSERT_TRUE(WriteFrame(out, b).ok());
  TextConn in(out.Written());
  auto ra = ReadFrame(in);
  auto rb = ReadFrame(in);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(*ra, a);
  EXPECT_EQ((*rb)["id"], 2);
  auto end = ReadFrame(in);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Kind(), ErrorKind::kClosed);
}

TEST(FrameTest, BrokenFramesAreErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
  } cases[] = {
      {"header cut short", std::string("\0\0", 2), ErrorKind::kClosed},
      {"body cut short", Frame("{\"id\":1}").substr(0, 8), ErrorKind::kClosed},
      {"not JSON", Frame("{\"id\":"), ErrorKind::kInvalid},
      // Refused from the header alone: nothing of that size is allocated.
      {"too large", std::string("\xff\xff\xff\xff", 4), ErrorKind::kInvalid},
  };
  for (const auto& c : cases) {
    TextConn in(c.bytes);
    auto r = ReadFrame(in);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Kind(), c.kind) << c.name;
  }
}


std::string Repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FrameTest, RefusedBodiesTellTheIdWhenItCanBeRead) {
  const std::string deep = Repeat("[", 100000) + Repeat("]", 100000);
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"id after the nesting", R"({"args":{"a":)" + deep + R"(},"id":5,"method":"M"})", 5},
      {"id before the nesting", R"({"id":7,"args":)" + deep + "}", 7},
      {"not JSON after the id", R"({"id":8,"args":[1,})", 8},
      {"not JSON before the id", R"({"args":[1,},"id":9})", std::nullopt},
      {"id is not an integer", R"({"id":"5","args":)" + deep + "}", std::nullopt},
      {"id only further down", R"({"args":{"id":5,"x":)" + deep + "}}", std::nullopt},
      {"a list, not a request", deep, std::nullopt},
      {"id too large", R"({"id":18446744073709551615,"args":)" + deep + "}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RefusedFrame> refused;
    auto r = ParseFrameBody(c.body, &refused);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalid);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->id, c.id);
    // Read from a stream the same way, and the stream stays in step.
    TextConn in(Frame(c.body) + Frame(R"({"id":1})"));
    std::optional<RefusedFrame> again;
    EXPECT_FALSE(ReadFrame(in, &again).ok());
    EXPECT_EQ(again.has_value() ? again->id : std::nullopt, c.id);
    auto next = ReadFrame(in);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ((*next)["id"], 1);
  }
  std::optional<RefusedFrame> none;
  EXPECT_TRUE(ParseFrameBody(R"({"id":1,"args":{}})", &none).ok());
  EXPECT_FALSE(none.has_value());
}

// A request of more values than any real one holds is refused before it is decoded, with its id
// so that it can be answered; the largest real requests stay far below the cap.
TEST(FrameTest, RequestsOfTooManyValuesAreRefusedAndTheLargestRealOnesFit) {
  RegisterTypes();
  auto body = [](const Map& args) {
    TextConn conn("");
    EXPECT_TRUE(WriteRequest(conn, 3, "Daemon.Set", args, Secrets::kCarry).ok());
    return conn.Written().substr(4);
  };
  models::ACL acl;
  for (int i = 0; i < 1024; ++i) acl.push_back({"node-" + std::to_string(i) + ".account-0123456789", i % 2 == 0, true});
  auto plainACL = FromPlainJson(*ToPlainJson(Value(acl)));
  ASSERT_TRUE(plainACL.ok());
  models::Alerts alerts{.Enabled = true};
  for (int i = 0; i < 32; ++i)
    alerts.Webhooks.push_back(
        {"https://hooks.example/" + std::to_string(i), "server,relay", "key-" + std::to_string(i)});
  struct Fits {
    const char* name;
    Map args;
  } fits[] = {
      {"1024 access entries", {{"ACL", acl}}},
      {"1024 access entries in the generic form", {{"ACL", *plainACL}}},
      {"32 webhooks", {{"Alerts", alerts}}},
  };
  for (const auto& c : fits) {
    SCOPED_TRACE(c.name);
    const std::string text = body(c.args);
    EXPECT_TRUE(common::CheckJsonBounds(text, {.maxBytes = kMaxRequestBytes, .maxValues = kMaxRequestValues / 4}).ok());
    auto req = DecodeRequest(text);
    ASSERT_TRUE(req.ok()) << req.error().Message();
    EXPECT_EQ(req->id, 3);
  }

  auto values = [](std::size_t n, const std::string& one) {
    std::string out = one;
    for (std::size_t i = 1; i < n; ++i) out += "," + one;
    return out;
  };
  // Each ["int",0] is three values; the envelope, its id and method, the arguments, the pair, its
  // kind and its list seven.
  const std::size_t atCap = (kMaxRequestValues - 7) / 3;
  static_assert((kMaxRequestValues - 7) % 3 == 0);
  const std::string ints = R"({"args":{"p":["[]any",[)", tail = R"(]]},"id":4,"method":"M"})";
  const std::string fitting = ints + values(atCap, R"(["int",0])") + tail;
  auto fit = DecodeRequest(fitting);
  ASSERT_TRUE(fit.ok()) << fit.error().Message();
  ASSERT_TRUE(fit->args.has_value());
  EXPECT_EQ(fit->args->at("p").As<List>()->size(), atCap);
  struct Refused {
    const char* name;
    std::string body;
    std::optional<std::int64_t> id;
  } refused[] = {
      {"one value past the cap", ints + values(atCap, R"(["int",0])") + R"(,[])" + tail, 4},
      {"a 1 MiB list of small values", ints + values(100000, R"(["int",0])") + tail, 4},
      {"left to the tree reader", R"({"id":5,"args":{"p":["NoSuchKind",[)" + values(70000, "[]") + "]]}}", 5},
      {"in a member the server skips", R"({"id":6,"x":[)" + values(70000, "0") + R"(],"args":{}})", 6},
      {"no id", R"({"args":[)" + values(70000, "0") + "]}", std::nullopt},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), kMaxRequestBytes);
    std::optional<RefusedFrame> why;
    auto r = DecodeRequest(c.body, &why);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Kind(), ErrorKind::kInvalid);
    EXPECT_EQ(r.error().Message(),
              "message refused: JSON text holds more than " + std::to_string(kMaxRequestValues) + " values");
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->id, c.id);
  }
  // Answers are not requests: their cap is their size alone.
  EXPECT_TRUE(ParseFrameBody(R"({"id":1,"reply":{"p":["[]int",[)" + values(100000, "0") + "]]}}").ok());
}

// The calls' own frames: the bytes of the tree's frames, read back into values.
// The bytes on the wire, pinned: the desktop program and older agents read exactly these.
TEST(FrameTest, ARequestAndItsAnswerKeepTheirBytes) {
  RegisterTypes();
  TextConn out("");
  ASSERT_TRUE(WriteRequest(out, 3, "Daemon.SetACL", Map{{"Peer", "host\"0"}}, Secrets::kCarry).ok());
  Map reply{{"ACL", models::ACL{{"*", true, false}}},
            {"Count", std::int64_t{-2}},
            {"Names", std::vector<std::string>{"a", "b"}},
            {"Ok", true}};
  ASSERT_TRUE(WriteAnswer(out, 3, "Daemon.SetACL", common::Result<Map>(reply)).ok());
  ASSERT_TRUE(WriteAnswer(out, 4, "Daemon.SetACL", common::Result<Map>(common::Error("no such peer"))).ok());
  const std::string request = R"({"args":{"Peer":["text","host\"0"]},"id":3,"method":"Daemon.SetACL"})";
  const std::string answer =
      R"({"id":3,"reply":{"ACL":["ACL",[{"device":true,"id":"*","network":false}]],"Count":["int",-2],)"
      R"("Names":["[]text",["a","b"]],"Ok":["bool",true]}})";
  const std::string error = R"({"error":"no such peer","id":4})";
  EXPECT_EQ(out.Written(), Frame(request) + Frame(answer) + Frame(error));
}

TEST(FrameTest, CallFramesAreTheTreeFramesReadWithoutATree) {
  TextConn out("");
  Map args{{"Name", "x\xff"}, {"N", std::int64_t{7}}};
  ASSERT_TRUE(WriteRequest(out, 9, "Daemon.Set", args, Secrets::kCarry).ok());
  ASSERT_TRUE(WriteAnswer(out, 9, "Daemon.Set", common::Result<Map>(Map{{"ok", true}})).ok());
  ASSERT_TRUE(WriteAnswer(out, 10, "Daemon.Set", common::Result<Map>(common::Error("boom \xff"))).ok());
  ASSERT_TRUE(WriteAnswer(out, 11, "Daemon.Bad", common::Result<Map>(Map{{"nil", Value()}})).ok());
  TextConn tree("");
  ASSERT_TRUE(WriteFrame(tree, {{"id", 9}, {"method", "Daemon.Set"}, {"args", *EncodeMap(args, Secrets::kCarry)}}).ok());
  ASSERT_TRUE(WriteFrame(tree, {{"id", 9}, {"reply", *EncodeMap(Map{{"ok", true}})}}).ok());
  ASSERT_TRUE(WriteFrame(tree, {{"id", 10}, {"error", "boom \xff"}}).ok());
  const std::string written = out.Written();
  ASSERT_EQ(written.substr(0, tree.Written().size()), tree.Written());

  TextConn in(written);
  auto req = DecodeRequest(*ReadFrameText(in));
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->id, 9);
  EXPECT_EQ(req->method, "Daemon.Set");
  ASSERT_TRUE(req->args.has_value());
  EXPECT_EQ(*Get<std::string>(*req->args, "Name"), "x\xef\xbf\xbd");
  auto reply = DecodeAnswer(*ReadFrameText(in), 9);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(*Get<bool>(*reply, "ok"), true);
  auto failed = DecodeAnswer(*ReadFrameText(in), 10);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "boom \xef\xbf\xbd");
  auto unencodable = DecodeAnswer(*ReadFrameText(in), 11);
  ASSERT_FALSE(unencodable.ok());
  EXPECT_EQ(unencodable.error().Message().rfind("cannot encode reply of Daemon.Bad: key nil", 0), 0u)
      << unencodable.error().Message();
  EXPECT_TRUE(ReadFrameText(in).error().Is(ErrorKind::kClosed));
}

// What the reader leaves to the tree is answered as the tree answers it.
TEST(FrameTest, CallFramesTheReaderLeavesToTheTreeAreAnsweredAsBefore) {
  struct RequestCase {
    const char* body;
    bool ok;
    bool refused;
    std::int64_t id;
    bool treeArgs;
  } requests[] = {
      {R"({"id":3,"method":"M","args":null})", true, false, 3, false},
      {R"({"id":3,"method":"M"})", true, false, 3, false},
      {R"({"id":3,"method":7,"args":{}})", true, false, 3, true},
      {R"({"id":3,"args":{"a":["NoSuchKind",1]}})", true, false, 3, true},
      {R"({"id":3,"id":4,"args":{}})", true, false, 4, true},
      {R"({"id":"3","args":{}})", false, false, 0, false},
      {R"({"id":3,"args":{})", false, true, 3, false},
      {R"([1,2])", false, false, 0, false},
  };
  for (const auto& c : requests) {
    SCOPED_TRACE(c.body);
    std::optional<RefusedFrame> refused;
    auto r = DecodeRequest(c.body, &refused);
    ASSERT_EQ(r.ok(), c.ok);
    if (r.ok()) {
      EXPECT_EQ(r->id, c.id);
      EXPECT_EQ(r->args.has_value(), !c.treeArgs);
    } else {
      EXPECT_EQ(refused.has_value() && refused->id == c.id, c.refused);
    }
  }
  struct AnswerCase {
    const char* body;
    const char* error;  // empty for a reply
  } answers[] = {
      {R"({"id":1.0,"reply":{}})", ""},
      {R"({"id":2,"reply":{}})", "answer does not match the request"},
      {R"({"id":1,"error":5})", "malformed error answer"},
      {R"({"id":1})", "answer holds neither a reply nor an error"},
      {R"({"id":1,"reply":{},"error":"first the error"})", "first the error"},
      {R"({"id":1,"reply":{"a":["int","x"]}})", "key a: cannot decode int: want integer, got string"},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.body);
    auto r = DecodeAnswer(c.body, 1);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// Answers read with a cache: a value whose bytes come again is the one read before, and the
// envelope is checked as ever around it.
TEST(FrameTest, AnswersReadWithACacheShareRepeatedValuesOnly) {
  RegisterTypes();
  models::Config cfg;
  cfg.NodeID = "node-1";
  std::string reply;
  ASSERT_TRUE(AppendMap(reply, Map{{"Config", cfg}}).ok());
  auto body = [&](int id) { return "{\"id\":" + std::to_string(id) + ",\"reply\":" + reply + "}"; };
  ReadCache cache(1);
  auto a = DecodeAnswer(body(1), 1, &cache);
  auto b = DecodeAnswer(body(1), 1, &cache);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->at("Config").Box(), b->at("Config").Box());
  EXPECT_EQ(Get<models::Config>(*b, "Config")->NodeID, "node-1");
  auto wrongId = DecodeAnswer(body(2), 1, &cache);
  ASSERT_FALSE(wrongId.ok());
  EXPECT_EQ(wrongId.error().Message(), "answer does not match the request");
  auto cut = DecodeAnswer(body(1).substr(0, body(1).size() - 1), 1, &cache);
  EXPECT_FALSE(cut.ok());
  cfg.NodeID = "node-2";
  reply.clear();
  ASSERT_TRUE(AppendMap(reply, Map{{"Config", cfg}}).ok());
  auto c = DecodeAnswer(body(1), 1, &cache);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(Get<models::Config>(*c, "Config")->NodeID, "node-2");
}

}  // namespace
}  // namespace lumarest::rpcclient
