#include "intern/client/tasks.h"

#include <algorithm>

#include "intern/client/agent-client.h"
#include "intern/logging/logging.h"
#include "intern/rpcclient/register-types.h"

namespace lumarest::client {

using rpcclient::Map;

namespace {
common::Result<Map> Call(const std::string& method, const Map& args) {
  rpcclient::RegisterTypes();
  return InjectedRPCClient()->ElevateCallAgent(method, args);
}
}  // namespace

common::Status RunAgentSync() { return Call("Daemon.RunAgentTask", {{"Task", std::string("sync")}}).status(); }

common::Status RunAgentRetest(const std::string& filter) {
  return Call("Daemon.RunAgentTask", {{"Task", std::string("retest")}, {"Filter", filter}}).status();
}

common::Status TunnelControlChecked(const std::string& command) {
  std::string word = command;
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  auto r = Call("Daemon.TunnelControl", {{"Command", word}});
  if (!r) logging::Debugf("cli", "tunnel {}: {}", word, r.error().Message());
  return r.status();
}

void TunnelControl(const std::string& command) { (void)TunnelControlChecked(command); }

common::Result<bool> TunnelAutoStart(bool on) {
  auto reply = Call("Daemon.TunnelAutoStart", {{"Value", on}});
  if (!reply) {
    logging::Debugf("cli", "autostart: {}", reply.error().Message());
    return reply.error();
  }
  if (const bool* now = rpcclient::Get<bool>(*reply, "AutoStart")) return *now;
  return on;
}

}  // namespace lumarest::client
