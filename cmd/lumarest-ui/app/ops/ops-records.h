#pragma once
// The records the operations hand to the page; their JSON keys come from the field tables.
#include <cstdint>
#include <string>
#include <vector>

#include "intern/common/fields.h"

namespace lumarest::app::ops {

struct RouteResult {
  bool Success = false;
  std::string Error;
  std::string ErrorCode;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Success", &RouteResult::Success), common::Field("Error", &RouteResult::Error),
                           common::Field("ErrorCode", &RouteResult::ErrorCode));
  }
};

struct VDevAddResult {
  bool Success = false;
  std::string Name, SecureIP, FQDN, MAC, Error, ErrorCode, Warning;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Success", &VDevAddResult::Success), common::Field("Name", &VDevAddResult::Name),
                           common::Field("SecureIP", &VDevAddResult::SecureIP), common::Field("FQDN", &VDevAddResult::FQDN),
                           common::Field("MAC", &VDevAddResult::MAC), common::Field("Error", &VDevAddResult::Error),
                           common::Field("ErrorCode", &VDevAddResult::ErrorCode),
                           common::Field("Warning", &VDevAddResult::Warning));
  }
};

struct LocalVDev {
  std::string SecureIP, TargetIP, Name, Description, MAC, PreviewPorts, CreatedAt;
  bool NotResponding = false;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("SecureIP", &LocalVDev::SecureIP), common::Field("TargetIP", &LocalVDev::TargetIP),
                           common::Field("Name", &LocalVDev::Name), common::Field("Description", &LocalVDev::Description),
                           common::Field("MAC", &LocalVDev::MAC), common::Field("PreviewPorts", &LocalVDev::PreviewPorts),
                           common::Field("CreatedAt", &LocalVDev::CreatedAt),
                           common::Field("NotResponding", &LocalVDev::NotResponding));
  }
};

struct DiscoveredDevice {
  std::string IP, MAC, Vendor, Hostname;
  bool IsOnvif = false;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("IP", &DiscoveredDevice::IP), common::Field("MAC", &DiscoveredDevice::MAC),
                           common::Field("Vendor", &DiscoveredDevice::Vendor),
                           common::Field("Hostname", &DiscoveredDevice::Hostname),
                           common::Field("IsOnvif", &DiscoveredDevice::IsOnvif));
  }
};

struct ScanNetworkResult {
  bool Success = false;
  std::vector<DiscoveredDevice> Devices;
  std::int64_t Count = 0;
  std::string Subnet;
  std::string Error;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Success", &ScanNetworkResult::Success),
                           common::Field("Devices", &ScanNetworkResult::Devices),
                           common::Field("Count", &ScanNetworkResult::Count),
                           common::Field("Subnet", &ScanNetworkResult::Subnet),
                           common::Field("Error", &ScanNetworkResult::Error));
  }
};

struct ConfigServerResult {
  std::string ConfigServer, Error;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("ConfigServer", &ConfigServerResult::ConfigServer),
                           common::Field("Error", &ConfigServerResult::Error));
  }
};

struct VersionInfo {
  std::string Version, Build;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Version", &VersionInfo::Version), common::Field("Build", &VersionInfo::Build));
  }
};

struct RedirFormData {
  bool RedirActive = false;
  std::string RelayHost, RedirTargetNames;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("RedirActive", &RedirFormData::RedirActive),
                           common::Field("RelayHost", &RedirFormData::RelayHost),
                           common::Field("RedirTargetNames", &RedirFormData::RedirTargetNames));
  }
};

}  // namespace lumarest::app::ops
