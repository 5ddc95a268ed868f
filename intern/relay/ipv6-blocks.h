#pragma once
// Makes the host hold exactly a list of IPv6 prefixes as blocked, two ways at once: a prefix
// policy of label 4096 (the host then prefers IPv4 towards them) and an outbound block filter in
// this program's dynamic filtering session. Also lists what the host holds.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/platform/block-filters.h"
#include "intern/wireguard/routes.h"

namespace lumarest::relay {

inline constexpr const char* kLegacyBlockRule = "Lumarest Route IPv6 Block";
inline constexpr const char* kPolicyLabel = "4096";
inline constexpr std::size_t kMaxFilterListingBytes = 16u << 20;

// An empty list removes every block.
common::Status SetIPv6Blocks(const std::vector<std::string>& prefixes);
// The prefixes the host holds both as a block filter and as a policy, in listing order.
common::Result<std::vector<std::string>> ListIPv6Blocks();

// The label-4096 prefixes of a "show prefixpolicies" listing, canonical; the filter prefixes named
// in a "wfp show filters" listing, in order. Both read output of a tool, bounded by the caller.
std::set<std::string> parsePolicyListing(const std::string& output);
std::vector<std::string> parseFilterListing(const std::string& xml);

// "/128" added when there is no length; the masked IPv6 network, or empty for anything else.
std::string canonPrefix(const std::string& text);

// What the blocks ask of the host; empty members are the real ones (netsh.exe, the filtering
// platform, the temporary folder).
struct BlockDeps {
  std::function<wireguard::NetshRun(const std::vector<std::string>& args)> Netsh;
  std::function<common::Result<std::unique_ptr<platform::BlockFilters>>()> OpenFilters;
  std::function<std::string()> TempDir;
};
// Also forgets the open session and every per-process note (the legacy-rule clean-up included).
void SetBlockDepsForTest(BlockDeps deps);

}  // namespace lumarest::relay
