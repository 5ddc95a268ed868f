#include "intern/rpcclient/frame.h"

#include <string>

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

}  // namespace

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

common::Result<Json> ReadFrame(platform::PipeConn& conn) {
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
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return Error("message is not JSON", ErrorKind::kInvalid);
  return j;
}

}  // namespace lumarest::rpcclient
