#pragma once
// WebSocket over plain sockets and the frame code of ws-frame: the Windows client and server,
// built and tested on Linux as well. A TLS layer plugs in as another Stream.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "intern/netwk/ws.h"

namespace lumarest::netwk::wssock {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// A connected byte stream whose blocked calls Abort ends from any thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // Bytes read, 0 at the end of the stream. kTimeout past the deadline, kClosed after Abort
  // or a reset.
  virtual common::Result<std::size_t> Read(char* buffer, std::size_t size, Deadline deadline) = 0;
  virtual common::Status Write(std::string_view data, Deadline deadline) = 0;
  // Ends our direction (the peer reads the end) and keeps reading open.
  virtual void ShutdownSend() = 0;
  virtual void Abort() = 0;
};

// kRefused when nobody listens, kTimeout past the deadline.
common::Result<std::unique_ptr<Stream>> ConnectTcp(const std::string& ipPort, Deadline deadline);

// Wraps a connected stream in TLS for the host name (a client's), checking the certificate.
using TlsClientWrap =
    std::function<common::Result<std::unique_ptr<Stream>>(std::unique_ptr<Stream> tcp, const std::string& host, Deadline)>;

// An upgraded connection; leftover is what was read past the upgrade's head.
std::unique_ptr<WsConnection> NewStreamConnection(std::unique_ptr<Stream> stream, bool client, std::size_t readLimit,
                                                  WsControlCallback onControl, std::string remote,
                                                  std::string leftover = {});

// DialWebSocket over these streams; wss needs a wrap (kInvalid without one).
common::Result<std::unique_ptr<WsConnection>> Dial(const WsDialOptions& options, const TlsClientWrap& tls);

// A server's TLS layer: it owns the accepted stream from the start, so that an Abort during
// the handshake reaches the socket, and handshakes when asked.
class ServerTlsStream : public Stream {
 public:
  virtual common::Status Handshake(Deadline deadline) = 0;
};
using TlsServerWrap = std::function<std::unique_ptr<ServerTlsStream>(std::unique_ptr<Stream> tcp)>;

// StartWsServer over these streams, plain only (kInvalid when a certificate is asked for).
common::Result<std::unique_ptr<WsServer>> Serve(const WsServerOptions& options, WsHandler handler);
// The same with TLS through the wrap when a certificate is asked for; the handshake shares the
// header time.
common::Result<std::unique_ptr<WsServer>> ServeTls(const WsServerOptions& options, WsHandler handler, TlsServerWrap tls);

}  // namespace lumarest::netwk::wssock
