#pragma once
// The host resolver's cache.
#include "intern/common/result.h"

namespace lumarest::platform {

// Windows: DnsFlushResolverCache of dnsapi.dll (from the system folder). Linux keeps no system-wide
// cache this agent owns: nothing to flush.
common::Status FlushDnsCache();

}  // namespace lumarest::platform
