#pragma once
// Tests only: an in-memory registry, names compared without case, that can be told to refuse
// writes.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "intern/platform/registry.h"

namespace lumarest::registry::testing {

class FakeRegistry final : public platform::Registry {
 public:
  using Values = std::map<std::string, platform::RegValue>;

  common::Result<std::unique_ptr<platform::RegistryKey>> OpenKey(platform::RegHive hive, const std::string& path,
                                                                 unsigned access) override {
    std::lock_guard lock(state_->mu);
    const std::string id = Id(hive, path);
    if (!state_->keys.count(id))
      return common::Error("The system cannot find the file specified.", common::ErrorKind::kNotExist);
    return std::unique_ptr<platform::RegistryKey>(new Key(state_, id, access));
  }
  common::Result<std::unique_ptr<platform::RegistryKey>> CreateKey(platform::RegHive hive, const std::string& path,
                                                                   unsigned access) override {
    std::lock_guard lock(state_->mu);
    if (state_->refuseWrites) return common::Error("Access is denied.", common::ErrorKind::kDenied);
    const std::string id = Id(hive, path);
    state_->keys[id];
    return std::unique_ptr<platform::RegistryKey>(new Key(state_, id, access));
  }
  common::Status DeleteKey(platform::RegHive hive, const std::string& path) override {
    std::lock_guard lock(state_->mu);
    if (state_->keys.erase(Id(hive, path)) == 0) return common::Error("not found", common::ErrorKind::kNotExist);
    return {};
  }

  void Set(platform::RegHive hive, const std::string& path, const std::string& name, platform::RegValue v) {
    std::lock_guard lock(state_->mu);
    state_->keys[Id(hive, path)][Lower(name)] = std::move(v);
  }
  const platform::RegValue* Get(platform::RegHive hive, const std::string& path, const std::string& name) const {
    std::lock_guard lock(state_->mu);
    auto k = state_->keys.find(Id(hive, path));
    if (k == state_->keys.end()) return nullptr;
    auto v = k->second.find(Lower(name));
    return v == k->second.end() ? nullptr : &v->second;
  }
  void RefuseWrites(bool refuse) {
    std::lock_guard lock(state_->mu);
    state_->refuseWrites = refuse;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, Values> keys;
    bool refuseWrites = false;
  };
  class Key final : public platform::RegistryKey {
   public:
    Key(std::shared_ptr<State> s, std::string id, unsigned access)
        : s_(std::move(s)), id_(std::move(id)), access_(access) {}
    common::Result<platform::RegValue> GetValue(const std::string& name) override {
      std::lock_guard lock(s_->mu);
      auto& vals = s_->keys[id_];
      auto it = vals.find(Lower(name));
      if (it == vals.end())
        return common::Error("The system cannot find the file specified.", common::ErrorKind::kNotExist);
      return it->second;
    }
    common::Status SetValue(const std::string& name, const platform::RegValue& value) override {
      std::lock_guard lock(s_->mu);
      if (!(access_ & platform::kRegSet) || s_->refuseWrites)
        return common::Error("Access is denied.", common::ErrorKind::kDenied);
      s_->keys[id_][Lower(name)] = value;
      return {};
    }
    common::Status DeleteValue(const std::string& name) override {
      std::lock_guard lock(s_->mu);
      if (!(access_ & platform::kRegSet)) return common::Error("Access is denied.", common::ErrorKind::kDenied);
      if (s_->keys[id_].erase(Lower(name)) == 0) return common::Error("not found", common::ErrorKind::kNotExist);
      return {};
    }

   private:
    std::shared_ptr<State> s_;
    std::string id_;
    unsigned access_;
  };

  static std::string Lower(std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }
  static std::string Id(platform::RegHive hive, const std::string& path) {
    return (hive == platform::RegHive::kLocalMachine ? "hklm\\" : "hkcu\\") + Lower(path);
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace lumarest::registry::testing
