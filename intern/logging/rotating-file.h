#pragma once
// A size-rotating log file: past maxBytes the file is renamed with the local time of the
// rotation before its extension, gzip-compressed beside it, and old backups are pruned.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumarest::logging {

class RotatingFile {
 public:
  struct Settings {
    std::uint64_t maxBytes = 10ull * 1024 * 1024;
    int maxBackups = 3;
    std::chrono::hours maxAge = std::chrono::hours(24 * 28);
  };

  RotatingFile(std::string path, Settings settings,
               std::function<std::chrono::system_clock::time_point()> now = nullptr);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens (creating) the file; false with a reason when it cannot.
  bool Open(std::string* error);
  // Appends; rotates first when the write would pass the size limit.
  bool Write(std::string_view data);
  // Rotates now, whatever the size.
  bool Rotate(std::string* error);
  const std::string& Path() const { return path_; }

  // The backups beside the log, newest first (compressed or not).
  std::vector<std::string> Backups() const;
  // The backup name for a rotation at a local time: NAME-YYYY-MM-DDThh-mm-ss.mmm.EXT
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point when);

 private:
  bool OpenLocked(std::string* error);
  bool RotateLocked(std::string* error, std::string* rotated);
  void Compress(const std::string& rotated);
  void Prune();

  std::string path_;
  Settings settings_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::mutex mu_;
  std::mutex maintenanceMu_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace lumarest::logging
