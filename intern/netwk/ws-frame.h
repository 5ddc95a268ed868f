#pragma once
// WebSocket wire rules without any I/O: the upgrade heads, the accept key and the frames. Both
// platforms' connections and the fuzz targets go through these.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "intern/common/result.h"
#include "intern/netwk/http-client.h"
#include "intern/netwk/ws.h"

namespace lumarest::netwk {

// A ws:// or wss:// URL split as SplitUrl does (scheme "ws" or "wss", ports 80 and 443 by
// default); kInvalid for anything else or an empty host.
common::Result<UrlParts> SplitWsUrl(std::string_view url);
// The Host field for those parts: the port only when it is not the scheme's default.
std::string WsHostField(const UrlParts& parts);

// The server's answer to a client key: base64(SHA-1(key + the fixed GUID)).
std::string WsAcceptKey(std::string_view clientKey);
// A fresh client key: 16 random bytes, base64.
std::string NewWsKey();
std::string Base64Encode(std::string_view bytes);
std::string Sha1(std::string_view bytes);  // 20 raw bytes
bool IsValidUtf8(std::string_view text);

// A request or status line and its header fields, as read off the wire.
struct HttpHead {
  std::string method;  // requests
  std::string target;
  int status = 0;      // responses
  Headers headers;

  // The first field of that name, ignoring letter case; empty when missing.
  std::string Header(std::string_view name) const;
  // True when a comma-separated field of that name holds the token, ignoring letter case.
  bool HasToken(std::string_view name, std::string_view token) const;
  bool Has(std::string_view name) const;
};

// Where the head at the start of bytes ends (just past the empty line), 0 while it is incomplete.
// kInvalid "request header too large" once maxBytes pass without an end.
common::Result<std::size_t> FindHeadEnd(std::string_view bytes, std::size_t maxBytes);
// kInvalid on a malformed head (bad line, bare LF, a field without a colon, folded lines).
common::Result<HttpHead> ParseRequestHead(std::string_view head);
common::Result<HttpHead> ParseResponseHead(std::string_view head);

// A server's verdict on an upgrade request: the client's key, or the status to answer with
// (400 malformed, 426 another version) and why.
struct WsUpgradeRefusal {
  int status = 400;
  std::string reason;
};
struct WsUpgradeVerdict {
  std::string key;
  std::optional<WsUpgradeRefusal> refusal;
};
WsUpgradeVerdict CheckWsUpgradeRequest(const HttpHead& request);

// A server's checks before an upgrade, in order: the exact path (404), the upgrade itself
// (400, 426), the origin (403), then admission. Fills request (and key) as it goes; nullopt
// when the upgrade may proceed, else the status and body to refuse with.
std::optional<std::pair<int, std::string>> DecideWsUpgrade(const WsServerOptions& options, const HttpHead& head,
                                                           WsServerRequest& request, std::string& key);

// A client's check of the answer to its upgrade. kDenied for 401/403, kOther "unexpected status
// %d" for any other non-101, kOther for a wrong accept key or an extension or subprotocol that
// was not asked for.
common::Status CheckWsUpgradeResponse(const HttpHead& response, std::string_view key);

// The client's upgrade request (no Origin, no extensions, no subprotocol).
std::string WsUpgradeRequestText(std::string_view hostField, std::string_view target, std::string_view key,
                                 const Headers& extra);
// The server's 101 for a checked key.
std::string WsUpgradeResponseText(std::string_view key);
// A short refusal: status line, a text body, connection closed.
std::string HttpRefusalText(int status, std::string_view body);

enum WsOpcode : std::uint8_t {
  kWsOpContinuation = 0,
  kWsOpText = 1,
  kWsOpBinary = 2,
  kWsOpClose = 8,
  kWsOpPing = 9,
  kWsOpPong = 10,
};

inline constexpr int kWsCloseProtocol = 1002;
inline constexpr int kWsCloseBadData = 1007;

struct WsFrameHeader {
  bool fin = true;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t length = 0;
  std::size_t headerSize = 0;
};

// A failed frame or message: the close code to end the connection with and why.
struct WsWireError {
  int closeCode = kWsCloseProtocol;
  std::string what;
};

// Decodes the frame header at the start of bytes: nullopt while incomplete. Masking must match
// the role (frames to a server are masked, frames to a client are not); no reserved bits, known
// opcodes, control frames final and at most 125 bytes, lengths in their shortest form, and a
// data frame's length at most maxPayload (else 1009).
struct WsHeaderDecode {
  std::optional<WsFrameHeader> header;
  std::optional<WsWireError> error;
};
WsHeaderDecode DecodeWsFrameHeader(std::string_view bytes, bool expectMasked, std::uint64_t maxPayload);

// XORs data with the key, starting at the key's byte offset % 4.
void ApplyWsMask(char* data, std::size_t size, const std::array<std::uint8_t, 4>& mask, std::size_t offset = 0);

// One final frame; masked with the key when it is given.
std::string EncodeWsFrame(std::uint8_t opcode, std::string_view payload,
                          const std::optional<std::array<std::uint8_t, 4>>& mask);
// A close frame's payload: code and reason, the reason cut to fit 125 bytes on a character
// boundary. kWsCloseNone gives an empty payload.
std::string WsClosePayload(int code, std::string_view reason);
// A code a peer may send on the wire.
bool IsValidWsCloseCode(int code);

// What a connection takes from the bytes it reads: whole messages, control frames and the
// peer's close, with fragments joined and every limit applied before a byte is kept.
class WsReceiver {
 public:
  struct Event {
    enum Kind { kMessage, kPing, kPong, kClose } kind = kMessage;
    WsMessage message;    // kMessage
    std::string payload;  // kPing, kPong
    int closeCode = kWsCloseNone;
    std::string closeReason;
  };

  WsReceiver(bool expectMasked, std::size_t readLimit) : expectMasked_(expectMasked), limit_(readLimit) {}

  // Appends read bytes; call Next until it gives nothing before feeding more.
  void Feed(std::string_view bytes) { buffer_.append(bytes.data(), bytes.size()); }
  // The next event, nullopt while more bytes are needed; after an error every call repeats it.
  struct Step {
    std::optional<Event> event;
    std::optional<WsWireError> error;
  };
  Step Next();
  std::size_t Buffered() const { return buffer_.size() - pos_; }
  // A message's first fragment is in and its last is not.
  bool InMessage() const { return inMessage_; }

 private:
  bool expectMasked_;
  std::size_t limit_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool inMessage_ = false;
  WsMessageType messageType_ = WsMessageType::kText;
  std::string message_;
  std::optional<WsWireError> failed_;
};

}  // namespace lumarest::netwk
