// Version files from the download server: parsing ends on any bytes, and what it accepts holds a
// version and build, a digest of 64 lower-case hex digits or none, and comes from the first 64 KiB.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/release/release.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = release::ParseVerManifest(text);
  if (!m.ok()) return 0;
  if (m->Version.empty() || m->Build.empty()) std::abort();
  if (!m->SHA256.empty() && m->SHA256.size() != 64) std::abort();
  for (char c : m->SHA256)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  if (m->Version.size() + m->Build.size() > release::kMaxManifestBytes) std::abort();
  // The decision on any parsed manifest: a file of the stated size and digest may run, no other.
  const release::DownloadedFile same{m->Size >= 1 ? m->Size : 1, m->SHA256};
  const bool ok = release::VerifyDownload("u", *m, same).ok();
  if (ok != (!m->SHA256.empty() && m->Size <= release::kMaxInstallerBytes)) std::abort();
  if (release::VerifyDownload("u", *m, {same.bytes, std::string(64, 'x')}).ok()) std::abort();
  return 0;
}
