#include "cmd/lumarest/screens/net.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lumarest::screens {

namespace asio = boost::asio;

std::optional<std::string> ParseIP(const std::string& text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a.to_string();
}

std::optional<std::pair<std::string, std::string>> SplitHostPort(const std::string& endpoint) {
  if (!endpoint.empty() && endpoint.front() == '[') {
    auto close = endpoint.find(']');
    if (close == std::string::npos || close + 1 >= endpoint.size() || endpoint[close + 1] != ':') return std::nullopt;
    return std::make_pair(endpoint.substr(1, close - 1), endpoint.substr(close + 2));
  }
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = endpoint.substr(0, colon);
  // An unbracketed host with colons is an IPv6 address without a port.
  if (host.find(':') != std::string::npos) return std::nullopt;
  return std::make_pair(host, endpoint.substr(colon + 1));
}

std::vector<std::string> ResolveHost(const std::string& host) {
  asio::io_context io;
  asio::ip::tcp::resolver r(io);
  boost::system::error_code ec;
  auto results = r.resolve(host, "", ec);
  std::vector<std::string> out;
  if (ec) return out;
  for (const auto& e : results) out.push_back(e.endpoint().address().to_string());
  return out;
}

bool TcpReachable(const std::string& ip, int port, std::chrono::milliseconds timeout) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return false;
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  bool done = false, ok = false;
  sock.async_connect(asio::ip::tcp::endpoint(addr, static_cast<unsigned short>(port)),
                     [&](const boost::system::error_code& e) {
                       done = true;
                       ok = !e;
                     });
  io.run_for(timeout);
  if (!done) {
    sock.close(ec);
    io.restart();
    io.run();
    return false;
  }
  return ok;
}

bool IsInternetUp() {
  using namespace std::chrono_literals;
  struct Probe {
    const char* ip;
    int port;
    std::chrono::milliseconds timeout;
  };
  static const Probe kProbes[] = {{"1.1.1.1", 53, 1s}, {"1.1.1.1", 443, 1s}, {"8.8.8.8", 53, 4s}, {"8.8.8.8", 443, 4s}};
  for (const auto& p : kProbes)
    if (TcpReachable(p.ip, p.port, p.timeout)) return true;
  return false;
}

}  // namespace lumarest::screens
