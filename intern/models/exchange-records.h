#pragma once
// Records that travel between the programs or between devices and belong to no store: the rows
// of the two diagnostic requests and the two-sided connection test's request and answer.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "intern/common/fields.h"
#include "intern/common/result.h"

namespace lumarest::models {

// One value of any JSON kind, kept as it was read.
struct AnyJson {
  nlohmann::ordered_json value;
  bool operator==(const AnyJson& o) const { return value == o.value; }
};
common::Status DecodeJsonValue(const nlohmann::ordered_json& j, AnyJson& out);
// The record codec's writer for AnyJson (found by argument-dependent lookup).
nlohmann::ordered_json Encode(const AnyJson& v);

// One row of the identity check, per hub server and peer.
struct IDCheckResult {
  std::string Name;
  std::string SecureIP;
  std::string Response;        // "alive", "-", "offline", "no tunnel"
  std::int64_t ElapsedMs = 0;  // -1 when not tested
  std::string ConnMode;        // short connection label; "-" when not tested
  std::string TestType;        // "udp", "tcp"; empty when not tested
  std::string Transport;       // hub servers and relay hosts: "udp" or "tls"

  static constexpr auto Fields() {
    return std::make_tuple(
        common::Field("Name", &IDCheckResult::Name), common::Field("SecureIP", &IDCheckResult::SecureIP),
        common::Field("Response", &IDCheckResult::Response), common::Field("ElapsedMs", &IDCheckResult::ElapsedMs),
        common::Field("ConnMode", &IDCheckResult::ConnMode), common::Field("TestType", &IDCheckResult::TestType),
        common::Field("Transport", &IDCheckResult::Transport, common::kOmitEmpty));
  }
  bool operator==(const IDCheckResult& o) const { return common::FieldsEqual(*this, o); }
};

// One row of the probe check, per hub server and peer.
struct IDProbeResult {
  std::string Name;
  bool ProbeOk = false;
  std::int64_t ProbeRTT = 0;  // milliseconds
  bool TunnelOk = false;
  std::int64_t TunnelRTT = 0;  // milliseconds
  std::string Endpoint;        // or "(no endpoint)"
  std::string ConnMode;
  std::string Caps;
  std::string Version;
  std::string Build;
  std::string ProbeSkip;  // why the probe was not sent although the row was tested
  std::string Skip;       // why the row was not tested

  static constexpr auto Fields() {
    return std::make_tuple(
        common::Field("Name", &IDProbeResult::Name), common::Field("ProbeOk", &IDProbeResult::ProbeOk),
        common::Field("ProbeRTT", &IDProbeResult::ProbeRTT), common::Field("TunnelOk", &IDProbeResult::TunnelOk),
        common::Field("TunnelRTT", &IDProbeResult::TunnelRTT), common::Field("Endpoint", &IDProbeResult::Endpoint),
        common::Field("ConnMode", &IDProbeResult::ConnMode), common::Field("Caps", &IDProbeResult::Caps),
        common::Field("Version", &IDProbeResult::Version), common::Field("Build", &IDProbeResult::Build),
        common::Field("ProbeSkip", &IDProbeResult::ProbeSkip), common::Field("Skip", &IDProbeResult::Skip));
  }
  bool operator==(const IDProbeResult& o) const { return common::FieldsEqual(*this, o); }
};

// A two-sided connection test's request, sent over HTTP and over the signal channel.
struct ConnTestRequest {
  std::string NodeID;
  std::string GUID;
  std::string TestType;  // "direct", "relay", "bandwidth", "local"
  bool Enable = false;
  std::int64_t Duration = 0;  // seconds
  std::map<std::string, AnyJson> Params;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("NodeID", &ConnTestRequest::NodeID),
                           common::Field("GUID", &ConnTestRequest::GUID),
                           common::Field("TestType", &ConnTestRequest::TestType),
                           common::Field("Enable", &ConnTestRequest::Enable),
                           common::Field("Duration", &ConnTestRequest::Duration, common::kOmitEmpty),
                           common::Field("Params", &ConnTestRequest::Params, common::kOmitEmpty));
  }
  bool operator==(const ConnTestRequest& o) const { return common::FieldsEqual(*this, o); }
};

struct ConnTestResponse {
  std::string GUID;
  std::string Status;
  std::string Message;
  std::string Error;

  static constexpr auto Fields() {
    return std::make_tuple(common::Field("GUID", &ConnTestResponse::GUID),
                           common::Field("Status", &ConnTestResponse::Status),
                           common::Field("Message", &ConnTestResponse::Message),
                           common::Field("Error", &ConnTestResponse::Error, common::kOmitEmpty));
  }
  bool operator==(const ConnTestResponse& o) const { return common::FieldsEqual(*this, o); }
};

}  // namespace lumarest::models
