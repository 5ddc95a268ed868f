#include "intern/models/store-file.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "intern/atomic/atomic.h"
#include "intern/logging/logging.h"
#include "intern/platform/file.h"
#include "intern/platform/platform.h"

namespace lumarest::models {

common::Result<std::string> ReadStoreFile(const std::string& path, std::size_t maxBytes) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(std::filesystem::path(path), ec);
  if (!ec && size > maxBytes)
    return common::Error(fmt::format("{} is {} bytes, more than the {} allowed", path, size, maxBytes),
                         common::ErrorKind::kInvalid);
  auto text = platform::ReadWholeFile(path);
  if (!text) return text.error();
  // The file may have grown since it was measured.
  if (text->size() > maxBytes)
    return common::Error(fmt::format("{} is more than the {} bytes allowed", path, maxBytes),
                         common::ErrorKind::kInvalid);
  return text;
}

common::Result<json::Json> ParseStoreText(std::string_view text, std::size_t maxBytes) {
  return common::ParseOrderedJson(text, {.maxBytes = maxBytes});
}

void KeepStoreFileAside(const std::string& path, std::string_view text, std::string_view area) {
  const std::string aside = path + kStoreCorruptSuffix;
  if (auto st = atomic::WriteFile(aside, text, 0600); !st.ok()) {
    logging::Errorf(area, "cannot keep the unreadable {} as {}: {}", path, aside, st.Message());
    return;
  }
  logging::Warnf(area, "kept the unreadable {} as {}", path, aside);
}

}  // namespace lumarest::models
