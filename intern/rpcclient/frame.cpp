#include "intern/rpcclient/frame.h"

#include <limits>
#include <string>
#include <vector>

namespace lumarest::rpcclient {

using common::Error;
using common::ErrorKind;

namespace {

// Reads exactly n bytes; got tells how many arrived before a failure or the end of the stream.
common::Status ReadFull(platform::PipeConn& conn, char* buf, std::size_t n, std::size_t& got) {
  got = 0;
  while (got < n) {
    auto r = conn.Read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return Error("unexpected end of stream", ErrorKind::kClosed);
    got += *r;
  }
  return {};
}

// Finds the top-level "id" of a request without building a tree: the parser walks any depth with
// a flat stack, and this handler keeps nothing but the level it is on.
class EnvelopeScan final : public nlohmann::json_sax<Json> {
 public:
  std::optional<std::int64_t> id;

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override { return Scalar(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return Scalar();
    return Scalar(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t& k) override {
    idNext_ = depth_ == 1 && k == "id";
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool Scalar(std::optional<std::int64_t> v = std::nullopt) {
    if (idNext_ && depth_ == 1) id = v;
    idNext_ = false;
    return true;
  }
  bool Open() {
    Scalar();
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  bool idNext_ = false;
};

}  // namespace

common::Result<Json> ParseFrameBody(std::string_view body, std::optional<RefusedFrame>* refused) {
  auto j = common::ParseJson(body, {.maxBytes = kMaxFrameBytes});
  if (j) return std::move(*j);
  if (refused) {
    EnvelopeScan scan;
    (void)Json::sax_parse(body.begin(), body.end(), &scan);
    *refused = RefusedFrame{scan.id};
  }
  return Error("message refused: " + j.error().Message(), ErrorKind::kInvalid);
}

common::Status WriteFrame(platform::PipeConn& conn, const Json& frame) {
  // Texts that are not UTF-8 cannot be JSON; they are sent with replacement characters.
  std::string body = frame.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (body.size() > kMaxFrameBytes) return Error("message too large", ErrorKind::kInvalid);
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  out += body;
  return conn.Write(out.data(), out.size());
}

common::Result<Json> ReadFrame(platform::PipeConn& conn, std::optional<RefusedFrame>* refused) {
  unsigned char head[4];
  std::size_t got = 0;
  if (auto st = ReadFull(conn, reinterpret_cast<char*>(head), 4, got); !st.ok()) {
    if (got == 0 && st.error().Is(ErrorKind::kClosed)) return Error("end of stream", ErrorKind::kClosed);
    return st.error();
  }
  std::uint32_t n = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) |
                    std::uint32_t{head[3]};
  if (n > kMaxFrameBytes) return Error("message too large", ErrorKind::kInvalid);
  std::string body(n, '\0');
  if (auto st = ReadFull(conn, body.data(), n, got); !st.ok()) return st.error();
  return ParseFrameBody(body, refused);
}

}  // namespace lumarest::rpcclient
