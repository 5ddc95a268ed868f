#pragma once
// The virtual-device commands: this device's LAN hosts published on the overlay, managed
// through the agent.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/lumarest/handlers/command-table.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/rpcclient/value.h"

namespace lumarest::handlers {

// What the commands ask besides the agent's pipe; an empty member is the real one.
struct VDevDeps {
  std::function<common::Result<rpcclient::Map>(const std::string& method, const rpcclient::Map& args,
                                               common::Duration timeout)>
      call;
  // Waits for the name to resolve to the address on every authoritative server; pending runs at
  // the first miss.
  std::function<bool(const std::string& name, const std::string& address, std::chrono::milliseconds longest,
                     const std::function<void()>& pending)>
      waitDNS;
  std::function<std::string()> network;         // the overlay network of the configuration
  std::function<std::string()> defaultAddress;  // this computer's address on the default interface
  std::shared_ptr<common::Clock> clock;
};
void SetVDevDeps(VDevDeps deps);

// 1 to 63 characters of letters, digits and inner hyphens, after lower-casing.
bool IsValidHostname(const std::string& name);

common::Status HandleVDevice(const std::vector<std::string>& args);
common::Status HandleVDevices(const std::vector<std::string>& args);
// The handler of a sub-command word: an exact key, else a unique beginning of one of the seven
// main words; none for no match.
common::Result<CommandHandler> FindVDeviceSubcommand(const std::string& word);
// The sub-command map's handlers.
SubcommandMap BuildVDeviceSubcommands();

}  // namespace lumarest::handlers
