#include "intern/wireguard/device.h"

#include <mutex>

namespace lumarest::wireguard {

namespace {
std::mutex& FactoryMu() {
  static std::mutex mu;
  return mu;
}
std::function<std::unique_ptr<DeviceClient>()>& Factory() {
  static std::function<std::unique_ptr<DeviceClient>()> f;
  return f;
}
}  // namespace

std::unique_ptr<DeviceClient> OpenDeviceClient() {
  std::function<std::unique_ptr<DeviceClient>()> f;
  {
    std::lock_guard lock(FactoryMu());
    f = Factory();
  }
  return f ? f() : NewPlatformDeviceClient();
}

void SetDeviceClientFactoryForTest(std::function<std::unique_ptr<DeviceClient>()> factory) {
  std::lock_guard lock(FactoryMu());
  Factory() = std::move(factory);
}

std::string KeyString(const Key& k) { return crypto::Base64Encode(k); }

common::Result<Key> ParseKey(std::string_view base64) {
  auto bytes = crypto::Base64Decode(base64);
  if (!bytes) return bytes.error();
  if (bytes->size() != crypto::kKeySize)
    return common::Error("wgtypes: incorrect key size: " + std::to_string(bytes->size()), common::ErrorKind::kInvalid);
  Key k;
  std::copy(bytes->begin(), bytes->end(), k.begin());
  return k;
}

std::string KeyPrefix(std::string_view keyText) { return std::string(keyText.substr(0, 8)); }

}  // namespace lumarest::wireguard
