// The kernel's sock_diag replies as the listening-socket reader takes them: one read through the
// parser, and the same bytes as every datagram of a dump through the bounded read loop. Either ends
// in a list or an error, and no listed socket came from bytes the input did not hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "intern/platform/listening.h"

using namespace lumarest::platform;

namespace {
// The sequence number and port id the committed corpus was written with.
constexpr std::uint32_t kSeq = 0x2a01;
constexpr std::uint32_t kPort = 0x51f3;
// A header and an inet_diag_msg: the least bytes one listed socket takes.
constexpr std::size_t kSocketBytes = 16 + 72;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int kernelError = 0;
  auto batch = ParseSockDiagListeners(data, size, kSeq, kPort, &kernelError);
  if (batch) {
    if (batch->sockets.size() * kSocketBytes > size || kernelError != 0) std::abort();
    for (const auto& s : batch->sockets)
      if (s.port < 0 || s.port > 0xffff) std::abort();
  }

  const SockDiagLimits limits{.maxBytes = 4096, .maxReads = 8, .room = 1024};
  std::size_t reads = 0;
  auto read = [&](std::uint8_t* buf, std::size_t room) -> lumarest::common::Result<std::size_t> {
    ++reads;
    if (size) std::memcpy(buf, data, size < room ? size : room);
    return size;
  };
  int first = 0;
  auto dump = ReadSockDiagDump(read, kSeq, kPort, &first, limits);
  if (reads > limits.maxReads) std::abort();
  if (dump && dump->size() * kSocketBytes > reads * size) std::abort();
  // The parser and the loop agree on a dump that ends in its first read.
  if (batch && batch->done && size <= limits.room && (!dump || dump->size() != batch->sockets.size())) std::abort();
  return 0;
}
