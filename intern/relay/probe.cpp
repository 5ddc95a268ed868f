// The leak probe: one IPv6 connection attempt to port 443 of an address.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>

#include <fmt/format.h>

#include <optional>

#include "intern/relay/stopgap.h"

namespace lumarest::relay {

namespace asio = boost::asio;
using boost::system::error_code;

Probe probeDetail(const std::string& address) {
  const std::string target = address.find(':') == std::string::npos ? address + ":443" : "[" + address + "]:443";
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  if (ec || !ip.is_v6()) return {probeRefused, elapsed(), fmt::format("dial tcp6 {}: address is not IPv6", target)};

  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  std::optional<error_code> connected;
  sock.async_connect({ip, 443}, [&](const error_code& e) { connected = e; });
  io.run_for(kProbeConnectLimit);
  if (!connected) {
    sock.close(ec);
    io.run();
  }
  const auto ms = elapsed();
  if (!connected || *connected == asio::error::timed_out) {
    // Opening a UDP socket sends nothing; it fails only without an IPv6 route to the target.
    asio::ip::udp::socket udp(io);
    udp.open(asio::ip::udp::v6(), ec);
    if (!ec) udp.connect({ip, 443}, ec);
    if (ec) return {probeNoPath, ms, fmt::format("dial udp6 {}: {}", target, ec.message())};
    return {probeDropped, ms, {}};
  }
  if (*connected) return {probeRefused, ms, fmt::format("dial tcp6 {}: {}", target, connected->message())};

  char byte = 0;
  std::optional<error_code> read;
  io.restart();
  sock.async_read_some(asio::buffer(&byte, 1), [&](const error_code& e, std::size_t) { read = e; });
  io.run_for(kProbeReadWait);
  if (!read) {
    sock.close(ec);
    io.run();
    return {probeConnected, ms, {}};
  }
  if (!*read || *read == asio::error::eof) return {probeConnected, ms, {}};
  return {probeRefused, ms, fmt::format("read tcp6 {}: {}", target, read->message())};
}

}  // namespace lumarest::relay
