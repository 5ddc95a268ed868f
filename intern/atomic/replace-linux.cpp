#include <cerrno>
#include <cstdio>
#include <cstring>

#include "intern/atomic/replace.h"

namespace lumarest::atomic {

// rename replaces the target in one step, whoever holds it open.
common::Status ReplaceTarget(const std::string& source, const std::string& target, const ReplacePolicy&) {
  if (std::rename(source.c_str(), target.c_str()) == 0) return {};
  int err = errno;
  return common::Error("replace " + target + ": " + std::strerror(err),
                       err == EACCES || err == EPERM ? common::ErrorKind::kDenied : common::ErrorKind::kOther);
}

}  // namespace lumarest::atomic
