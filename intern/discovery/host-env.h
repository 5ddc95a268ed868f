#pragma once
// The scan's senders on this host: the real sweep, ONVIF search, arp.exe, vendor table, resolver
// and UDP name queries.
#include "intern/discovery/scan.h"

namespace lumarest::discovery {

Env HostEnv();

}  // namespace lumarest::discovery
