#pragma once
// The virtual devices whose host answers neither a ping nor a port from this computer, kept in
// memory so that the device list can flag them. Replaced whole at every configuration download;
// VDevAdd sets the one device it adds or updates.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "intern/common/result.h"
#include "intern/models/vdevices.h"

namespace lumarest::daemonvdev {

inline constexpr std::size_t kMaxPingsAtOnce = 16;

using PingFn = std::function<common::Result<bool>(const std::string& host)>;

// The SecureIPs of the devices whose TargetIP did not answer one ping (a ping that could not run
// counts as no answer); at most kMaxPingsAtOnce pings run at once. Empty ping: the host's.
std::set<std::string> silentVDevs(const std::vector<models::VirtualDevice>& devices, const PingFn& ping = {});

void setVDevSilentAll(std::set<std::string> secureIPs);
void setVDevSilent(const std::string& secureIP, bool silent);
bool vdevIsSilent(const std::string& secureIP);

}  // namespace lumarest::daemonvdev
