#pragma once
// Every folder and file path both programs use, the build identity and the interface name,
// fixed once at process start before any other component runs.
#include <string>

#include "intern/common/result.h"

namespace lumarest::config {

extern const std::string BuildVersion;
extern const std::string BuildNumber;
extern const std::string BuildNodeType;
extern const std::string DefaultConfigServer;
extern const std::string DefaultWgInterface;

struct Folders {
  std::string programFilesDir;
  std::string programDataDir;
  std::string system32Dir;
  std::string tempDir;
  std::string configDir;
  std::string installDir;
  std::string configFile;
  std::string wgConfigFile;
  std::string uiExe;
  std::string wgExe;
  std::string wireGuardExe;
  std::string peerStateFile;
  std::string alertsFile;
  std::string proxyStateFile;
  std::string logDir;
  std::string agentLogFile;
  std::string uiLogFile;
  std::string cmdExe;
};

// Reads ProgramFiles, ProgramData, LocalAppData and SystemRoot, in that order. A missing or empty
// one is an error whose message is the text the program prints before it stops.
common::Result<Folders> ComputeFolders();
// The process entry's step: computes the folders or prints "<date time> <message>" on stderr and
// exits with status 1.
void InitFoldersOrExit();
const Folders& Dirs();
// Tests: every folder under root, laid out as on a Windows install.
void SetDirsForTest(const std::string& root);

std::string WgInterface();
void SetWgInterface(std::string name);

bool InContainer();

}  // namespace lumarest::config
