#pragma once
// Children that may outlive this process: started in a new process group, with their output
// appended to a file that already exists (or discarded), and waited for by an owned task.
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "intern/common/result.h"

namespace lumarest::platform {

// A file opened for appending, write only. It is never created: a missing file is an error.
class AppendOnlyFile {
 public:
  AppendOnlyFile() = default;
  ~AppendOnlyFile();
  AppendOnlyFile(AppendOnlyFile&& o) noexcept;
  AppendOnlyFile& operator=(AppendOnlyFile&& o) noexcept;
  AppendOnlyFile(const AppendOnlyFile&) = delete;
  AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

  static common::Result<AppendOnlyFile> OpenExisting(const std::string& path);
  bool IsOpen() const;
  void Close();

 private:
  friend class DetachedChild;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

class DetachedChild {
 public:
  DetachedChild() = default;
  ~DetachedChild();
  DetachedChild(DetachedChild&& o) noexcept;
  DetachedChild& operator=(DetachedChild&& o) noexcept;
  DetachedChild(const DetachedChild&) = delete;
  DetachedChild& operator=(const DetachedChild&) = delete;

  // path with args as its arguments (no shell), the inherited environment plus extraEnv. The
  // child's stdout and stderr go to output when it is open, else nowhere; its stdin is empty.
  // The file stays open here until the child has been waited for.
  static common::Result<DetachedChild> Start(const std::string& path, const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& extraEnv,
                                             AppendOnlyFile output);
  int Pid() const { return pid_; }
  // Blocks until the child has exited (true) or stop is requested (false: the child goes on).
  // Closes the output file once the child has exited.
  bool Wait(std::stop_token stop = {});

 private:
  int pid_ = 0;
  bool exited_ = false;
#ifdef _WIN32
  void* process_ = nullptr;
#endif
  AppendOnlyFile output_;
};

// The path of this program's executable.
common::Result<std::string> OwnExecutable();

}  // namespace lumarest::platform
