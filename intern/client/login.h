#pragma once
// Sign-in wrappers of both programs: one request each to the agent through the injected client.
// They keep the calling process's own in-memory record in step (user name and the authenticated
// flag; the bearer token never leaves the agent, so the record's token stays empty).
#include <string>

#include "intern/common/clock.h"
#include "intern/common/result.h"

namespace lumarest::client {

// "Authenticated" of the login, or the error (a non-JSON answer of the central service reads
// "failed to contact server <ConfigServer>"). An empty password sends nothing and answers false.
common::Result<bool> LoginAgent(const std::string& username, const std::string& password);
// The account's user name; empty when the invitation was not accepted.
common::Result<std::string> LoginInvite(const std::string& code);

struct LoginVerdict {
  std::string logoutReason;
  std::string loginNote;
};
inline constexpr common::Duration kLoginResultWait = std::chrono::seconds(20);
inline constexpr common::Duration kLoginResultPoll = std::chrono::milliseconds(250);
// Waits (at most 20 s) for the agent's first sync after the login in this process; two empty
// texts when it synced without a verdict or never answered.
LoginVerdict LoginResult(common::Clock& clock = *common::RealClock());

// Prints the outcome on standard output.
void Logout();
// The peer's last contact; now when the agent cannot say (an error is printed).
common::TimePoint CheckLastContact(const std::string& publicKey, common::Clock& clock = *common::RealClock());

// Tests: the "SyncedAt" kept from the last login.
std::string LoginSyncedAtForTest();
void ResetLoginStateForTest();

}  // namespace lumarest::client
