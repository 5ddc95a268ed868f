#pragma once
// Keeps the central service's list of this device's virtual devices in step with the local store,
// which wins: names and descriptions are pushed, an address only the service still holds is
// released once two syncs in a row find it missing under the same name, and a local device that
// the service forgot stays (with one warning). Runs on the sync task, once per successful sync.
#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "cmd/lumarest/daemon/vdev/vdev-env.h"
#include "intern/models/config.h"

namespace lumarest::daemonvdev {

void reconcileVDevs(const models::Config& cfg, const Env& env);
// The sync's call, with the process's set.
void ReconcileVDevs(const models::Config& cfg);
// This pass's orphans (SecureIP to name) in; the ones the previous pass found too, to release now.
std::set<std::string> orphanPass(const std::map<std::string, std::string>& orphans);
// How many devices this device publishes (the sync turns forwarding on for them).
std::size_t PublishedDeviceCount();

// Tests: forgets both passes' memories.
void ResetReconcileForTest();

}  // namespace lumarest::daemonvdev
