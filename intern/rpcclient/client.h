#pragma once
// The request client of both programs: one connection per call, one deadline over the whole call.
#include <memory>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/platform/pipe-identity.h"
#include "intern/rpcclient/value.h"

namespace lumarest::rpcclient {

inline constexpr const char* kAgentPipe = R"(\\.\pipe\lumarest-agent)";
inline constexpr const char* kAppPipe = R"(\\.\pipe\lumarest-client)";
inline constexpr std::chrono::seconds kDefaultTimeout{5};
// How long a connection attempt waits for a free instance of a busy pipe.
inline constexpr std::chrono::seconds kConnectWait{2};
inline constexpr const char* kNotReady = "Lumarest is not ready. Please wait a moment and try again";

// The calls that components make on a pipe; the entry point hands them an RPCClient.
class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual common::Result<Map> ElevateCall(const std::string& method, const Map& args, const std::string& pipe) = 0;
  virtual common::Result<Map> ElevateCallWithTimeout(const std::string& method, const Map& args,
                                                     const std::string& pipe, common::Duration timeout) = 0;
  virtual common::Result<Map> ElevateCallAgent(const std::string& method, const Map& args) = 0;
  virtual common::Result<Map> ElevateCallAgentWithTimeout(const std::string& method, const Map& args,
                                                          common::Duration timeout) = 0;
  virtual common::Result<Map> ElevateCallApp(const std::string& method, const Map& args) = 0;
};

// The account that must serve a pipe before a call sends anything on it.
struct ServerRequirement {
  std::string pipe;
  platform::ExpectedPipeServer server;
};

// Safe from any number of tasks at once. It keeps the large values of the answers it read last
// (ReadCache): the agent's state, polled every few seconds, carries the same configuration each
// time, and that is then not read again.
//
// The agent's pipe is used only when its server runs as the local system account (Linux: root);
// otherwise the call fails with kDenied ("refusing to use <pipe>: ...") and nothing was sent.
// Errors: the deadline passing gives kNotReady (kind kTimeout); a pipe nobody serves gives the
// dial's own error unchanged (kNotExist or kRefused: "not running"); other dial failures give
// "RPC server not available: <method> <cause>"; a method's error, or a failure of the stream or
// the codec, gives "error calling method <method>: <cause>".
class ReadCache;

class RPCClient final : public ClientInterface {
 public:
  RPCClient();
  // Tests: the pipes to check and the accounts expected of them, in place of the agent's pipe.
  explicit RPCClient(std::vector<ServerRequirement> requirements);

  common::Result<Map> ElevateCall(const std::string& method, const Map& args, const std::string& pipe) override;
  common::Result<Map> ElevateCallWithTimeout(const std::string& method, const Map& args, const std::string& pipe,
                                             common::Duration timeout) override;
  common::Result<Map> ElevateCallAgent(const std::string& method, const Map& args) override;
  common::Result<Map> ElevateCallAgentWithTimeout(const std::string& method, const Map& args,
                                                  common::Duration timeout) override;
  common::Result<Map> ElevateCallApp(const std::string& method, const Map& args) override;

 private:
  std::vector<ServerRequirement> requirements_;
  std::shared_ptr<ReadCache> cache_;
};

}  // namespace lumarest::rpcclient
