#pragma once
// Starting the user's programs: a program with an argument vector (never a shell), a URL handed to
// the desktop's own opener, the handler registered for a URL scheme, an installed program found
// by its executable name, and the open-file dialog. What each system does for a request (which
// program, which arguments) is decided in shared code, keyed by the flavour, so that both
// flavours are tested on either build.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::platform {

class Registry;

enum class LaunchFlavour { kWindows, kLinux };

#ifdef _WIN32
inline constexpr LaunchFlavour kHostFlavour = LaunchFlavour::kWindows;
#else
inline constexpr LaunchFlavour kHostFlavour = LaunchFlavour::kLinux;
#endif

struct FileDialog {
  std::string title;
  std::string startDir;
  std::string filterName;  // one filter: its display name and pattern ("" pattern: any file)
  std::string pattern;
};

// The test setting that answers the open-file dialog without showing it: its value is the chosen
// path, or kFileChoiceCancelled for a cancelled dialog.
inline constexpr const char* kFileChoiceTestSetting = "LUMAREST_TEST_FILE_CHOICE";
inline constexpr const char* kFileChoiceCancelled = ":cancel";

class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual LaunchFlavour Flavour() const = 0;
  // Starts the program with these arguments and returns once it runs (its exit is not observed).
  virtual common::Status Start(const std::string& program, const std::vector<std::string>& args) = 0;
  // The desktop's own opener (Windows: the shell's "open" verb; Linux: xdg-open).
  virtual common::Status ShellOpen(const std::string& target) = 0;
  // The program the system registered for a URL scheme: its friendly name where the system has
  // one, else its executable (Linux: the desktop entry's name); "" for none.
  virtual std::string SchemeHandler(const std::string& scheme) = 0;
  // An installed program by executable name ("vlc.exe"): Windows App Paths, Linux the search path.
  virtual std::string AppPath(const std::string& exeName) = 0;
  // The friendly name the system keeps for a program's path; "" when it keeps none.
  virtual std::string FriendlyAppName(const std::string& path) = 0;
  // A program named without a folder, on the executable search path; "" when absent.
  virtual std::string FindOnPath(const std::string& name);
  // The chosen path, "" when cancelled.
  virtual common::Result<std::string> ChooseFile(const FileDialog& dialog) = 0;
  // Whether a path names an existing file or folder.
  virtual bool PathExists(const std::string& path);
  // A program the user may choose: it exists, is not a folder, and is a program of the flavour
  // (Windows: ".exe"; Linux: an executable file). The error names the path's last element.
  virtual common::Status CheckProgram(const std::string& path);
};

// The running system's launcher.
std::unique_ptr<Launcher> NewSystemLauncher();

// Shared pieces, exposed for tests.
// The search path's entries (PATH, split as the flavour splits it).
std::vector<std::string> SearchPathEntries(LaunchFlavour flavour, std::string_view pathValue);
// The first entry holding a regular file of that name (Linux: executable too); "" when none.
std::string FindInSearchPath(LaunchFlavour flavour, std::string_view pathValue, const std::string& name);
// %NAME% references replaced by the environment's values (an unset one stays as written).
std::string ExpandEnvRefs(std::string_view text, const std::function<std::string(const std::string&)>& env);
// "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\<exe>" of the current user, then of the
// machine: the default value (expanded, quotes and blanks trimmed) that names an existing file.
std::string AppPathFromRegistry(Registry& reg, const std::string& exeName,
                                const std::function<bool(const std::string&)>& isFile);
common::Status CheckProgramFor(LaunchFlavour flavour, const std::string& path);
// Whether cmd.exe may be handed this argument: ASCII letters, digits and "-._@:/" only, so that
// none of its own operators or quotes can reach it.
bool CmdSafeArg(std::string_view arg);
// The answer of the dialog's test setting, when it is set.
std::optional<std::string> FileChoiceFromTestSetting();

}  // namespace lumarest::platform
