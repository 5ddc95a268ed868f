#pragma once
// The hosts of the local network that this device publishes on the overlay, kept in
// vdevices.json. loadedOK tells callers whether the list may be trusted: false until a load or a
// save has succeeded.
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "intern/common/fields.h"
#include "intern/common/result.h"
#include "intern/models/config.h"

namespace lumarest::models {

struct VirtualDevice {
  std::string SecureIP;
  std::string Name;
  std::string Description;
  std::string TargetIP;
  std::string MAC;
  std::string Vendor;
  std::string Ports;
  std::string DefaultPort;
  std::string DefaultService;
  bool Enabled = false;
  Time CreatedAt{};

  static constexpr auto Fields() {
    using common::kOmitEmpty;
    return std::make_tuple(
        common::Field("SecureIP", &VirtualDevice::SecureIP), common::Field("Name", &VirtualDevice::Name),
        common::Field("Description", &VirtualDevice::Description, kOmitEmpty),
        common::Field("TargetIP", &VirtualDevice::TargetIP), common::Field("MAC", &VirtualDevice::MAC, kOmitEmpty),
        common::Field("Vendor", &VirtualDevice::Vendor, kOmitEmpty),
        common::Field("Ports", &VirtualDevice::Ports, kOmitEmpty),
        common::Field("DefaultPort", &VirtualDevice::DefaultPort, kOmitEmpty),
        common::Field("DefaultService", &VirtualDevice::DefaultService, kOmitEmpty),
        common::Field("Enabled", &VirtualDevice::Enabled, kOmitEmpty),
        common::Field("CreatedAt", &VirtualDevice::CreatedAt));
  }
  bool operator==(const VirtualDevice& o) const { return common::FieldsEqual(*this, o); }
};

struct DevicesConfig {
  std::vector<VirtualDevice> VirtualDevices;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("VirtualDevices", &DevicesConfig::VirtualDevices));
  }
};

inline constexpr const char* kVDevicesFile = "vdevices.json";
inline constexpr const char* kLegacyDevicesFile = "devices.json";

class DevicesManager {
 public:
  std::vector<VirtualDevice> GetDevices() const;
  common::Status AddDevice(const VirtualDevice& device);
  common::Status UpdateDevice(const VirtualDevice& device);
  common::Status RemoveDevice(const std::string& secureIP);
  common::Status SetDevices(std::vector<VirtualDevice> devices);
  // One read-modify-write under the store's lock: change edits the list and answers whether it
  // changed anything, which is then saved. Work that runs tools or waits stays outside it; its
  // result is applied here by key, so that a device removed or added meanwhile stays so.
  common::Status Modify(const std::function<bool(std::vector<VirtualDevice>&)>& change);
  common::Status Load();
  // Whether a load or a save has ever succeeded, and the last load's error.
  std::pair<bool, common::Status> LoadState() const;
  std::vector<VirtualDevice> ForSync() const { return GetDevices(); }
  const std::string& FilePath() const { return filePath_; }

 private:
  friend DevicesManager& GetDevicesManager();
  explicit DevicesManager(std::string filePath) : filePath_(std::move(filePath)) {}
  common::Status loadLocked();
  common::Status saveLocked();

  std::string filePath_;
  DevicesConfig instance_;
  bool loadedOK_ = false;
  common::Status loadErr_;
};

// The process-wide store, made (with the legacy file's migration) on first call.
DevicesManager& GetDevicesManager();
// Tests: forgets the store so that the next call makes it again.
void ResetDevicesManagerForTest();

}  // namespace lumarest::models
