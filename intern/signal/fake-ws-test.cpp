#include "intern/signal/fake-ws-test.h"

#include "intern/logging/logging.h"

namespace lumarest::signal::testing {

LogCapture::LogCapture() {
  logging::UpdateSettings("trace", {"signal", "conn"});
  logging::SetSinkForTest([this](const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  });
}

LogCapture::~LogCapture() {
  logging::SetSinkForTest(nullptr);
  logging::UpdateSettings("info", {});
}

bool LogCapture::Has(const std::string& part) {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

std::vector<std::string> LogCapture::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace lumarest::signal::testing
