#include "intern/rpcclient/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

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

}  // namespace
}  // namespace lumarest::rpcclient
