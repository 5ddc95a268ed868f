// An upgrade request as a server reads it, and the answer as a client checks it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "intern/netwk/ws-frame.h"

using namespace lumarest::netwk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto end = FindHeadEnd(bytes, 8192);
  if (!end.ok() || *end == 0) return 0;
  if (*end > 8192 || *end > size) std::abort();
  const auto head = bytes.substr(0, *end);
  if (auto req = ParseRequestHead(head); req.ok()) {
    auto verdict = CheckWsUpgradeRequest(*req);
    if (!verdict.refusal) {
      // An accepted key always yields an answer the client side takes.
      auto answer = ParseResponseHead(WsUpgradeResponseText(verdict.key));
      if (!answer.ok() || !CheckWsUpgradeResponse(*answer, verdict.key).ok()) std::abort();
    } else if (verdict.refusal->status != 400 && verdict.refusal->status != 426) {
      std::abort();
    }
  }
  if (auto res = ParseResponseHead(head); res.ok()) {
    if (res->status < 0 || res->status > 999) std::abort();
    (void)CheckWsUpgradeResponse(*res, "dGhlIHNhbXBsZSBub25jZQ==");
  }
  return 0;
}
