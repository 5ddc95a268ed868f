#pragma once
// "Daemon.RunDoctor": the prerequisites doctor's report, from a run of this program. Callers that
// ask while a run is going share it, so that a burst of requests starts one child, not many.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"

namespace lumarest::daemonmethods {

using ReportRunner = std::function<std::string(std::chrono::milliseconds timeout)>;

class SharedDoctorRun {
 public:
  explicit SharedDoctorRun(ReportRunner run) : run_(std::move(run)) {}
  // The report of the run going on, or of one this caller starts and runs in its own thread.
  std::string Get();
  // Callers now waiting for a run another caller started (tests).
  int Joined();

 private:
  ReportRunner run_;
  std::mutex mu_;  // guards inflight_ only; never held while the child runs
  std::shared_future<std::string> inflight_;
  int joined_ = 0;
};

// On a table; the report is doctor::Report unless given.
void RegisterDoctorMethods(daemonrpc::MethodTable& methods, ReportRunner run = {});

}  // namespace lumarest::daemonmethods
