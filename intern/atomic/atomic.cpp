#include "intern/atomic/atomic.h"

#include <random>

#include "intern/atomic/replace.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"

namespace lumarest::atomic {

namespace {

std::uint64_t RandomSuffix() {
  std::uint64_t v = 0;
  if (!platform::RandomBytes(&v, sizeof v).ok()) v = std::random_device{}();
  return v % 10'000'000'000ull;
}

// A new temporary file in the target's folder; retried on a name clash.
common::Result<std::pair<platform::WriteFileHandle, std::string>> CreateTemp(const std::string& path,
                                                                              platform::WriteFileHandle::Access access) {
  std::string dir = platform::DirName(path);
  std::string prefix = ".tmp-" + platform::BaseName(path);
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = prefix + std::to_string(RandomSuffix());
    std::string tmp = dir.empty() ? name : platform::JoinPath(dir, name);
    auto h = platform::WriteFileHandle::CreateNew(tmp, access);
    if (h) return std::make_pair(std::move(*h), tmp);
    if (!h.error().Is(common::ErrorKind::kExists)) return h.error();
  }
  return common::Error("open " + path + ": too many temporary files");
}

}  // namespace

common::Status WriteFile(const std::string& path, const Source& source, int mode) {
  // A mode that shuts out group and others makes the file private on Windows too.
  const auto access = (mode & 077) == 0 ? platform::WriteFileHandle::Access::kPrivate
                                        : platform::WriteFileHandle::Access::kShared;
  auto created = CreateTemp(path, access);
  if (!created) return created.error();
  auto& [file, tmp] = *created;
  auto fail = [&, tmpPath = tmp](common::Status st) {
    (void)file.Close();
    (void)platform::RemoveFile(tmpPath);
    return st;
  };
  if (auto st = file.SetMode(mode); !st.ok()) return fail(st);
  if (auto st = source([&](std::string_view chunk) { return file.Write(chunk); }); !st.ok()) return fail(st);
  if (auto st = file.Sync(); !st.ok()) return fail(st);
  if (auto st = file.Close(); !st.ok()) return fail(st);
  ReplacePolicy policy;
  policy.keepSourceSecurity = access == platform::WriteFileHandle::Access::kPrivate;
  if (auto st = ReplaceTarget(tmp, path, policy); !st.ok()) return fail(st);
  return {};
}

common::Status WriteFile(const std::string& path, std::string_view content, int mode) {
  return WriteFile(path, [content](const auto& sink) { return sink(content); }, mode);
}

common::Status ReplaceFile(const std::string& source, const std::string& target) {
  return ReplaceTarget(source, target);
}

}  // namespace lumarest::atomic

#include "intern/system/system.h"

namespace lumarest::atomic {

common::Status WriteStateFile(const std::string& path, std::string_view content) {
  std::string dir = platform::DirName(path);
  if (auto st = system::CheckDiskSpace(dir.empty() ? "." : dir, system::kStateFileFreeSpace); !st.ok()) return st;
  return WriteFile(path, content, 0644);
}

}  // namespace lumarest::atomic
