#pragma once
// The agent's identity and connection-test endpoint on TCP 51820, wired to the tunnel and the
// connection proxy.
#include <stop_token>

namespace lumarest::daemon::signalling {

// Serves until ShutdownAPIServer or a stop of the calling task.
void HostAPIServer(std::stop_token stop);
// Graceful within 5 s; nothing when the endpoint never listened.
void ShutdownAPIServer();

}  // namespace lumarest::daemon::signalling
