#pragma once
// A small DNS client of its own (A and PTR records over UDP), so that a name can be asked of a
// chosen server around the operating system's resolver, within a deadline of the caller's.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::netwk {

// The query datagram for an A record of name, recursion desired.
common::Result<std::vector<std::uint8_t>> EncodeAQuery(std::uint16_t id, std::string_view name);
// The IPv4 addresses of the answer to query id. A name error gives kNotExist.
common::Result<std::vector<std::string>> DecodeAResponse(std::uint16_t id, const std::uint8_t* data, std::size_t len);
// Asks server ("a.b.c.d:53") for name's A records.
common::Result<std::vector<std::string>> QueryA(const std::string& server, const std::string& name,
                                                std::chrono::milliseconds limit);

// Answers are read into this much; a longer datagram is refused.
inline constexpr std::size_t kMaxDnsMessageBytes = 1500;
// A name's bytes as text, its labels, the records read and the aliases followed in one answer.
inline constexpr std::size_t kMaxDnsNameBytes = 255;
inline constexpr int kMaxDnsNameLabels = 127;
inline constexpr int kMaxDnsRecords = 64;
inline constexpr int kMaxDnsAliases = 8;

// "d.c.b.a.in-addr.arpa" for the IPv4 address a.b.c.d (host order).
std::string ReverseName4(std::uint32_t ipv4);
// The query datagram for the PTR records of ipv4's reverse name, recursion desired.
std::vector<std::uint8_t> EncodePTRQuery(std::uint16_t id, std::uint32_t ipv4);
// The names of the answer to query id for ipv4, in answer order and without a final dot; an alias
// (CNAME) of the reverse name, as classless delegations give, is followed. A name error gives
// kNotExist, a malformed or oversized answer kInvalid, a truncated one an error of its own.
common::Result<std::vector<std::string>> DecodePTRResponse(std::uint16_t id, std::uint32_t ipv4,
                                                           const std::uint8_t* data, std::size_t len);
// Asks server ("a.b.c.d:53") for ipv4's names. Gives up with kTimeout once limit has passed; a stop
// closes the socket at once (also kTimeout). No names is kNotExist.
common::Result<std::vector<std::string>> QueryPTR(const std::string& server, std::uint32_t ipv4,
                                                  std::chrono::milliseconds limit, std::stop_token stop = {});

}  // namespace lumarest::netwk
