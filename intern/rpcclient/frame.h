#pragma once
// Frames on a pipe: a 4-byte big-endian length, then that many bytes of JSON text. A request is
// {"id", "method", "args"}; its answer {"id", "reply"} or {"id", "error"}.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "intern/common/bounded-json.h"
#include "intern/common/result.h"
#include "intern/platform/pipe.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::rpcclient {

// Larger frames are refused unread: a caller cannot make the other side allocate without bound.
inline constexpr std::size_t kMaxFrameBytes = common::kMaxPipeFrameJson;

// Requests are small (the largest, an access list of 1024 entries, is well under this): a server
// refuses a longer request frame unread. Answers keep kMaxFrameBytes.
inline constexpr std::size_t kMaxRequestBytes = 1u << 20;
// And they hold few values (the largest, that list in its generic form, about 10,250): a request
// of more is refused like one nested too deep, before any of it is decoded, since 1 MiB of small
// values decodes into tens of MiB.
inline constexpr std::size_t kMaxRequestValues = 1u << 16;

// A frame read whole whose body was refused (nested too deep, not JSON). The stream is still in
// step, so a server can answer the request with the error when its id could be read.
struct RefusedFrame {
  std::optional<std::int64_t> id;
};

common::Status WriteFrame(platform::PipeConn& conn, const Json& frame);
// kClosed at a clean end of the stream before a frame begins; kInvalid for a frame that is not JSON
// or is nested deeper than common::kMaxJsonDepth (then *refused, when given, tells its id).
common::Result<Json> ReadFrame(platform::PipeConn& conn, std::optional<RefusedFrame>* refused = nullptr);

// The body of one frame, as ReadFrame reads it after the length.
common::Result<Json> ParseFrameBody(std::string_view body, std::optional<RefusedFrame>* refused = nullptr);

// The calls' own frames, written from values into one buffer (length in front) and sent with one
// write, and read back into values without a tree; the bytes are those of WriteFrame.
common::Status WriteRequest(platform::PipeConn& conn, std::int64_t id, const std::string& method, const Map& args,
                            Secrets secrets);
// An answer: the reply, or the error's text. A reply that cannot be encoded is answered with
// "cannot encode reply of <method>: ...".
common::Status WriteAnswer(platform::PipeConn& conn, std::int64_t id, const std::string& method,
                           const common::Result<Map>& reply);
// A frame in two steps, so that a server can decide on the length before it reads (or makes
// room for) the body: the length (kInvalid "message too large" past limit, kClosed at a clean end
// before a frame begins), then exactly that many bytes.
common::Result<std::size_t> ReadFrameLength(platform::PipeConn& conn, std::size_t limit = kMaxFrameBytes);
common::Status ReadFrameBody(platform::PipeConn& conn, std::size_t n, std::string& body);
// One frame's body, unparsed: the errors of ReadFrame before the body is parsed.
common::Result<std::string> ReadFrameText(platform::PipeConn& conn);
common::Status ReadFrameText(platform::PipeConn& conn, std::string& body);

// A request as the server reads it. args holds the decoded arguments, or, when they could only
// be read as a tree, argsTree holds them for the method table to decode.
struct Request {
  std::int64_t id = 0;
  std::string method;
  std::optional<Map> args;
  Json argsTree;
};
// kInvalid with *refused set for a body that is not JSON (as ParseFrameBody) or holds more than
// kMaxRequestValues values; kInvalid without it for a request without an integer id.
common::Result<Request> DecodeRequest(std::string_view body, std::optional<RefusedFrame>* refused = nullptr);
// The reply of the answer to request id, or the error it carries; with a cache, large values whose
// bytes it holds are taken from it (see ReadCache).
common::Result<Map> DecodeAnswer(std::string_view body, std::int64_t id, ReadCache* cache = nullptr);
// ReadFrameText and DecodeAnswer.
common::Result<Map> ReadAnswer(platform::PipeConn& conn, std::int64_t id, ReadCache* cache = nullptr);

}  // namespace lumarest::rpcclient
