#pragma once
// Shared between the common and the per-system parts of the service layer.
#include <string>

namespace lumarest::platform::internal {

// Hands a request to every current InterruptListener.
void DeliverInterrupt(const std::string& name);
// Starts receiving the system's requests; called once, before the first listener waits.
void InstallInterruptSource();
// The dispatcher's answer to whether this is a service, for StartedByServiceManager.
void NoteServiceRole(bool isService);

}  // namespace lumarest::platform::internal
