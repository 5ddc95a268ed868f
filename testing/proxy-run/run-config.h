#pragma once
// What one proxy run is told: its ports, its own GUID and the peers to register. Given either as a
// small JSON file (--config) or as command-line options; both fill the same record.
#include <string>
#include <tuple>
#include <vector>

#include "intern/common/fields.h"
#include "intern/common/result.h"

namespace lumarest::proxyrun {

struct PeerSpec {
  std::string guid;
  std::string publicKey;  // echoed back so that the caller can match ports to WireGuard peers
  std::string endpoint;   // "ip:port" of the peer's public proxy port
  std::string name;
  bool cloaked = false;
  bool operator==(const PeerSpec&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("guid", &PeerSpec::guid), common::Field("publicKey", &PeerSpec::publicKey),
                           common::Field("endpoint", &PeerSpec::endpoint),
                           common::Field("name", &PeerSpec::name, common::kOmitEmpty),
                           common::Field("cloaked", &PeerSpec::cloaked));
  }
};

struct RunConfig {
  int listenPort = 0;
  int wgPort = 0;
  std::string guid;
  bool trace = false;
  std::vector<PeerSpec> peers;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("listenPort", &RunConfig::listenPort),
                           common::Field("wgPort", &RunConfig::wgPort),
                           common::Field("guid", &RunConfig::guid, common::kOmitEmpty),
                           common::Field("trace", &RunConfig::trace, common::kOmitEmpty),
                           common::Field("peers", &RunConfig::peers));
  }
};

// One peer's registration as the run reports it.
struct PeerPort {
  std::string guid;
  std::string publicKey;
  std::string endpoint;
  bool cloaked = false;
  int localPort = 0;
  bool operator==(const PeerPort&) const = default;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("guid", &PeerPort::guid), common::Field("publicKey", &PeerPort::publicKey),
                           common::Field("endpoint", &PeerPort::endpoint), common::Field("cloaked", &PeerPort::cloaked),
                           common::Field("localPort", &PeerPort::localPort));
  }
};

struct RunReport {
  int listenPort = 0;
  int wgPort = 0;
  std::vector<PeerPort> peers;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("listenPort", &RunReport::listenPort),
                           common::Field("wgPort", &RunReport::wgPort), common::Field("peers", &RunReport::peers));
  }
};

extern const char* const kUsage;

// argv without the program name. readFile gives a file's text (injected for tests).
common::Result<RunConfig> ParseArgs(const std::vector<std::string>& args,
                                    common::Result<std::string> (*readFile)(const std::string& path));
common::Result<std::string> ReadTextFile(const std::string& path);

// The report as one line of JSON.
std::string ReportLine(const RunReport& r);

}  // namespace lumarest::proxyrun
