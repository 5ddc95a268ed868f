#pragma once
// Waiting until a name the central service publishes is answered with the expected address by every
// authoritative name server of its zone. Each server is asked directly, never through the host's
// resolver or its cache.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"

namespace lumarest::wireguard {

// The query datagram for the NS records of zone.
common::Result<std::vector<std::uint8_t>> EncodeNSQuery(std::uint16_t id, std::string_view zone);
// The name-server host names of the answer to query id, without a trailing ".". A name error gives
// kNotExist; a malformed or truncated answer kInvalid.
common::Result<std::vector<std::string>> DecodeNSResponse(std::uint16_t id, const std::uint8_t* data, std::size_t len);

// The host resolver's servers as dotted IPv4 texts, in its order.
std::vector<std::string> SystemDnsServers();
// The IPv4 DNS servers of the interface with that index, in the adapter's order (IPv4-mapped IPv6
// ones as IPv4); empty when there is none or the query fails.
std::vector<std::string> AdapterDNSServers(int ifIndex);

struct DnsPublishDeps {
  // The zone's name servers from the host's own resolver.
  std::function<common::Result<std::vector<std::string>>(const std::string& zone, std::chrono::milliseconds limit)>
      LookupNS;
  // A name server host name to the IPv4 address to send to.
  std::function<common::Result<std::string>(const std::string& host)> ServerAddress;
  // The A records of name, asked of the server at "a.b.c.d:53" alone; kNotExist for a name error.
  std::function<common::Result<std::vector<std::string>>(const std::string& server, const std::string& name,
                                                         std::chrono::milliseconds limit)>
      QueryA;
  std::shared_ptr<common::Clock> Clock;
};
void SetDnsPublishDepsForTest(DnsPublishDeps deps);

struct ServersAnswer {
  bool allAnswered = false;
  bool retry = false;
};
ServersAnswer allServersAnswer(const std::vector<std::string>& servers, const std::string& name,
                               const std::string& address);

// Polls every 500 ms until each name server answers name with address or the wait is over. A first
// miss that is no "not found" ends it at once; after a first "not found", pending runs once.
bool WaitDNSPublished(const std::string& name, const std::string& address, std::chrono::milliseconds longest,
                      const std::function<void()>& pending);

}  // namespace lumarest::wireguard
