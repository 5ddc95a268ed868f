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

}  // namespace lumarest::rpcclient
