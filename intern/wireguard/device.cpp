#include "intern/wireguard/device.h"

#include <atomic>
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

std::atomic<std::uint64_t> changesAsked{0};

// Counts every change asked of a device, made or failed (a failed one may have been applied in part).
class CountingClient : public DeviceClient {
 public:
  explicit CountingClient(std::unique_ptr<DeviceClient> inner) : inner_(std::move(inner)) {}
  common::Result<Device> GetDevice(const std::string& name) override { return inner_->GetDevice(name); }
  common::Result<Device> GetInterface(const std::string& name) override { return inner_->GetInterface(name); }
  common::Result<std::vector<std::string>> Devices() override { return inner_->Devices(); }
  common::Status ConfigureDevice(const std::string& name, const DeviceChange& change) override {
    changesAsked.fetch_add(1);
    auto st = inner_->ConfigureDevice(name, change);
    changesAsked.fetch_add(1);  // and once it is made: a read taken meanwhile does not hold either
    return st;
  }

 private:
  std::unique_ptr<DeviceClient> inner_;
};
}  // namespace

std::unique_ptr<DeviceClient> OpenDeviceClient() {
  std::function<std::unique_ptr<DeviceClient>()> f;
  {
    std::lock_guard lock(FactoryMu());
    f = Factory();
  }
  return std::make_unique<CountingClient>(f ? f() : NewPlatformDeviceClient());
}

std::uint64_t DeviceChangesAsked() { return changesAsked.load(); }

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
