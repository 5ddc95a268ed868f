#include "intern/registry/registry.h"

#include "intern/uuid/uuid.h"

namespace lumarest::registry {

using platform::RegHive;

namespace {
bool IsText(platform::RegType t) { return t == platform::RegType::kSz || t == platform::RegType::kExpandSz; }
}  // namespace

common::Result<std::string> GetCwGUID(platform::Registry& reg) {
  auto key = reg.OpenKey(RegHive::kLocalMachine, kIdentityKey, platform::kRegQuery);
  if (!key) return key.error();
  auto value = (*key)->GetValue(kIdentityValue);
  if (!value) return value.error();
  if (!IsText(value->type))
    return common::Error(
        "registry value " + std::string(kIdentityValue) + " is " + platform::RegTypeName(value->type) + ", not text",
        common::ErrorKind::kInvalid);
  return value->text;
}

common::Status SetCwGUID(const std::string& guid, platform::Registry& reg) {
  auto key = reg.CreateKey(RegHive::kLocalMachine, kIdentityKey, platform::kRegAll);
  if (!key) return key.error();
  return (*key)->SetValue(kIdentityValue, platform::RegValue{.type = platform::RegType::kSz, .text = guid});
}

std::string Stored(platform::Registry& reg) {
  auto got = GetCwGUID(reg);
  if (!got) return "";
  std::string n = uuid::Normalize(*got);
  return uuid::IsValid(n) ? n : "";
}

common::Status Store(const std::string& guid, platform::Registry& reg) { return SetCwGUID(uuid::Normalize(guid), reg); }

void InstallStoredReader() {
  uuid::SetStoredReader([] { return Stored(); });
}

common::Status AddRun(const std::string& name, const std::string& commandLine, platform::Registry& reg) {
  auto key = reg.OpenKey(RegHive::kCurrentUser, kRunKey, platform::kRegSet);
  if (!key) return key.error();
  return (*key)->SetValue(name, platform::RegValue{.type = platform::RegType::kSz, .text = commandLine});
}

common::Status DeleteRun(const std::string& name, platform::Registry& reg) {
  auto key = reg.OpenKey(RegHive::kCurrentUser, kRunKey, platform::kRegSet);
  if (!key) return key.error();
  return (*key)->DeleteValue(name);
}

std::string RunCommandLine(const std::string& exePath) {
  if (exePath.size() >= 2 && exePath.front() == '"' && exePath.back() == '"') return exePath;
  return "\"" + exePath + "\"";
}

common::Result<std::string> GetWindowsInstallationType(platform::Registry& reg) {
  auto key = reg.OpenKey(RegHive::kLocalMachine, kCurrentVersionKey, platform::kRegQuery);
  if (!key) return key.error();
  auto value = (*key)->GetValue("InstallationType");
  if (!value) return value.error();
  return std::string(value->text == "Client" ? "Desktop" : "Server");
}

}  // namespace lumarest::registry
