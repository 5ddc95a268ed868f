#pragma once
// The three virtual-device requests to the central service (allocate, update, release) and the
// frame they share: POST with the bearer token, the user, JSON of text members, one client per
// request. The token travels only in its header: no error text or log line carries it.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/netwk/http-client.h"

namespace lumarest::daemonvdev {

using ClientFactory = std::function<std::unique_ptr<netwk::HttpClient>(std::chrono::milliseconds)>;

inline constexpr const char* kAllocatePath = "/api/vdev/allocate";
inline constexpr const char* kUpdatePath = "/api/vdev/update";
inline constexpr const char* kDeallocatePath = "/api/vdev/deallocate";
inline constexpr std::chrono::seconds kAllocateTimeout{30};
inline constexpr std::chrono::seconds kUpdateTimeout{30};
inline constexpr std::chrono::seconds kDeallocateTimeout{10};
// How much of a refusing server's body an error keeps.
inline constexpr std::size_t kMaxErrorBody = 512;

// Posts the members (plus "GUID") to the path; the response whatever its status. Errors:
// "encoding request: ...", "creating request: ...", "request failed: ...".
common::Result<netwk::HttpResponse> PostToServer(const models::Config& cfg, const std::string& path,
                                                 std::map<std::string, std::string> members,
                                                 std::chrono::milliseconds timeout, const ClientFactory& newClient);

// "server returned <status>: <body>", the body cut to kMaxErrorBody bytes and any copy of the
// token in it masked.
common::Error StatusError(const netwk::HttpResponse& resp, const std::string& token);

struct Allocation {
  std::string SecureIP;
  std::string Name;
  std::string Description;
};
common::Result<Allocation> allocateVDevOnServer(const models::Config& cfg, const std::string& name,
                                                const std::string& description, const ClientFactory& newClient);
common::Status updateVDevOnServer(const models::Config& cfg, const std::string& secureIP, const std::string& name,
                                  const std::string& description, const ClientFactory& newClient);
// 404 counts as done: the address is gone already.
common::Status deallocateVDevOnServer(const models::Config& cfg, const std::string& secureIP,
                                      const ClientFactory& newClient);

// An allocation reply: an object whose members "Error", "SecureIP", "Name", "Description" are
// texts when present. A reply without an error must give a dotted IPv4 SecureIP.
common::Result<Allocation> ParseAllocation(const std::string& body);

// Four decimal octets, no leading zeros.
bool IsDottedIPv4(std::string_view text);

}  // namespace lumarest::daemonvdev
