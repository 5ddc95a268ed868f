#pragma once
// Runs one Windows PowerShell command and hands back its output or a readable error.
#include <string>

#include "intern/common/result.h"

namespace lumarest::powershell {

// %SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe (C:\Windows without SystemRoot).
std::string getPowerShellPath();

// Starts PowerShell with "-Command" and the command as one argument and waits for it, without a
// time limit. Standard output exactly as written on success; on failure the run error, followed by
// ": " and the trimmed standard error when PowerShell wrote any. Values from outside must not be
// spliced into the command text: callers check them against a strict pattern first.
common::Result<std::string> Exec(const std::string& command);

}  // namespace lumarest::powershell
