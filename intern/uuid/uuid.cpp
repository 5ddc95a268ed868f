#include "intern/uuid/uuid.h"

#include <cstdint>
#include <mutex>

#include "intern/platform/platform.h"

namespace lumarest::uuid {

namespace {
std::mutex readerMu;
std::function<std::string()>& Reader() {
  static std::function<std::string()> reader;
  return reader;
}
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string New() {
  std::uint8_t b[16];
  if (!platform::RandomBytes(b, sizeof b).ok()) return "";
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string Normalize(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsValid(std::string_view text) {
  std::string n = Normalize(text);
  if (n.size() != 36) return false;
  for (char c : n)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

void SetStoredReader(std::function<std::string()> reader) {
  std::lock_guard lock(readerMu);
  Reader() = std::move(reader);
}

std::string Stored() {
  std::function<std::string()> reader;
  {
    std::lock_guard lock(readerMu);
    reader = Reader();
  }
  if (!reader) return "";
  std::string n = Normalize(reader());
  return IsValid(n) ? n : "";
}

std::string GetUUID() {
  std::string s = Stored();
  return s.empty() ? New() : s;
}

}  // namespace lumarest::uuid
