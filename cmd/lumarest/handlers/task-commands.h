#pragma once
// sync, retest, tunnels and scan: work started inside the running agent, and the tunnel switch.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"

namespace lumarest::handlers {

// What the commands ask besides the agent's pipe; an empty member is the real one.
struct TaskDeps {
  std::shared_ptr<common::Clock> clock;
  // One sync in this process, for when no agent serves the pipe.
  std::function<common::Status()> localSync;
  // The instance check: an error while another agent holds the machine.
  std::function<common::Status()> singleInstance;
  // Whether this process holds the agent's configuration manager.
  std::function<bool()> canSyncHere;
};
void SetTaskDeps(TaskDeps deps);

common::Status HandleSync(const std::vector<std::string>& args);
common::Status HandleRetest(const std::vector<std::string>& args);
common::Status HandleTunnel(const std::vector<std::string>& args);
common::Status HandleScan(const std::vector<std::string>& args);

// The agent's tunnel word, or the not-responding error.
common::Result<std::string> TunnelStatus();
// Polls every 250 ms for at most 10 s; the word last seen.
common::Result<std::string> WaitTunnelState(const std::string& want);

}  // namespace lumarest::handlers
