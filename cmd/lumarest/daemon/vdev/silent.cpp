#include "cmd/lumarest/daemon/vdev/silent.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "intern/common/task.h"
#include "intern/logging/logging.h"
#include "intern/wireguard/host-net-query.h"

namespace lumarest::daemonvdev {

namespace {

std::mutex vdevSilentMu;
std::set<std::string>& vdevSilent() {
  static auto* s = new std::set<std::string>();
  return *s;
}

}  // namespace

std::set<std::string> silentVDevs(const std::vector<models::VirtualDevice>& devices, const PingFn& ping) {
  std::set<std::string> result;
  if (devices.empty()) return result;
  const PingFn pingOne = ping ? ping : PingFn(wireguard::PingFast);
  std::mutex resultMu;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < devices.size(); i = next++) {
      const models::VirtualDevice d = devices[i];
      bool answered = false;
      common::RunGuarded("silentVDevs", [&] {
        auto r = pingOne(d.TargetIP);
        answered = r.ok() && *r;
      });
      if (answered) continue;
      {
        std::lock_guard lock(resultMu);
        result.insert(d.SecureIP);
      }
      logging::Debugf("sync", "VDev {} ({}) not responding from this device", d.Name, d.TargetIP);
    }
  };
  const std::size_t n = std::min(devices.size(), kMaxPingsAtOnce);
  {
    std::vector<std::jthread> workers;
    workers.reserve(n - 1);
    for (std::size_t i = 1; i < n; ++i) workers.emplace_back(worker);
    worker();
  }
  return result;
}

void setVDevSilentAll(std::set<std::string> secureIPs) {
  std::lock_guard lock(vdevSilentMu);
  vdevSilent() = std::move(secureIPs);
}

void setVDevSilent(const std::string& secureIP, bool silent) {
  std::lock_guard lock(vdevSilentMu);
  if (silent) vdevSilent().insert(secureIP);
  else vdevSilent().erase(secureIP);
}

bool vdevIsSilent(const std::string& secureIP) {
  std::lock_guard lock(vdevSilentMu);
  return vdevSilent().count(secureIP) > 0;
}

}  // namespace lumarest::daemonvdev
