// Windows: the WebSocket client and server over Winsock and the shared frame code. The
// system's HTTP stack hides ping and pong frames, which the callers' keep-alive needs.
#include "intern/netwk/ws-schannel-windows.h"
#include "intern/netwk/ws-socket.h"
#include "intern/netwk/ws.h"

namespace lumarest::netwk {

common::Result<std::unique_ptr<WsConnection>> DialWebSocket(const WsDialOptions& options) {
  return wssock::Dial(options, wssock::SchannelClient);
}

common::Result<std::unique_ptr<WsServer>> StartWsServer(const WsServerOptions& options, WsHandler handler) {
  if (!options.certificate) return wssock::Serve(options, std::move(handler));
  return wssock::ServeTls(options, std::move(handler), wssock::SchannelServer(options.certificate));
}

}  // namespace lumarest::netwk
