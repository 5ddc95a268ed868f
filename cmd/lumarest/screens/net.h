#pragma once
// The few network facts the screens need: address parsing, name resolution and the Internet
// check. Kept in one file so that only it includes the socket library.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumarest::screens {

// The canonical text of an IPv4 or IPv6 literal, or nothing.
std::optional<std::string> ParseIP(const std::string& text);
// "host:port" or "[v6]:port".
std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& endpoint);
// The addresses of a host name; empty on failure.
std::vector<std::string> ResolveHost(const std::string& host);
// Whether a TCP connection to ip:port opens within the time-out.
bool TcpReachable(const std::string& ip, int port, std::chrono::milliseconds timeout);
// True at the first of 1.1.1.1:53, 1.1.1.1:443 (1 s each), 8.8.8.8:53, 8.8.8.8:443 (4 s each) that
// accepts a connection.
bool IsInternetUp();

}  // namespace lumarest::screens
