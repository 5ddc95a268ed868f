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
    // After a failed rotation the next try waits this long, doubled per further failure up to
    // maxRetryWait; lines that would pass the limit meanwhile are dropped.
    std::chrono::seconds firstRetryWait{1};
    std::chrono::seconds maxRetryWait{300};
  };

  RotatingFile(std::string path, Settings settings,
               std::function<std::chrono::system_clock::time_point()> now = nullptr);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Opens (creating) the file; false with a reason when it cannot.
  bool Open(std::string* error);
  // Appends; rotates first when the write would pass the size limit. False when the line could
  // not be written as asked: a write error, or a rotation that failed. The line that meets a
  // failed rotation is still appended (the file passes its limit by that one line); later ones
  // are dropped until a retry succeeds.
  // With rotated given, a rotation's backup is named there and left to the caller's Compress (a
  // caller holding its own lock compresses after releasing it); otherwise it is compressed here.
  bool Write(std::string_view data, std::string* rotated = nullptr);
  // Rotates now, whatever the size; false with the reason when the file cannot be renamed.
  bool Rotate(std::string* error, std::string* rotated = nullptr);
  // Compresses a backup that Write or Rotate named, then prunes the old ones.
  void Compress(const std::string& rotated);
  // Tests: called as a compression begins, with the backup's name.
  static void SetCompressHookForTest(std::function<void(const std::string&)> hook);
  // Why the last rotation failed; empty once one has succeeded.
  std::string LastError() const;
  // Failed rotations and lines dropped, both counted since the file was made.
  std::uint64_t Failures() const;
  std::uint64_t Dropped() const;
  const std::string& Path() const { return path_; }

  // The backups beside the log, newest first (compressed or not).
  std::vector<std::string> Backups() const;
  // The backup name for a rotation at a local time: NAME-YYYY-MM-DDThh-mm-ss.mmm.EXT
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point when);

 private:
  bool OpenLocked(std::string* error);
  bool RotateLocked(std::string* error, std::string* rotated);
  void Prune();

  std::string path_;
  Settings settings_;
  std::function<std::chrono::system_clock::time_point()> now_;
  void NoteFailureLocked(const std::string& error);

  mutable std::mutex mu_;
  std::mutex maintenanceMu_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  std::string lastError_;
  std::uint64_t failures_ = 0;
  std::uint64_t dropped_ = 0;
  std::chrono::seconds retryWait_{0};
  std::chrono::system_clock::time_point retryAt_{};
};

}  // namespace lumarest::logging
