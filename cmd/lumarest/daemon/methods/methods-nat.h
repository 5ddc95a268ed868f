#pragma once
// "Daemon.GetNATStats": the packet gateway's translation counters and, on request, its entry
// lists; while it runs, also "nat_enabled", whether it translates addresses (it may run for access
// filtering alone). Open to local callers: it shows inner addresses and ports, never a secret.
#include <functional>
#include <memory>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/windivfw/gateway.h"

namespace lumarest::daemonmethods {

inline constexpr const char* kNATNotAvailable = "NAT not available (gateway mode not active or not Windows)";

using GatewaySource = std::function<std::shared_ptr<windivfw::Gateway>()>;
using NATActiveSource = std::function<bool()>;

// The reply for the given arguments from the gateway the source yields (none: not running).
rpcclient::Map NATStatsReply(const rpcclient::Map& args, const GatewaySource& gateway,
                             const NATActiveSource& natActive);

// On a table; the gateway is the process's (windivfw::ProcessGateway) and the translation flag the
// process firewall's unless given.
void RegisterNATMethods(daemonrpc::MethodTable& methods, GatewaySource gateway = windivfw::ProcessGateway,
                        NATActiveSource natActive = {});

}  // namespace lumarest::daemonmethods
