#include "intern/platform/dns-cache.h"

namespace lumarest::platform {

common::Status FlushDnsCache() { return common::Ok(); }

}  // namespace lumarest::platform
