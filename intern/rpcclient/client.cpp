#include "intern/rpcclient/client.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "intern/logging/logging.h"
#include "intern/platform/pipe.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"

namespace lumarest::rpcclient {

using common::Error;
using common::ErrorKind;

RPCClient::RPCClient()
    : requirements_{{kAgentPipe, platform::LocalSystemServer()}}, cache_(std::make_shared<ReadCache>()) {}

RPCClient::RPCClient(std::vector<ServerRequirement> requirements)
    : requirements_(std::move(requirements)), cache_(std::make_shared<ReadCache>()) {}

// On the caller's thread: the deadline closes the connection, which ends a read or write that
// still waits.
common::Result<Map> RPCClient::ElevateCallWithTimeout(const std::string& method, const Map& args,
                                                      const std::string& pipe, common::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto passed = [&] { return std::chrono::steady_clock::now() >= deadline; };
  std::optional<platform::ExpectedPipeServer> expected;
  for (const auto& r : requirements_)
    if (r.pipe == pipe) expected = r.server;

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto dialed = platform::DialPipe(pipe, std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0),
                                                                               kConnectWait));
  if (!dialed) {
    const Error& e = dialed.error();
    if (e.Is(ErrorKind::kNotExist) || e.Is(ErrorKind::kRefused)) return e;
    if (passed()) return Error(kNotReady, ErrorKind::kTimeout);
    logging::Debugf("daemon", "RPC server not available for {}: {}", method, e.Message());
    return Error("RPC server not available: " + method + " " + e.Message(), e.Kind());
  }
  std::shared_ptr<platform::PipeConn> conn(std::move(*dialed));
  // Whoever took the name must not see a byte of the request.
  if (expected) {
    if (auto st = platform::CheckPipeServer(pipe, conn->Server(), *expected); !st.ok()) {
      conn->Close();
      logging::Debugf("daemon", "RPC {}: {}", method, st.Message());
      return st.error();
    }
  }
  if (passed()) {
    conn->Close();
    return Error(kNotReady, ErrorKind::kTimeout);
  }
  auto clock = common::RealClock();
  std::weak_ptr<platform::PipeConn> weak = conn;
  const auto timer = clock->AfterFunc(std::chrono::duration_cast<common::Duration>(deadline - std::chrono::steady_clock::now()), [weak] {
    if (auto c = weak.lock()) c->Close();
  });
  common::Result<Map> answer = Error("no answer");
  // A caller's own arguments may carry what it means to set (a password, a webhook's key).
  if (auto st = WriteRequest(*conn, 1, method, args, Secrets::kCarry); !st.ok()) {
    answer = st.error();
  } else {
    answer = ReadAnswer(*conn, 1, cache_.get());
  }
  clock->Cancel(timer);
  conn->Close();
  if (!answer.ok()) {
    if (passed()) return Error(kNotReady, ErrorKind::kTimeout);
    return Error("error calling method " + method + ": " + answer.error().Message());
  }
  return answer;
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
