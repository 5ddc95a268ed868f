#pragma once
// Files opened for durable writes: exclusive creation, a full flush to the disk, removal.
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <string_view>
#include <vector>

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

  // Creates a new file; fails with kExists rather than open an existing one. A private file is
  // the administrators' alone from the moment it exists (Linux: 0600 for its owner; Windows: a
  // protected access list naming only SYSTEM and Administrators), so no byte written to it is
  // ever readable by anyone else.
  enum class Access { kShared, kPrivate };
  static common::Result<WriteFileHandle> CreateNew(const std::string& path, Access access = Access::kShared);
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

// Who may open a file, as far as the tests of private files need to know. Linux: mode bits and
// owner uid. Windows: whether the access list is protected from inheritance, and the SIDs (as
// "S-1-5-18" texts) of its allowing entries.
struct FileAccessInfo {
  int mode = 0;
  long owner = -1;
  bool protectedAcl = false;
  std::vector<std::string> allowed;
};
common::Result<FileAccessInfo> DescribeFileAccess(const std::string& path);
// The access a private file is created with.
common::Result<FileAccessInfo> PrivateFileAccess();
// False where the system cannot keep a file's own access list (Wine without extended attributes
// derives it from the mode bits): DescribeFileAccess then says nothing about what was asked.
bool FileAccessListsKept();
// Gives an existing file the private access of WriteFileHandle::Access::kPrivate.
common::Status MakeFilePrivate(const std::string& path);

// A new folder "<parent>/<prefix><random>" that none but its creator may open: Linux mode 0700;
// Windows an access list, applied by the creation itself and inherited by what is made inside,
// naming only SYSTEM and Administrators. An existing name is never reused. Returns its path.
common::Result<std::string> MakePrivateDir(const std::string& parent, const std::string& prefix);

common::Status RemoveFile(const std::string& path);
common::Status CreateDirectories(const std::string& path, int mode = 0755);
common::Result<std::string> ReadWholeFile(const std::string& path);
// The file's bytes in order, through one buffer of `block` bytes: fn gets every full block, then
// the rest. For a look at a large file that needs no copy of it.
common::Status ReadFileInBlocks(const std::string& path, std::size_t block,
                                const std::function<void(std::string_view)>& fn);

// What tells one version of a file from the next without reading it: its size, times and, where
// the system has one, its identity (a file replaced by a rename is another file).
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;
  std::uint64_t id = 0;
  std::uint64_t volume = 0;
  // Last changed over two seconds before the stamp was taken. A younger file can change again
  // within the same tick of the file system's clock without its stamp changing, so only a
  // settled stamp may stand in for reading the file.
  bool settled = false;
  bool operator==(const FileStamp& o) const {
    return size == o.size && modified == o.modified && changed == o.changed && id == o.id && volume == o.volume;
  }
};
std::optional<FileStamp> StampOf(const std::string& path);

}  // namespace lumarest::platform
