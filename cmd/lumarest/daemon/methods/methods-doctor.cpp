#include "cmd/lumarest/daemon/methods/methods-doctor.h"

#include "intern/doctor/report.h"

namespace lumarest::daemonmethods {

std::string SharedDoctorRun::Get() {
  std::promise<std::string> mine;
  std::shared_future<std::string> running;
  bool starter = false;
  {
    std::lock_guard lock(mu_);
    if (!inflight_.valid()) {
      inflight_ = mine.get_future().share();
      starter = true;
    }
    running = inflight_;
    if (!starter) ++joined_;
  }
  if (!starter) {
    struct Leave {
      SharedDoctorRun* self;
      ~Leave() {
        std::lock_guard lock(self->mu_);
        --self->joined_;
      }
    } leave{this};
    return running.get();
  }
  // The next caller after this run ends starts a fresh one.
  auto finish = [this] {
    std::lock_guard lock(mu_);
    inflight_ = {};
  };
  try {
    std::string report = run_(doctor::kReportTimeout);
    mine.set_value(report);
    finish();
    return report;
  } catch (...) {
    mine.set_exception(std::current_exception());
    finish();
    throw;
  }
}

int SharedDoctorRun::Joined() {
  std::lock_guard lock(mu_);
  return joined_;
}

void RegisterDoctorMethods(daemonrpc::MethodTable& methods, ReportRunner run) {
  if (!run) run = doctor::Report;
  auto shared = std::make_shared<SharedDoctorRun>(std::move(run));
  methods.Register("Daemon.RunDoctor",
                   [shared](const rpcclient::Map&, const platform::PipeCaller&) -> common::Result<rpcclient::Map> {
                     return rpcclient::Map{{"Report", shared->Get()}};
                   });
}

}  // namespace lumarest::daemonmethods
