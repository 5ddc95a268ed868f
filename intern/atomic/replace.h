#pragma once
// The one-step move of a finished temporary file over its target.
#include <chrono>
#include <string>

#include "intern/common/result.h"

namespace lumarest::atomic {

// How long a replace keeps trying while other processes hold the target (Windows only: elsewhere
// the first attempt decides).
struct ReplacePolicy {
  int maxAttempts = 60;
  std::chrono::milliseconds firstDelay{1};
  std::chrono::milliseconds maxDelay{50};
  std::chrono::milliseconds budget{3000};
  // The new file keeps the access it was created with, never the old target's.
  bool keepSourceSecurity = false;
};

common::Status ReplaceTarget(const std::string& source, const std::string& target, const ReplacePolicy& policy = {});

}  // namespace lumarest::atomic
