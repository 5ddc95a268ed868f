#pragma once
// Putting the device into an account and taking it out again: the login requests of the agent,
// the login exchange, enrolment by invitation (also from the environment at start), and the check
// of a configuration server before it is used.
#include <chrono>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/result.h"

namespace lumarest::daemon {

inline constexpr std::chrono::milliseconds kLoginTimeout{5000};
inline constexpr std::chrono::milliseconds kPingTimeout{5000};
inline constexpr const char* kInvitationNotAccepted = "invitation not accepted";

// The login exchange with server (the configured one when empty): the reply object, or the error.
common::Result<nlohmann::ordered_json> Authenticate(const nlohmann::ordered_json& body, const std::string& server = "");
// An invitation login; a stop requested before the result is stored leaves everything unchanged.
common::Status LoginWithInvite(const std::string& code, std::stop_token stop = {});
// At start: LUMAREST_SERVER and LUMAREST_INVITE, for a device that is not logged in.
void ApplyEnvEnrollment();
// Answers no error only for a server that answers the ping as a configuration server.
common::Status ValidateConfigServer(const std::string& address, const std::string& guid);
// The URL rule for a server this device will send credentials to: http or https, and https
// unless the host is loopback.
common::Status CheckConfigServerURL(const std::string& address);

// "Daemon.LoginCentral", "Daemon.LoginOutcome", "Daemon.Logout", "Daemon.SetConfigServer".
void RegisterLoginMethods(daemonrpc::MethodTable& methods);

// Tests: whether the invitation task runs, and ending it (waits until it has ended).
bool InviteTaskRunning();
void StopInviteTaskForTest();

}  // namespace lumarest::daemon
