#pragma once
// Files opened for durable writes: exclusive creation, a full flush to the disk, removal.
#include <string>
#include <string_view>

#include "intern/common/result.h"

namespace lumarest::platform {

class WriteFileHandle {
 public:
  WriteFileHandle() = default;
  ~WriteFileHandle();
  WriteFileHandle(WriteFileHandle&& o) noexcept;
  WriteFileHandle& operator=(WriteFileHandle&& o) noexcept;
  WriteFileHandle(const WriteFileHandle&) = delete;
  WriteFileHandle& operator=(const WriteFileHandle&) = delete;

  // Creates a new file; fails with kExists rather than open an existing one.
  static common::Result<WriteFileHandle> CreateNew(const std::string& path);
  common::Status SetMode(int mode);
  common::Status Write(std::string_view data);
  // Flushes the file's data to the disk, not only the process's buffers.
  common::Status Sync();
  common::Status Close();
  bool IsOpen() const;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  std::string path_;
};

common::Status RemoveFile(const std::string& path);
common::Status CreateDirectories(const std::string& path, int mode = 0755);
common::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace lumarest::platform
