#pragma once
// A file opened for reading while other processes keep writing, renaming or deleting it.
#include <cstdint>
#include <string>

#include "intern/common/result.h"

namespace lumarest::util {

class SharedReadFile {
 public:
  SharedReadFile() = default;
  ~SharedReadFile();
  SharedReadFile(SharedReadFile&& o) noexcept;
  SharedReadFile& operator=(SharedReadFile&& o) noexcept;
  SharedReadFile(const SharedReadFile&) = delete;
  SharedReadFile& operator=(const SharedReadFile&) = delete;

  common::Result<std::uint64_t> Size() const;
  // Reads up to n bytes at offset; 0 at the end.
  common::Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) const;
  // Identifies the file itself (not its name), to notice that the path now names another one.
  common::Result<std::string> Identity() const;
  bool IsOpen() const;

 private:
  friend common::Result<SharedReadFile> OpenFileWithoutLock(const std::string& path);
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Read only, sharing read, write and delete access with every other handle.
common::Result<SharedReadFile> OpenFileWithoutLock(const std::string& path);
// The identity of the file now at path.
common::Result<std::string> FileIdentity(const std::string& path);

}  // namespace lumarest::util
