#include "intern/models/vdevices.h"

#include <algorithm>
#include <mutex>

#include "intern/atomic/atomic.h"
#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/models/json-record.h"
#include "intern/models/store-file.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"
#include "intern/system/system.h"

namespace lumarest::models {

namespace {

constexpr const char* kArea = "daemon";

// One lock for the manager's creation and every method, as the store is one per process.
std::shared_mutex gDevicesMu;
std::unique_ptr<DevicesManager> gDevices;

}  // namespace

std::vector<VirtualDevice> DevicesManager::GetDevices() const {
  std::shared_lock lock(gDevicesMu);
  return instance_.VirtualDevices;
}

common::Status DevicesManager::AddDevice(const VirtualDevice& device) {
  std::unique_lock lock(gDevicesMu);
  auto& list = instance_.VirtualDevices;
  auto it = std::find_if(list.begin(), list.end(), [&](const VirtualDevice& d) { return d.SecureIP == device.SecureIP; });
  if (it != list.end()) *it = device;
  else list.push_back(device);
  return saveLocked();
}

common::Status DevicesManager::UpdateDevice(const VirtualDevice& device) {
  std::unique_lock lock(gDevicesMu);
  auto& list = instance_.VirtualDevices;
  auto it = std::find_if(list.begin(), list.end(), [&](const VirtualDevice& d) { return d.SecureIP == device.SecureIP; });
  if (it == list.end()) return {};
  *it = device;
  return saveLocked();
}

common::Status DevicesManager::RemoveDevice(const std::string& secureIP) {
  std::unique_lock lock(gDevicesMu);
  auto& list = instance_.VirtualDevices;
  auto it = std::find_if(list.begin(), list.end(), [&](const VirtualDevice& d) { return d.SecureIP == secureIP; });
  if (it == list.end()) return {};
  list.erase(it);
  return saveLocked();
}

common::Status DevicesManager::SetDevices(std::vector<VirtualDevice> devices) {
  std::unique_lock lock(gDevicesMu);
  instance_.VirtualDevices = std::move(devices);
  return saveLocked();
}

common::Status DevicesManager::Modify(const std::function<bool(std::vector<VirtualDevice>&)>& change) {
  std::unique_lock lock(gDevicesMu);
  if (!change(instance_.VirtualDevices)) return {};
  return saveLocked();
}

common::Status DevicesManager::Load() {
  std::unique_lock lock(gDevicesMu);
  return loadLocked();
}

std::pair<bool, common::Status> DevicesManager::LoadState() const {
  std::shared_lock lock(gDevicesMu);
  return {loadedOK_, loadErr_};
}

common::Status DevicesManager::loadLocked() {
  common::Status st;
  auto text = ReadStoreFile(filePath_);
  if (!text) {
    st = text.error();
  } else if (auto j = ParseStoreText(*text); !j) {
    st = j.error().Wrap("decode " + filePath_);
  } else {
    DevicesConfig decoded;
    if (auto d = json::DecodeRecord(*j, decoded, "DevicesConfig"); !d.ok()) {
      st = d.error().Wrap("decode " + filePath_);
    } else {
      instance_ = std::move(decoded);
      loadedOK_ = true;
      loadErr_ = {};
      return {};
    }
  }
  // An unreadable list stays in memory; the file is kept aside before a save replaces it.
  if (text && !st.ok()) KeepStoreFileAside(filePath_, *text, kArea);
  loadErr_ = st;
  return st;
}

common::Status DevicesManager::saveLocked() {
  const std::string dir = platform::DirName(filePath_);
  if (auto st = platform::CreateDirectories(dir, 0755); !st.ok()) return st;
  if (auto st = system::CheckDiskSpace(dir, system::kStateFileFreeSpace); !st.ok()) {
    logging::Errorf(kArea, "Cannot save vdevices.json: {}", st.Message());
    return st;
  }
  std::string text;
  try {
    text = json::ToText(instance_, 2);
  } catch (const std::exception& e) {
    return common::Error(std::string("encode vdevices.json: ") + e.what());
  }
  if (auto st = atomic::WriteFile(filePath_, text, 0644); !st.ok()) return st;
  loadedOK_ = true;
  loadErr_ = {};
  return {};
}

DevicesManager& GetDevicesManager() {
  {
    std::shared_lock lock(gDevicesMu);
    if (gDevices) return *gDevices;
  }
  std::unique_lock lock(gDevicesMu);
  if (gDevices) return *gDevices;
  const std::string dir = config::Dirs().configDir;
  const std::string path = platform::JoinPath(dir, kVDevicesFile);
  logging::Debugf(kArea, "Initializing DevicesManager: {}", path);
  const std::string legacy = platform::JoinPath(dir, kLegacyDevicesFile);
  if (platform::FileExists(legacy) && !platform::FileExists(path)) {
    if (auto st = platform::ReplaceFile(legacy, path); st.ok())
      logging::Infof(kArea, "Migrated {} -> {}", kLegacyDevicesFile, kVDevicesFile);
    else
      logging::Warnf(kArea, "Failed to migrate {} -> {}: {}", kLegacyDevicesFile, kVDevicesFile, st.Message());
  }
  gDevices.reset(new DevicesManager(path));
  if (auto st = gDevices->loadLocked(); !st.ok())
    logging::Debugf(kArea, "No vdevices.json found, starting fresh: {}", st.Message());
  return *gDevices;
}

void ResetDevicesManagerForTest() {
  std::unique_lock lock(gDevicesMu);
  gDevices.reset();
}

}  // namespace lumarest::models
