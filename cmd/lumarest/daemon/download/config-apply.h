#pragma once
// The rules by which a configuration reply without error becomes the stored state.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/lumarest/daemon/download/config-download.h"
#include "intern/models/config.h"
#include "intern/models/peer-state.h"

namespace lumarest::daemon {

struct ApplyContext {
  DownloadDeps* deps = nullptr;
  // From the request: the posted pending snapshot.
  std::function<void(models::Config&)> reapplyPending;
  // Set by an account switch: the signal channel reconnects once ConfigLock is released.
  bool reconnect = false;
  // The reply's text, so that the same bytes next time need no decode.
  std::size_t replySize = 0;
  std::size_t replyDigest = 0;
};

// The digest kept of a reply's text.
std::size_t ReplyDigest(std::string_view text);
// The last applied reply had this text, and nothing it said was refused or logged as wrong: the
// same bytes may be applied by ApplySameReply without being decoded.
bool SameAsAppliedReply(const models::ConfigManager& manager, const ApplyContext& ctx);
// Applies a reply whose text equals the last applied one (SameAsAppliedReply) from what that apply
// kept, with the same result as the full rules. Returns false, having changed nothing, when an
// input beyond the reply moved in a way only the full rules handle; the caller then decodes the
// reply and calls ApplyConfigReply. Locking as for ApplyConfigReply; status is the outcome when
// true is returned.
bool ApplySameReply(models::ConfigManager& manager, models::Config& cfg, ApplyContext& ctx, common::Status& status);
// Tests: forget the kept reply.
void ForgetAppliedReplyForTest();

// Runs the rules. On entry the caller holds ConfigLock (write) on cfg's manager; the lock is
// held until the save so that no writer lands between the first change and the save.
common::Status ApplyConfigReply(models::ConfigManager& manager, models::Config& cfg, const Json& reply,
                                ApplyContext& ctx);

// The destinations routed through peer as a network gateway.
std::vector<std::string> GetRouteIPsForGateway(const models::Peer& peer, const models::Routes& routes);
std::vector<std::string> GetRouteIPsForGateway(const models::Peer& peer);
std::string ComputeAllowedIPs(const models::Peer& peer, models::ConnectionState state, const std::string& network,
                              const models::Routes& routes);
void ClearAccountState(models::Config& cfg, DownloadDeps& deps);
bool OwnSecureIPChanged(const std::string& oldIP, const std::string& newIP);
std::string DiscoveredEndpoint(const std::string& peerName, const Json& peer);
std::int64_t ParseInt(const Json* value, std::int64_t def);
bool ParseBool(const Json* value);
// A server-sent sync interval in whole seconds, held to 30..300 s; a clamp is logged under label.
std::int64_t ClampSyncInterval(double raw, std::string_view label);
// "2006-01-02 15:04:05.999999999 -0700 MST"
common::Result<common::TimePoint> ParseHubTime(const std::string& text);

}  // namespace lumarest::daemon
