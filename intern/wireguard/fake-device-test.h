#pragma once
// An in-memory WireGuard device with the change semantics of the real one, for tests.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "intern/wireguard/device.h"

namespace lumarest::wireguard::testing {

class FakeDevices {
 public:
  std::mutex mu;
  std::map<std::string, Device> devices;
  std::vector<DeviceChange> changes;  // every change applied, in order
  int reads = 0;

  void Install() {
    SetDeviceClientFactoryForTest([this] { return std::unique_ptr<DeviceClient>(new Client(this)); });
  }
  static void Uninstall() { SetDeviceClientFactoryForTest(nullptr); }

  Device& Add(const std::string& name, const Key& priv = Key{}) {
    std::lock_guard lock(mu);
    auto& d = devices[name];
    d.Name = name;
    d.PrivateKey = priv;
    return d;
  }
  void Remove(const std::string& name) {
    std::lock_guard lock(mu);
    devices.erase(name);
  }
  DevicePeer* Peer(const std::string& name, const Key& key) {
    std::lock_guard lock(mu);
    auto it = devices.find(name);
    if (it == devices.end()) return nullptr;
    for (auto& p : it->second.Peers)
      if (p.PublicKey == key) return &p;
    return nullptr;
  }

 private:
  class Client : public DeviceClient {
   public:
    explicit Client(FakeDevices* f) : f_(f) {}
    common::Result<Device> GetDevice(const std::string& name) override {
      std::lock_guard lock(f_->mu);
      ++f_->reads;
      auto it = f_->devices.find(name);
      if (it == f_->devices.end()) return common::Error("device " + name + " does not exist", common::ErrorKind::kNotExist);
      return it->second;
    }
    common::Result<std::vector<std::string>> Devices() override {
      std::lock_guard lock(f_->mu);
      std::vector<std::string> out;
      for (auto& [n, d] : f_->devices) out.push_back(n);
      return out;
    }
    common::Status ConfigureDevice(const std::string& name, const DeviceChange& c) override {
      std::lock_guard lock(f_->mu);
      auto it = f_->devices.find(name);
      if (it == f_->devices.end()) return common::Error("device " + name + " does not exist", common::ErrorKind::kNotExist);
      f_->changes.push_back(c);
      auto& d = it->second;
      if (c.PrivateKey) d.PrivateKey = *c.PrivateKey;
      if (c.ListenPort) d.ListenPort = *c.ListenPort == 0 ? 40000 : *c.ListenPort;
      if (c.ReplacePeers) d.Peers.clear();
      for (const auto& pc : c.Peers) {
        auto p = std::find_if(d.Peers.begin(), d.Peers.end(), [&](auto& x) { return x.PublicKey == pc.PublicKey; });
        if (pc.Remove) {
          if (p != d.Peers.end()) d.Peers.erase(p);
          continue;
        }
        if (p == d.Peers.end()) {
          if (pc.UpdateOnly) continue;
          d.Peers.push_back(DevicePeer{.PublicKey = pc.PublicKey, .ProtocolVersion = 1});
          p = d.Peers.end() - 1;
        }
        if (pc.Endpoint) p->Endpoint = pc.Endpoint;
        if (pc.PersistentKeepalive) p->PersistentKeepaliveInterval = *pc.PersistentKeepalive;
        if (pc.ReplaceAllowedIPs) p->AllowedIPs.clear();
        for (const auto& n : pc.AllowedIPs)
          if (std::find(p->AllowedIPs.begin(), p->AllowedIPs.end(), n) == p->AllowedIPs.end()) p->AllowedIPs.push_back(n);
      }
      return common::Ok();
    }

   private:
    FakeDevices* f_;
  };
};

}  // namespace lumarest::wireguard::testing
