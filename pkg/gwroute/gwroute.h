#pragma once
// What makes a gateway-route destination acceptable: the spellings of all-traffic, the IPv6
// all-traffic refusal, conflicts between routes, the NAT64 view of the mesh network and the hold of
// addresses a name stopped returning. Pure functions; no state.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "pkg/endpoint/endpoint.h"

namespace lumarest::gwroute {

inline constexpr std::string_view kAllTraffic = "0.0.0.0/0";

// Every spelling of all-traffic (also each IPv4 half on its own) becomes "0.0.0.0/0"; any other
// text comes back untouched.
std::string NormalizeDest(std::string_view dest);
// "::/0" and its halves: IPv6 all-traffic, which routes cannot carry.
bool IsForbiddenAll(std::string_view dest);

// A network text; a bare address counts as /32 (or /128). The address is masked.
std::optional<endpoint::Prefix> ParseNet(std::string_view text);
// "a/b" with the address masked, IPv6 in its shortest form.
std::string NetString(const endpoint::Prefix& p);
std::string AddrString(const endpoint::Addr& a);

// Either network holds the other's base address; false when either does not parse.
bool Overlap(std::string_view a, std::string_view b);
bool samePrefix(std::string_view a, std::string_view b);

// A route destination and the networks it already holds.
struct Claim {
  std::string Dest;
  std::vector<std::string> Prefixes;
};
// Refuses a prefix inside the mesh network or equal to one another destination holds.
common::Status CheckPrefixes(std::string_view dest, const std::vector<std::string>& prefixes, std::string_view mesh,
                             const std::vector<Claim>& claims);

// The NAT64 (64:ff9b::/96) images of the IPv4 networks in a comma-separated list.
std::vector<std::string> DNS64Prefixes(std::string_view networks);

// Marks the current addresses seen at now, forgets those unseen for longer than hold, and returns
// what is left in text order.
std::vector<std::string> HoldAddresses(std::map<std::string, std::int64_t>& seen,
                                       const std::vector<std::string>& current, common::TimePoint now,
                                       common::Duration hold);

}  // namespace lumarest::gwroute
