#include "intern/rpcclient/client.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/platform/pipe.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"

namespace lumarest::rpcclient {

using common::Error;
using common::ErrorKind;

namespace {

// Shared by the caller and the task that carries the call; the task may outlive a caller whose
// deadline passed.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool abandoned = false;
  std::shared_ptr<platform::PipeConn> conn;
  std::optional<Error> connectError;
  std::optional<Error> refusal;
  bool connected = false;
  std::optional<common::Result<Map>> answer;
};

common::Result<Map> Exchange(platform::PipeConn& conn, const std::string& method, const Map& args) {
  // A caller's own arguments may carry what it means to set (a password, a webhook's key).
  auto encoded = EncodeMap(args, Secrets::kCarry);
  if (!encoded) return encoded.error();
  Json request = {{"id", 1}, {"method", method}, {"args", std::move(*encoded)}};
  if (auto st = WriteFrame(conn, request); !st.ok()) return st.error();
  auto frame = ReadFrame(conn);
  if (!frame) return frame.error();
  const Json& f = *frame;
  if (!f.is_object() || !f.contains("id") || f["id"] != 1) return Error("answer does not match the request");
  if (auto it = f.find("error"); it != f.end()) {
    if (!it->is_string()) return Error("malformed error answer");
    return Error(it->get<std::string>());
  }
  auto it = f.find("reply");
  if (it == f.end()) return Error("answer holds neither a reply nor an error");
  return DecodeMap(*it);
}

}  // namespace

RPCClient::RPCClient() : requirements_{{kAgentPipe, platform::LocalSystemServer()}} {}

RPCClient::RPCClient(std::vector<ServerRequirement> requirements) : requirements_(std::move(requirements)) {}

common::Result<Map> RPCClient::ElevateCallWithTimeout(const std::string& method, const Map& args,
                                                      const std::string& pipe, common::Duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto call = std::make_shared<Call>();
  std::optional<platform::ExpectedPipeServer> expected;
  for (const auto& r : requirements_)
    if (r.pipe == pipe) expected = r.server;
  // Owned by the process's group: the exchange ends at the latest when giveUp closes the pipe.
  const bool started =
      common::BackgroundTasks().Start("rpc call " + method, [call, method, args, pipe, expected](std::stop_token) {
    auto dialed = platform::DialPipe(pipe, kConnectWait);
    std::shared_ptr<platform::PipeConn> conn;
    {
      std::lock_guard lock(call->mu);
      if (!dialed) {
        call->connectError = dialed.error();
        call->cv.notify_all();
        return;
      }
      conn = std::shared_ptr<platform::PipeConn>(std::move(*dialed));
      // Whoever took the name must not see a byte of the request.
      if (expected) {
        if (auto st = platform::CheckPipeServer(pipe, conn->Server(), *expected); !st.ok()) {
          conn->Close();
          call->refusal = st.error();
          call->cv.notify_all();
          return;
        }
      }
      if (call->abandoned) {
        conn->Close();
        return;
      }
      call->conn = conn;
      call->connected = true;
      call->cv.notify_all();
    }
    auto answer = Exchange(*conn, method, args);
    conn->Close();
    std::lock_guard lock(call->mu);
    call->answer = std::move(answer);
    call->cv.notify_all();
  });
  if (!started) return Error("rpc call " + method + ": the process is stopping");

  std::unique_lock lock(call->mu);
  auto giveUp = [&]() -> common::Result<Map> {
    call->abandoned = true;
    if (call->conn) call->conn->Close();
    return Error(kNotReady, ErrorKind::kTimeout);
  };
  if (!call->cv.wait_until(lock, deadline, [&] {
        return call->connected || call->connectError.has_value() || call->refusal.has_value();
      }))
    return giveUp();
  if (call->refusal) {
    logging::Debugf("daemon", "RPC {}: {}", method, call->refusal->Message());
    return *call->refusal;
  }
  if (call->connectError) {
    const Error& e = *call->connectError;
    if (e.Is(ErrorKind::kNotExist) || e.Is(ErrorKind::kRefused)) return e;
    logging::Debugf("daemon", "RPC server not available for {}: {}", method, e.Message());
    return Error("RPC server not available: " + method + " " + e.Message(), e.Kind());
  }
  if (!call->cv.wait_until(lock, deadline, [&] { return call->answer.has_value(); })) return giveUp();
  if (!call->answer->ok()) return Error("error calling method " + method + ": " + call->answer->error().Message());
  return std::move(**call->answer);
}

common::Result<Map> RPCClient::ElevateCall(const std::string& method, const Map& args, const std::string& pipe) {
  return ElevateCallWithTimeout(method, args, pipe, kDefaultTimeout);
}

common::Result<Map> RPCClient::ElevateCallAgent(const std::string& method, const Map& args) {
  return ElevateCallWithTimeout(method, args, kAgentPipe, kDefaultTimeout);
}

common::Result<Map> RPCClient::ElevateCallAgentWithTimeout(const std::string& method, const Map& args,
                                                           common::Duration timeout) {
  return ElevateCallWithTimeout(method, args, kAgentPipe, timeout);
}

common::Result<Map> RPCClient::ElevateCallApp(const std::string& method, const Map& args) {
  return ElevateCallWithTimeout(method, args, kAppPipe, kDefaultTimeout);
}

}  // namespace lumarest::rpcclient
