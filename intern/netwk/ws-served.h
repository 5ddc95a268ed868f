#pragma once
// Private to the WebSocket servers (ws-server-linux.cpp, ws-socket.cpp): the bookkeeping of one
// accepted connection, and the connection as a handler holds it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "intern/netwk/ws.h"

namespace lumarest::netwk::wsserved {

// One accepted connection as the server sees it, from accept to the handler's end. Shutdown
// calls Abort, which ends whatever stage the connection is in.
struct Slot {
  std::string source;  // the sender's address, without the port (set at accept)
  std::atomic<bool> upgraded{false};  // past the upgrade: no longer counted against its sender
  std::mutex mu;
  bool aborted = false;
  std::function<void()> abort;  // set and cleared by the connection's task, under mu

  void Abort() {
    std::lock_guard lock(mu);
    aborted = true;
    if (abort) abort();
  }
  // False when Shutdown came first.
  bool SetAbort(std::function<void()> fn) {
    std::lock_guard lock(mu);
    abort = std::move(fn);
    return !aborted;
  }
};

// Whether a connection from source may be taken beside the slots held: the whole bound, and the
// bound per sender (0: none) on connections not yet upgraded, so that many tunnels from behind one
// address still fit. Checked before any byte is read or a TLS handshake begins.
template <typename Slots>
bool RoomFor(const Slots& slots, const std::string& source, const WsServerOptions& options) {
  if (slots.size() >= options.maxConnections) return false;
  if (options.maxConnectionsPerSource == 0) return true;
  std::size_t mine = 0;
  for (const auto& s : slots) mine += s->source == source && !s->upgraded.load() ? 1 : 0;
  return mine < options.maxConnectionsPerSource;
}

// What the handler holds: the connection, unregistered from its slot before it goes. abort ends
// the inner connection without waiting (Shutdown calls it from its own thread).
template <typename Inner>
class ServedConnection : public WsConnection {
 public:
  ServedConnection(std::unique_ptr<Inner> inner, std::shared_ptr<Slot> slot, void (*abort)(Inner&))
      : inner_(std::move(inner)), slot_(std::move(slot)) {
    auto* conn = inner_.get();
    if (!slot_->SetAbort([conn, abort] { abort(*conn); })) abort(*inner_);
  }
  ~ServedConnection() override { slot_->SetAbort(nullptr); }

  common::Result<WsMessage> Read() override { return inner_->Read(); }
  common::Result<std::size_t> ReadBatch(std::vector<WsMessage>& out) override { return inner_->ReadBatch(out); }
  common::Status WriteText(std::string_view d) override { return inner_->WriteText(d); }
  common::Status WriteBinary(std::string_view d) override { return inner_->WriteBinary(d); }
  common::Status WriteBinaryBatch(std::span<const std::string> m) override { return inner_->WriteBinaryBatch(m); }
  common::Status Ping(std::string_view p) override { return inner_->Ping(p); }
  void Close(int code, std::string_view reason) override { inner_->Close(code, reason); }
  int CloseCode() const override { return inner_->CloseCode(); }
  std::string CloseReason() const override { return inner_->CloseReason(); }
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  std::unique_ptr<Inner> inner_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace lumarest::netwk::wsserved
