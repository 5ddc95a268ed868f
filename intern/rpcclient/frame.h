#pragma once
// Frames on a pipe: a 4-byte big-endian length, then that many bytes of JSON text. A request is
// {"id", "method", "args"}; its answer {"id", "reply"} or {"id", "error"}.
#include <cstddef>

#include "intern/common/result.h"
#include "intern/platform/pipe.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::rpcclient {

// Larger frames are refused unread: a caller cannot make the other side allocate without bound.
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;

common::Status WriteFrame(platform::PipeConn& conn, const Json& frame);
// kClosed at a clean end of the stream before a frame begins; kInvalid for a frame that is not JSON.
common::Result<Json> ReadFrame(platform::PipeConn& conn);

}  // namespace lumarest::rpcclient
