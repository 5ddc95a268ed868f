#include "cmd/lumarest-ui/app/logview/logview.h"

#include <iostream>

#include "intern/common/clock.h"
#include "intern/util/shared-file.h"
#include "intern/util/util.h"

namespace lumarest::app {
namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ViewForm(std::string_view line) {
  // Characters, not bytes: the agent's date is ASCII, so 11 bytes are 11 characters when the
  // line is long enough to hold one.
  std::size_t chars = 0;
  for (unsigned char c : line) chars += (c & 0xC0) != 0x80;
  return chars >= 12 ? std::string(line.substr(11)) : std::string(line);
}

void CircularBuffer::Push(std::string line) {
  std::lock_guard lock(mu_);
  slots_[end_] = std::move(line);
  end_ = (end_ + 1) % kLogRingLines;
  if (full_) start_ = (start_ + 1) % kLogRingLines;
  else if (end_ == start_) full_ = true;
}

void CircularBuffer::Clear() {
  std::lock_guard lock(mu_);
  for (auto& s : slots_) std::string().swap(s);
  start_ = end_ = 0;
  full_ = false;
}

std::vector<std::string> CircularBuffer::GetData() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (full_) {
    out.reserve(kLogRingLines);
    for (std::size_t i = 0; i < kLogRingLines; ++i)
      out.push_back(ViewForm(TrimSpace(slots_[(start_ + i) % kLogRingLines])));
  } else {
    out.reserve(end_);
    for (std::size_t i = 0; i < end_; ++i) out.push_back(ViewForm(slots_[i]));
  }
  return out;
}

LogBuffer::LogBuffer(std::string path, Emit emit, std::chrono::milliseconds idle)
    : path_(std::move(path)), emit_(std::move(emit)), idle_(idle) {}

LogBuffer::~LogBuffer() { Stop(); }

void LogBuffer::Start(common::TaskGroup& tasks) {
  {
    std::lock_guard lock(doneMu_);
    if (running_) return;
    running_ = true;
  }
  if (!tasks.Start("log tailer", [this](std::stop_token stop) { Run(stop); }, stop_)) {
    std::lock_guard lock(doneMu_);
    running_ = false;
  }
}

void LogBuffer::Stop() {
  stop_.request_stop();
  std::unique_lock lock(doneMu_);
  doneCv_.wait(lock, [&] { return !running_; });
}

void LogBuffer::Run(std::stop_token stop) {
  struct Done {
    LogBuffer* self;
    ~Done() {
      std::lock_guard lock(self->doneMu_);
      self->running_ = false;
      self->doneCv_.notify_all();
    }
  } done{this};

  // Twice the ring: blank lines are read too, and the ring keeps the last non-empty ones.
  for (const auto& line : util::TailFile(path_, static_cast<int>(2 * kLogRingLines), std::cout)) {
    auto t = TrimSpace(line);
    if (!t.empty()) ring_.Push(std::string(t.substr(0, kMaxLogLine)));
  }
  auto file = util::OpenFileWithoutLock(path_);
  if (!file) {
    std::cout << "Error: " << file.error().Message() << "\n";
    return;
  }
  auto size = file->Size();
  if (!size) {
    std::cout << "Error: " << size.error().Message() << "\n";
    return;
  }
  std::uint64_t offset = *size;
  auto identity = file->Identity();
  std::string pending;
  char buf[4096];
  auto clock = common::RealClock();
  while (!stop.stop_requested()) {
    auto got = file->ReadAt(offset, buf, sizeof buf);
    if (!got) {
      std::cout << "Error: " << got.error().Message() << "\n";
      return;
    }
    bool pushed = false;
    if (*got > 0) {
      offset += *got;
      std::string_view chunk(buf, *got);
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          pending.append(chunk.substr(0, kMaxLogLine - std::min(kMaxLogLine, pending.size())));
          break;
        }
        pending.append(chunk.substr(0, std::min(nl, kMaxLogLine - std::min(kMaxLogLine, pending.size()))));
        chunk.remove_prefix(nl + 1);
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        ring_.Push(std::move(pending));
        pending.clear();
        pushed = true;
      }
    } else {
      // A half-written line counts as read; its rest arrives as a line of its own.
      if (!pending.empty()) {
        ring_.Push(std::move(pending));
        pending.clear();
        pushed = true;
      }
      // Rotated away (the path names another file now) or cut short: read the file now at the
      // path from its start.
      auto nowId = util::FileIdentity(path_);
      auto nowSize = file->Size();
      const bool replaced = nowId.ok() && identity.ok() && *nowId != *identity;
      const bool shrunk = nowSize.ok() && *nowSize < offset;
      if (replaced) {
        if (auto reopened = util::OpenFileWithoutLock(path_)) {
          *file = std::move(*reopened);
          identity = file->Identity();
          offset = 0;
          continue;
        }
      } else if (shrunk) {
        offset = 0;
        continue;
      }
      if (!pushed && !clock->SleepFor(idle_, stop)) break;
    }
    if (emit_) emit_(ring_.GetData());
  }
}

}  // namespace lumarest::app
