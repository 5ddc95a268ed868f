#pragma once
// The prerequisites doctor's report as text: this program run with the word "doctor", for the
// agent's "Daemon.RunDoctor" and for `doctor send`. Also the file checks both share.
#include <chrono>
#include <string>

#include "intern/common/result.h"

namespace lumarest::doctor {

inline constexpr std::chrono::seconds kReportTimeout{30};

// What the child printed (output and errors together), cut at the time-out; when it printed
// nothing and failed, "lumarest doctor not run: <why>\n". Never an error.
std::string Report(std::chrono::milliseconds timeout);
// The same with the executable found by the caller (tests run a stand-in).
std::string ReportOf(const common::Result<std::string>& executable, std::chrono::milliseconds timeout);

// %ProgramFiles% (or "C:\Program Files" when unset) joined with "Lumarest".
std::string ProductFolder();
// The file is in the product folder or in a folder of the executable search path.
bool InProductFolderOrOnPath(const std::string& file);
// wireguard.exe and wg.exe.
bool CheckWireguardKernel();
bool CheckWireguardTools();

}  // namespace lumarest::doctor
