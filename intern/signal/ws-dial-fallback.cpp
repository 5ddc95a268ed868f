// Stands in for the WebSocket dial until the netwk implementation is part of the build; drop
// this file when it is.
#include "intern/netwk/ws.h"

namespace lumarest::netwk {

common::Result<std::unique_ptr<WsConnection>> DialWebSocket(const WsDialOptions&) {
  return common::Error("websocket client not built");
}

}  // namespace lumarest::netwk
