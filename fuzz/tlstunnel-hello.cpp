// The first message of a tunnel connection, as the endpoint decodes it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/tlstunnel/internal.h"

using namespace lumarest::tlstunnel::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto hello = DecodeHello(text);
  if (!hello.ok()) return 0;
  if (size > kMaxHelloBytes) std::abort();
  // What a leg would send for it decodes to the same node, token and proof.
  auto again = DecodeHello(EncodeHello(*hello));
  if (hello->node.size() + hello->token.size() < kMaxHelloBytes / 2 &&
      (!again.ok() || again->node != hello->node || again->token != hello->token || again->proof != hello->proof))
    std::abort();
  (void)LogSafe(hello->node, 64);
  return 0;
}
