#pragma once
// The caller's side of "/conntest": one request to a peer's identity endpoint, on a connection of
// its own (IPv4, no reuse), through the host's routing.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "intern/apiserver/records.h"
#include "intern/common/result.h"
#include "intern/netwk/http-client.h"

namespace lumarest::apiserver {

inline constexpr std::chrono::seconds kConnTestRequestTimeout{10};

// The reply (when one was decoded) and the error. A non-200 answer gives both: the reply and
// "non-200 status code: N, message: M". A peer without the exchange (its plain identity text)
// gives kind kInvalid and "peer appears to be running older software without bilateral testing
// support"; transport failures keep the transport's kind (kTimeout, kRefused, ...).
struct ConnTestResult {
  std::optional<ConnTestResponse> response;
  common::Status error;
};

// client: tests substitute one; by default a new client for this request only.
ConnTestResult RequestConnTest(const std::string& host, std::int64_t port, std::chrono::milliseconds timeout,
                               const ConnTestRequest& request, netwk::HttpClient* client = nullptr);

ConnTestResult EnableTest(const std::string& host, std::int64_t port, const std::string& nodeID,
                          const std::string& guid, const std::string& testType, std::int64_t duration);
ConnTestResult DisableTest(const std::string& host, std::int64_t port, const std::string& nodeID,
                           const std::string& guid, const std::string& testType);

// Tests: the limit EnableTest and DisableTest use.
void SetConnTestTimeoutForTest(std::chrono::milliseconds timeout);

}  // namespace lumarest::apiserver
