#include <condition_variable>
#include <mutex>

#include "intern/util/shared-file.h"
#include "intern/util/util.h"

namespace lumarest::util {

namespace {

constexpr std::size_t kBlock = 4096;

// Where the last n lines begin: counted backwards in whole blocks, each byte looked at once; a
// line end that is the file's last byte ends the last line rather than starting a new one.
common::Result<std::uint64_t> StartOfLastLines(const SharedReadFile& f, std::uint64_t size, int n) {
  std::uint64_t end = size;
  char last = 0;
  if (size > 0) {
    auto r = f.ReadAt(size - 1, &last, 1);
    if (!r) return r.error();
    if (*r == 1 && last == '\n') end = size - 1;
  }
  int found = 0;
  char buf[kBlock];
  while (end > 0) {
    const std::uint64_t begin = end > kBlock ? end - kBlock : 0;
    const std::size_t len = static_cast<std::size_t>(end - begin);
    std::size_t got = 0;
    while (got < len) {
      auto r = f.ReadAt(begin + got, buf + got, len - got);
      if (!r) return r.error();
      if (*r == 0) break;
      got += *r;
    }
    for (std::size_t i = got; i-- > 0;) {
      if (buf[i] == '\n' && ++found == n) return begin + i + 1;
    }
    end = begin;
  }
  return std::uint64_t{0};
}

bool DefaultWait(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, std::chrono::milliseconds(500), [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

std::vector<std::string> TailFile(const std::string& path, int n, std::ostream& out) {
  auto f = OpenFileWithoutLock(path);
  if (!f) {
    out << "Error: " << f.error().Message() << "\n";
    return {};
  }
  auto size = f->Size();
  if (!size) {
    out << "Error: " << size.error().Message() << "\n";
    return {};
  }
  if (n <= 0) return {};
  auto start = StartOfLastLines(*f, *size, n);
  if (!start) {
    out << "Error: " << start.error().Message() << "\n";
    return {};
  }
  std::vector<std::string> lines;
  std::string current;
  char buf[kBlock];
  for (std::uint64_t pos = *start;;) {
    auto r = f->ReadAt(pos, buf, sizeof buf);
    if (!r) {
      out << "Error: " << r.error().Message() << "\n";
      return {};
    }
    if (*r == 0) break;
    pos += *r;
    for (std::size_t i = 0; i < *r; ++i) {
      current.push_back(buf[i]);
      if (buf[i] == '\n') {
        lines.push_back(std::move(current));
        current.clear();
      }
    }
    if (lines.size() > static_cast<std::size_t>(n) * 2 + 16)
      lines.erase(lines.begin(), lines.end() - n);  // a writer may be adding fast
  }
  if (!current.empty()) lines.push_back(std::move(current));
  if (lines.size() > static_cast<std::size_t>(n)) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

void FollowFile(const std::string& path, std::ostream& out, std::stop_token stop, FollowOptions options) {
  if (!options.wait) options.wait = DefaultWait;
  auto opened = OpenFileWithoutLock(path);
  if (!opened) {
    out << "Error: " << opened.error().Message() << "\n";
    return;
  }
  SharedReadFile f = std::move(*opened);
  auto size = f.Size();
  if (!size) {
    out << size.error().Message() << "\n";
    return;
  }
  std::uint64_t pos = *size;
  std::string identity = f.Identity().value_or("");
  // A last line without its line end yet: shown once it is complete, or when the file is replaced.
  std::string pending;
  auto flushPending = [&] {
    if (!pending.empty()) out << pending << "\n" << std::flush;
    pending.clear();
  };
  // Reads what was added since pos; false on an error, which has been written.
  auto drain = [&]() -> bool {
    auto now = f.Size();
    if (!now) {
      out << now.error().Message() << "\n";
      return false;
    }
    if (*now < pos) {
      pos = *now;  // truncated in place: go on from the new end
      pending.clear();
      return true;
    }
    char buf[kBlock];
    while (pos < *now) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, *now - pos));
      auto r = f.ReadAt(pos, buf, want);
      if (!r) {
        out << r.error().Message() << "\n";
        return false;
      }
      if (*r == 0) break;
      pos += *r;
      for (std::size_t i = 0; i < *r; ++i) {
        if (buf[i] == '\n') {
          if (!pending.empty() && pending.back() == '\r') pending.pop_back();
          out << pending << "\n";
          pending.clear();
        } else {
          pending.push_back(buf[i]);
          if (pending.size() > options.maxLine) {
            out << "line too long\n" << std::flush;
            return false;
          }
        }
      }
    }
    out << std::flush;
    return true;
  };
  for (;;) {
    if (!drain()) return;
    // Rotation: the path now names another file. The old one is read to its end first.
    if (auto current = FileIdentity(path); current && *current != identity) {
      if (auto next = OpenFileWithoutLock(path); next) {
        flushPending();
        f = std::move(*next);
        identity = *current;
        pos = 0;
        if (!drain()) return;
      }
    }
    if (!options.wait(stop)) return;
  }
}

void TailAndFollow(const std::string& path, int n, std::ostream& out, std::stop_token stop, FollowOptions options) {
  for (const auto& line : TailFile(path, n, out)) out << line;
  out << std::flush;
  FollowFile(path, out, stop, std::move(options));
}

}  // namespace lumarest::util
