#include "intern/logging/rotating-file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace lumarest::logging {
namespace fs = std::filesystem;

namespace {

fs::path U8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string FromU8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::tm LocalTime(std::time_t t) {
  std::tm out{};
#ifdef _WIN32
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
  return out;
}

// Splits "dir/name.ext" into "dir/name" and ".ext".
std::pair<std::string, std::string> StemAndExt(const std::string& path) {
  fs::path p = U8(path);
  std::string ext = FromU8(p.extension());
  std::string stem = path.substr(0, path.size() - ext.size());
  return {stem, ext};
}

bool GzipFile(const fs::path& src, const fs::path& dst) {
  std::ifstream in(src, std::ios::binary);
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  std::vector<char> ibuf(64 * 1024), obuf(64 * 1024);
  bool ok = true;
  int flush = Z_NO_FLUSH;
  do {
    in.read(ibuf.data(), static_cast<std::streamsize>(ibuf.size()));
    zs.next_in = reinterpret_cast<Bytef*>(ibuf.data());
    zs.avail_in = static_cast<uInt>(in.gcount());
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(obuf.data());
      zs.avail_out = static_cast<uInt>(obuf.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      out.write(obuf.data(), static_cast<std::streamsize>(obuf.size() - zs.avail_out));
    } while (zs.avail_out == 0);
  } while (ok && flush != Z_FINISH);
  deflateEnd(&zs);
  out.flush();
  return ok && static_cast<bool>(out);
}

}  // namespace

RotatingFile::RotatingFile(std::string path, Settings settings,
                           std::function<std::chrono::system_clock::time_point()> now)
    : path_(std::move(path)), settings_(settings), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

RotatingFile::~RotatingFile() {
  std::lock_guard lock(mu_);
  if (file_) std::fclose(file_);
}

std::string RotatingFile::BackupName(const std::string& path, std::chrono::system_clock::time_point when) {
  auto [stem, ext] = StemAndExt(path);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(when);
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - secs).count());
  std::tm tm = LocalTime(std::chrono::system_clock::to_time_t(secs));
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return stem + buf + ext;
}

bool RotatingFile::Open(std::string* error) {
  std::lock_guard lock(mu_);
  return OpenLocked(error);
}

bool RotatingFile::OpenLocked(std::string* error) {
  if (file_) return true;
#ifdef _WIN32
  // Not inherited: a child started by the agent must not hold the log open.
  file_ = _wfopen(U8(path_).c_str(), L"abN");
#else
  file_ = std::fopen(path_.c_str(), "abe");
#endif
  if (!file_) {
    if (error) *error = "open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  std::error_code ec;
  auto sz = fs::file_size(U8(path_), ec);
  size_ = ec ? 0 : sz;
  return true;
}

namespace {
std::mutex compressHookMu;
std::function<void(const std::string&)> compressHook;
}  // namespace

void RotatingFile::SetCompressHookForTest(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(compressHookMu);
  compressHook = std::move(hook);
}

bool RotatingFile::Write(std::string_view data, std::string* rotatedOut) {
  std::string rotated;
  bool ok = true;
  {
    std::lock_guard lock(mu_);
    if (!file_ && !OpenLocked(nullptr)) return false;
    if (size_ > 0 && size_ + data.size() > settings_.maxBytes) {
      if (retryWait_.count() > 0 && now_() < retryAt_) {
        // Still backing off from a failed rotation: the file must not keep growing.
        ++dropped_;
        return false;
      }
      std::string error;
      if (!RotateLocked(&error, &rotated)) {
        NoteFailureLocked(error);
        if (!file_) return false;
        ok = false;  // this one line still goes in
      }
    }
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) return false;
    std::fflush(file_);
    size_ += data.size();
  }
  // Compression happens outside the write lock: other threads keep logging meanwhile.
  if (rotatedOut) *rotatedOut = std::move(rotated);
  else if (!rotated.empty()) Compress(rotated);
  return ok;
}

