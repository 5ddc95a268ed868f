#include "cmd/lumarest/handlers/informational.h"

#include "cmd/lumarest/screens/status.h"
#include "cmd/lumarest/screens/usage.h"
#ifdef LUMAREST_SERVICE_COMMANDS
#include "cmd/lumarest/daemon/core/service-commands.h"
#endif

namespace lumarest::handlers {

common::Status HandleStatus(const std::vector<std::string>& args) {
  screens::StatusMulti(args);
  return {};
}

common::Status HandleHelp(const std::vector<std::string>&) {
  screens::Usage();
  return {};
}

CommandHandler ServiceHandler(const std::string& command) {
#ifdef LUMAREST_SERVICE_COMMANDS
  return [command](const std::vector<std::string>& args) { return daemon::RunServiceCommand(command, args); };
#else
  return NotBuilt(command);
#endif
}

}  // namespace lumarest::handlers
