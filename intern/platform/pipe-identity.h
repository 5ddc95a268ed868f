#pragma once
// Whether a pipe's server is the account a client expects, decided before the client sends a
// byte: whoever took the name first could otherwise read the client's requests and answer them.
#include <cstdint>
#include <optional>
#include <string>

#include "intern/common/result.h"
#include "intern/platform/pipe.h"

namespace lumarest::platform {

inline constexpr const char* kLocalSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// The account a pipe's server must run as; a field left empty is not checked.
struct ExpectedPipeServer {
  std::optional<std::int64_t> uid;  // Linux
  std::optional<std::string> sid;   // Windows
};

// The agent's account on this build: local system on Windows, root elsewhere.
inline ExpectedPipeServer LocalSystemServer() {
#ifdef _WIN32
  return {.uid = std::nullopt, .sid = kLocalSystemSid};
#else
  return {.uid = 0, .sid = std::nullopt};
#endif
}

// kDenied with the reason when facts do not show the expected server.
inline common::Status CheckPipeServer(const std::string& pipePath, const PipeServerFacts& facts,
                                      const ExpectedPipeServer& want) {
  auto refuse = [&](const std::string& why) {
    return common::Error("refusing to use " + pipePath + ": " + why, common::ErrorKind::kDenied);
  };
  auto who = [&] {
    return "user " + (facts.user.empty() ? std::string("unknown") : facts.user) + " (process " +
           std::to_string(facts.pid) + ")";
  };
  if (want.uid) {
    const std::string uid = std::to_string(*want.uid);
    if (!facts.folderKnown) return refuse("its folder cannot be checked");
    if (facts.folderUid != *want.uid || facts.folderOpen)
      return refuse("its folder is owned by user " + std::to_string(facts.folderUid) +
                    (facts.folderOpen ? " and others may write it" : "") + ", not by user " + uid + " alone");
    if (!facts.known) return refuse("its server cannot be identified");
    if (facts.uid != *want.uid) return refuse("it is served by " + who() + ", not by user " + uid);
  }
  if (want.sid) {
    if (facts.known) {
      if (facts.user != *want.sid) return refuse("it is served by " + who() + ", not by the local system account");
    } else {
      // Without the token: only local system or an elevated administrator can own the pipe
      // object, and ordinary users cannot run a process in the services' session.
      bool trustedOwner = facts.owner == *want.sid || facts.owner == kAdministratorsSid;
      if (!trustedOwner || facts.session != 0)
        return refuse("its server cannot be identified as the local system account (owner " +
                      (facts.owner.empty() ? std::string("unknown") : facts.owner) + ", session " +
                      std::to_string(facts.session) + ")");
    }
  }
  return {};
}

}  // namespace lumarest::platform
