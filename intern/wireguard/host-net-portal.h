#pragma once
// Whether the network this host sits on is a captive one that wants a sign-in first.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "intern/netwk/http-client.h"

namespace lumarest::wireguard {

// A plain-HTTP connectivity-check endpoint that answers 204 with an empty body; its host is a
// setting of the build.
inline constexpr const char* kPortalCheckURL = "http://" LUMAREST_PORTAL_CHECK_HOST "/generate_204";

struct PortalResult {
  bool portal = false;
  std::string signInURL;  // empty without a portal
  bool operator==(const PortalResult&) const = default;
};

struct PortalCheck {
  std::string url = kPortalCheckURL;
  std::chrono::milliseconds dialTimeout{5000};
  std::chrono::milliseconds timeout{8000};
  // Empty: IPv4 through the uplink (bypass hook, uplink resolver), no redirects followed.
  std::function<std::unique_ptr<netwk::HttpClient>(const PortalCheck&)> newClient;
};

// One GET of the check URL; any failure counts as no portal.
PortalResult DetectPortal(const PortalCheck& check = {});

// The Location header resolved against the check URL when it is http or https; else the check URL.
std::string signInPage(const netwk::HttpResponse& response, const std::string& checkURL);

}  // namespace lumarest::wireguard
