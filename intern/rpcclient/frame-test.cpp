#include "intern/rpcclient/frame.h"

#include <gtest/gtest.h>

#include <algorithm>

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

}  // namespace
}  // namespace lumarest::rpcclient
