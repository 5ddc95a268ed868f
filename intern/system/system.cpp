#include "intern/system/system.h"

#include <fmt/format.h>

#include <mutex>

#include "intern/logging/logging.h"
#include "intern/platform/platform.h"

namespace lumarest::system {

namespace {
std::mutex& FuncMu() {
  static std::mutex mu;
  return mu;
}
std::function<common::Result<std::uint64_t>(const std::string&)>& Func() {
  static std::function<common::Result<std::uint64_t>(const std::string&)> fn;
  return fn;
}
}  // namespace

common::Result<std::uint64_t> GetAvailableDiskSpace(const std::string& folder) {
  std::function<common::Result<std::uint64_t>(const std::string&)> fn;
  {
    std::lock_guard lock(FuncMu());
    fn = Func();
  }
  auto free = fn ? fn(folder) : platform::FreeBytes(folder);
  if (!free) return free.error().Wrap("failed to check disk space");
  return free;
}

common::Status CheckDiskSpace(const std::string& folder, std::uint64_t need) {
  auto free = GetAvailableDiskSpace(folder);
  if (!free) return free.error();
  if (*free >= need) return {};
  logging::Warnf("daemon", "Low disk space warning: only {} bytes available, need {} bytes", *free, need);
  return common::Error(fmt::format("insufficient disk space: {} bytes available, need {} bytes", *free, need));
}

void SetFreeSpaceFuncForTest(std::function<common::Result<std::uint64_t>(const std::string&)> fn) {
  std::lock_guard lock(FuncMu());
  Func() = std::move(fn);
}

}  // namespace lumarest::system
