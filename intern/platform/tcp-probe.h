#pragma once
// One TCP connection attempt with a time-out, closed as soon as it is made.
#include <chrono>
#include <cstdint>
#include <string>

#include "intern/common/result.h"

namespace lumarest::platform {

// ip: an IPv4 literal. Ok when the connection was made within the time-out.
common::Status TcpConnectProbe(const std::string& ip, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace lumarest::platform
