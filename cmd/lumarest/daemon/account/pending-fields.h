#pragma once
// Settings the server keeps for this device (cloak, network gateway, access list, access
// control) that were changed here: each change is posted at once and again at every sync until a
// post succeeds, and is written over every configuration reply the server computed before it had
// the change. The table lives in memory only.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"

namespace lumarest::daemon {

using FieldValue = nlohmann::ordered_json;
using FieldApply = std::function<void(models::Config&)>;
// Field name to the generation of a change that has been posted.
using PendingSnapshot = std::map<std::string, std::uint64_t>;

inline constexpr std::chrono::milliseconds kPostFieldsTimeout{10000};

// Enters the change (a newer one of the same name replaces it) and hands it to the poster, which
// posts the changes one at a time in the order they were made, each with the configuration of
// that moment. Returns at once: a caller under ConfigLock never waits for the server. The caller
// has saved the change and set configChangedLocally.
void ChangeField(const std::string& name, FieldValue value, FieldApply apply);
// Waits until the poster has tried every change handed to it; false when it was still busy.
bool WaitFieldPosts(common::Duration timeout);
void MarkPosted(const std::string& name, std::uint64_t gen);
// One post of every unposted change; nothing when there is none.
void PostPendingFields(const models::Config& cfg);
PendingSnapshot PendingSaved();
// Drops the changes the snapshot shows the server had; writes the others over cfg.
void ReapplyPendingFields(models::Config& cfg, const PendingSnapshot& snapshot);
void ClearPendingFields();
// POST {"command": "update_fields", "nodeId", "fields"} with the bearer token.
common::Status PostFields(const models::Config& cfg, const FieldValue& fields);

// The write-back operations of the field names in use.
FieldApply ApplyCloak(bool on);
FieldApply ApplyNetworkGateway(bool on);
FieldApply ApplyACL(models::ACL acl);
FieldApply ApplyAccessControl(bool on);
// The posted form of an access list.
FieldValue ACLFieldValue(const models::ACL& acl);

// Tests: the number of entries, posted or not.
std::size_t PendingCountForTest();

}  // namespace lumarest::daemon
