#pragma once
// Lines about what outside senders do (a bad request, an unknown node, a relayed notice) are
// written at most once per interval per sender, so that a flood cannot fill the log; the next
// line written for that sender tells how many were held back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lumarest::logging {

class SourceLimiter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // now: the time source (tests inject one); maxSources bounds the senders remembered, past it
  // the ones not heard from within the interval are forgotten and, if none is, new senders share
  // one allowance.
  explicit SourceLimiter(std::chrono::nanoseconds interval = std::chrono::minutes(1),
                         std::function<TimePoint()> now = {}, std::size_t maxSources = 4096);

  // nullopt: hold this line back. Otherwise write it, with the count of lines held back for this
  // sender since the last one written.
  std::optional<std::uint64_t> Admit(std::string_view source);

  // " (N similar lines held back)" for N > 0, else empty: appended to the line written.
  static std::string HeldBackNote(std::uint64_t heldBack);

  std::size_t SourcesForTest() const;

 private:
  struct Entry {
    TimePoint last;
    std::uint64_t heldBack = 0;
  };
  const std::chrono::nanoseconds interval_;
  const std::function<TimePoint()> now_;
  const std::size_t maxSources_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sources_;
};

// The address part of "ip:port" or "[ip]:port"; the text itself when it has no port.
std::string_view SourceHost(std::string_view address);

}  // namespace lumarest::logging
