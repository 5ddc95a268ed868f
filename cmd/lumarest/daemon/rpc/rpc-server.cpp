#include "cmd/lumarest/daemon/rpc/rpc-server.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "cmd/lumarest/daemon/rpc/rpc-events.h"
#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"

namespace lumarest::daemonrpc {

using common::Error;
using common::ErrorKind;
using rpcclient::Json;

void MethodTable::Register(const std::string& name, Handler handler, Access access) {
  std::unique_lock lock(mu_);
  methods_[name] = Entry{std::move(handler), access};
}

std::optional<MethodTable::Entry> MethodTable::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = methods_.find(name);
  if (it == methods_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<MethodTable> DaemonMethods() {
  static auto* table = new std::shared_ptr<MethodTable>(std::make_shared<MethodTable>());
  return *table;
}

// Counts the connections being served, for WaitIdle.
struct RpcServer::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int connections = 0;
};

namespace {

// One connection's answers: written whole, one at a time; the connection closes once the
// stream has ended and every running call has answered.
struct Connection {
  std::shared_ptr<platform::PipeConn> conn;
  std::mutex writeMu;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

common::Result<Json> Dispatch(const MethodTable& methods, const std::string& method, const Json& args,
                              const platform::PipeCaller& caller) {
  auto entry = methods.Find(method);
  if (!entry) return Error("unknown method " + method);
  if (entry->access == Access::kElevated && !caller.elevated) {
    logging::Warnf("daemon", "refused {} from a caller that is not elevated (user {})", method,
                   caller.user.empty() ? "unknown" : caller.user);
    return Error(kNeedsElevation, ErrorKind::kDenied);
  }
  auto decoded = rpcclient::DecodeMap(args.is_null() ? Json::object() : args);
  if (!decoded) return decoded.error().Wrap("cannot decode arguments of " + method);
  auto reply = entry->handler(*decoded, caller);
  if (!reply) return reply.error();
  auto encoded = rpcclient::EncodeMap(*reply);
  if (!encoded) return encoded.error().Wrap("cannot encode reply of " + method);
  return std::move(*encoded);
}

void ServeConnection(std::shared_ptr<platform::PipeConn> conn, std::shared_ptr<const MethodTable> methods) {
  auto c = std::make_shared<Connection>();
  c->conn = conn;
  for (;;) {
    std::optional<rpcclient::RefusedFrame> refused;
    auto frame = rpcclient::ReadFrame(*conn, &refused);
    if (!frame && refused && refused->id) {
      // Read whole but refused: answered, and the connection goes on.
      std::lock_guard lock(c->writeMu);
      if (rpcclient::WriteFrame(*conn, {{"id", *refused->id}, {"error", frame.error().Message()}}).ok()) continue;
    }
    if (!frame) {
      if (!frame.error().Is(ErrorKind::kClosed)) logging::Debugf("daemon", "RPC connection: {}", frame.error().Message());
      break;
    }
    const Json& f = *frame;
    // Without an id no answer can be matched: the stream is not ours to serve.
    if (!f.is_object() || !f.contains("id") || !f["id"].is_number_integer()) {
      logging::Debugf("daemon", "RPC connection: malformed request");
      break;
    }
    std::int64_t id = f["id"].get<std::int64_t>();
    std::string method = f.contains("method") && f["method"].is_string() ? f["method"].get<std::string>() : "";
    Json args = f.contains("args") ? f["args"] : Json();
    {
      std::lock_guard lock(c->mu);
      ++c->running;
    }
    platform::PipeCaller caller = conn->Caller();
    common::StartDetached("RPC " + method, [c, methods, id, method, args = std::move(args), caller] {
      std::optional<common::Result<Json>> result;
      if (!common::RunGuarded("RPC " + method, [&] { result = Dispatch(*methods, method, args, caller); }))
        result = Error("internal error in " + method);
      Json answer = {{"id", id}};
      if (result->ok()) {
        answer["reply"] = std::move(result->value());
      } else {
        answer["error"] = result->error().Message();
      }
      {
        std::lock_guard lock(c->writeMu);
        if (auto st = rpcclient::WriteFrame(*c->conn, answer); !st.ok())
          logging::Debugf("daemon", "RPC answer to {} not delivered: {}", method, st.Message());
      }
      std::lock_guard lock(c->mu);
      --c->running;
      c->cv.notify_all();
    });
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->running == 0; });
  conn->Close();
}

}  // namespace

RpcServer::RpcServer(std::shared_ptr<const MethodTable> methods, std::shared_ptr<common::Clock> clock)
    : methods_(std::move(methods)), clock_(std::move(clock)), shared_(std::make_shared<Shared>()) {}

RpcServer::~RpcServer() { Shutdown(); }

common::Duration RpcServer::NextBackoff(common::Duration current) {
  using namespace std::chrono_literals;
  if (current <= common::Duration::zero()) return 5ms;
  return std::min<common::Duration>(current * 2, 1s);
}

void RpcServer::Serve(std::unique_ptr<platform::PipeListener> listener) {
  {
    std::lock_guard lock(rpcShutdownMu_);
    listener_ = listener.get();
  }
  common::Duration backoff{0};
  for (;;) {
    {
      std::lock_guard lock(rpcShutdownMu_);
      if (rpcShutdown_) break;
    }
    auto accepted = listener->Accept();
    if (!accepted) {
      {
        std::lock_guard lock(rpcShutdownMu_);
        if (rpcShutdown_) break;
      }
      logging::Debugf("daemon", "Error accepting connection: {}", accepted.error().Message());
      backoff = NextBackoff(backoff);
      clock_->SleepFor(backoff, stop_.get_token());
      continue;
    }
    std::shared_ptr<platform::PipeConn> conn(std::move(*accepted));
    {
      std::lock_guard lock(shared_->mu);
      ++shared_->connections;
    }
    common::StartDetached("RPC connection", [conn, methods = methods_, shared = shared_] {
      ServeConnection(conn, methods);
      std::lock_guard lock(shared->mu);
      --shared->connections;
      shared->cv.notify_all();
    });
    backoff = common::Duration{0};
  }
  {
    std::lock_guard lock(rpcShutdownMu_);
    listener_ = nullptr;
  }
  listener->Close();
}

void RpcServer::Shutdown() {
  std::lock_guard lock(rpcShutdownMu_);
  rpcShutdown_ = true;
  stop_.request_stop();
  // Wake a waiting accept at once, so that the name is released and nobody new is served.
  if (listener_) listener_->Close();
}

bool RpcServer::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, timeout, [&] { return shared_->connections == 0; });
}

namespace {
RpcServer& AgentServer() {
  static auto* server = new RpcServer(DaemonMethods());  // lives as long as the process
  return *server;
}
}  // namespace

void AgentRpcServer(const std::string& pipePath) {
  logging::Debugf("daemon", "Starting RpcAgentServer on {}...", pipePath);
  RegisterEventMethods(*DaemonMethods(), AgentEvents());
  auto listener = platform::ListenPipe(pipePath);
  if (!listener) {
    std::fputs(fmt::format("Error listening on {}: {}\n", pipePath, listener.error().Message()).c_str(), stderr);
    std::exit(1);
  }
  AgentServer().Serve(std::move(*listener));
}

void GracefulShutdownRPC() {
  AgentServer().Shutdown();
  logging::Debugf("daemon", "RPC server shutdown complete");
}

}  // namespace lumarest::daemonrpc
