#pragma once
// Tests: the proxy's public socket on loopback. A port the system picks comes from above 49151, as
// a re-port insists on, whatever this machine's ephemeral range.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "intern/common/result.h"
#include "intern/platform/udp.h"

namespace lumarest::daemon::datapath::testing {

inline common::Result<std::shared_ptr<platform::UdpSocket>> LoopbackListen(const std::string& address) {
  const std::string port = address.substr(address.find(':') + 1);
  if (port != "0") return platform::UdpSocket::Listen("127.0.0.1:" + port);
  static std::atomic<unsigned> next{static_cast<unsigned>(
      std::chrono::steady_clock::now().time_since_epoch().count() % 16000)};
  for (int i = 0; i < 200; ++i) {
    auto s = platform::UdpSocket::Listen("127.0.0.1:" + std::to_string(49152 + next++ % 16000));
    if (s.ok()) return s;
  }
  return common::Error("no free loopback port above 49151");
}

}  // namespace lumarest::daemon::datapath::testing
