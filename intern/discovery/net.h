#pragma once
// The scan's real UDP name queries.
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::discovery {

inline constexpr auto kQueryTimeout = std::chrono::milliseconds(500);

// Sends one datagram to ip:port and returns the first answer from that same address and port
// within the time-out (at most kMaxAnswerBytes of it). Datagrams from anyone else are ignored.
// A stop closes the socket at once.
common::Result<std::vector<std::uint8_t>> UdpExchange(const std::string& ip, std::uint16_t port,
                                                      std::span<const std::uint8_t> request,
                                                      std::chrono::milliseconds timeout, std::stop_token stop);

// Hosts files with long block lists exist; beyond this one is not read.
inline constexpr std::size_t kMaxHostsFileBytes = 4 << 20;
inline constexpr std::size_t kMaxHostsFileNames = 16;

// The names a hosts file gives an IPv4 address (host order), from the first line of that address
// that has any: its canonical name first, then its aliases. Comments are skipped.
std::vector<std::string> HostsFileNames(std::string_view text, std::uint32_t ip);

}  // namespace lumarest::discovery