bool RotatingFile::Rotate(std::string* error, std::string* rotatedOut) {
  std::string rotated;
  {
    std::lock_guard lock(mu_);
    std::string why;
    if (!RotateLocked(&why, &rotated)) {
      NoteFailureLocked(why);
      if (error) *error = why;
      return false;
    }
  }
  if (rotatedOut) *rotatedOut = std::move(rotated);
  else if (!rotated.empty()) Compress(rotated);
  return true;
}

void RotatingFile::NoteFailureLocked(const std::string& error) {
  lastError_ = error;
  ++failures_;
  retryWait_ = retryWait_.count() == 0 ? settings_.firstRetryWait : std::min(retryWait_ * 2, settings_.maxRetryWait);
  retryAt_ = now_() + retryWait_;
}

std::string RotatingFile::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

std::uint64_t RotatingFile::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::uint64_t RotatingFile::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool RotatingFile::RotateLocked(std::string* error, std::string* rotated) {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ec;
  std::string renameError;
  if (fs::exists(U8(path_), ec)) {
    std::string backup = BackupName(path_, now_());
    fs::rename(U8(path_), U8(backup), ec);
    if (ec) renameError = "rotate " + path_ + ": " + ec.message();
    else *rotated = backup;
  }
  // Reopened either way: after a failed rename the old file goes on, at its real size.
  std::string openError;
  const bool opened = OpenLocked(&openError);
  if (!renameError.empty()) {
    if (error) *error = renameError;
    return false;
  }
  if (!opened) {
    if (error) *error = openError;
    return false;
  }
  lastError_.clear();
  retryWait_ = std::chrono::seconds(0);
  return true;
}

void RotatingFile::Compress(const std::string& rotated) {
  if (rotated.empty()) return;
  {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(compressHookMu);
      hook = compressHook;
    }
    if (hook) hook(rotated);
  }
  std::lock_guard lock(maintenanceMu_);
  fs::path src = U8(rotated), dst = U8(rotated + ".gz");
  if (GzipFile(src, dst)) {
    std::error_code ec;
    fs::remove(src, ec);
  } else {
    std::error_code ec;
    fs::remove(dst, ec);
  }
  Prune();
}

std::vector<std::string> RotatingFile::Backups() const {
  auto [stem, ext] = StemAndExt(path_);
  fs::path dir = U8(path_).parent_path();
  std::string prefix = FromU8(U8(stem).filename()) + "-";
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir.empty() ? fs::path(".") : dir, ec)) {
    std::string name = FromU8(e.path().filename());
    bool plain = name.size() > prefix.size() + ext.size() && name.ends_with(ext);
    bool gz = name.ends_with(ext + ".gz");
    if (name.starts_with(prefix) && (plain || gz)) out.push_back(FromU8(e.path()));
  }
  // The timestamp in the name sorts lexically in time order.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

void RotatingFile::Prune() {
  auto backups = Backups();
  auto cutoff = now_() - settings_.maxAge;
  auto [stem, ext] = StemAndExt(path_);
  std::string prefix = FromU8(U8(stem).filename()) + "-";
  for (std::size_t i = 0; i < backups.size(); ++i) {
    bool tooMany = static_cast<int>(i) >= settings_.maxBackups;
    // Age comes from the rotation time in the name, as the file's times may be rewritten.
    std::string name = FromU8(U8(backups[i]).filename()).substr(prefix.size());
    std::tm tm{};
    bool tooOld = false;
    if (std::sscanf(name.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec) == 6) {
      tm.tm_year -= 1900;
      tm.tm_mon -= 1;
      tm.tm_isdst = -1;
      std::time_t t = std::mktime(&tm);
      if (t != static_cast<std::time_t>(-1)) tooOld = std::chrono::system_clock::from_time_t(t) < cutoff;
    }
    std::error_code ec;
    if (tooMany || tooOld) fs::remove(U8(backups[i]), ec);
  }
}

}  // namespace lumarest::logging
