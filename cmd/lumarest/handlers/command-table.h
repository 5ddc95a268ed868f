#pragma once
// The command line's table: every command word with its elevation flag, description and
// handler, and the three sub-command maps.
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::handlers {

// The words after the command word in, none on success.
using CommandHandler = std::function<common::Status(const std::vector<std::string>& args)>;

struct CommandMeta {
  bool RequiresRoot = false;
  std::string Description;
  CommandHandler Handler;
};

using CommandMap = std::map<std::string, CommandMeta>;
using SubcommandMap = std::map<std::string, CommandHandler>;

// Built once on first use, read-only afterwards.
const CommandMap& CommandTable();
const SubcommandMap& RouteSubcommands();
const SubcommandMap& ACLSubcommands();
const SubcommandMap& VDeviceSubcommands();

// The first line of an agent log record; used by the upgrade command.
const std::regex& DaemonLinePattern();
// "version not published", recognised by its kind.
common::Error ErrVersionNotPublished();

// The word a typed command resolves to: itself when it is a row, else the one row it begins;
// an ambiguity is an error; a word that begins no row comes back unchanged.
common::Result<std::string> FindCommand(const std::string& typed);
bool RequiresElevation(const std::string& word);
common::Status CheckElevation(const std::string& word, bool elevated);

// The handler of commands whose behaviour is not in this build: fails, never a silent success.
CommandHandler NotBuilt(std::string command);

}  // namespace lumarest::handlers
