#pragma once
// Windows only: a TLS client stream on Schannel.
#include "intern/netwk/ws-socket.h"

namespace lumarest::netwk::wssock {

common::Result<std::unique_ptr<Stream>> SchannelClient(std::unique_ptr<Stream> tcp, const std::string& host, Deadline deadline);

}  // namespace lumarest::netwk::wssock
