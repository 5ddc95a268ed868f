// scan-cache.json, read back from the data folder when a device is added by address or name, and
// the central service's reply to an allocation.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/lumarest/daemon/vdev/scan-cache.h"
#include "cmd/lumarest/daemon/vdev/server-request.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)daemonvdev::ParseAllocation(text);
  auto cache = daemonvdev::ParseScanCache(text);
  if (!cache.ok()) return 0;
  // What is written reads back the same.
  const std::string written = daemonvdev::EncodeScanCache(*cache);
  // Indentation may take a dense text past the reader's cap.
  if (written.size() > daemonvdev::kMaxScanCacheBytes) return 0;
  auto back = daemonvdev::ParseScanCache(written);
  if (!back.ok() || daemonvdev::EncodeScanCache(*back) != written) std::abort();
  return 0;
}
