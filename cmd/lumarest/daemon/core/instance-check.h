#pragma once
#include "intern/common/result.h"

namespace lumarest::daemon {

// Opens a TCP listener on 0.0.0.0 at the port and closes it at once.
common::Status OpenTcp4ListenerOnce(int port);

}  // namespace lumarest::daemon
