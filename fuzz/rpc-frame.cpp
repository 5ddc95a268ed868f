// Pipe frames as the agent reads them from any local user: the frame reader, then the codec's
// decode of the arguments (or of an answer's reply) and the plain JSON of scripts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"
#include "intern/rpcclient/register-types.h"

using namespace lumarest;

namespace {

class BytesConn : public platform::PipeConn {
 public:
  BytesConn(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  common::Result<std::size_t> Read(void* buf, std::size_t n) override {
    std::size_t k = std::min(n, size_ - pos_);
    std::copy_n(data_ + pos_, k, static_cast<std::uint8_t*>(buf));
    pos_ += k;
    return k;
  }
  common::Status Write(const void*, std::size_t) override { return {}; }
  void Close() override {}
  platform::PipeCaller Caller() const override { return {}; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void CheckMap(const rpcclient::Json& j) {
  auto m = rpcclient::DecodeMap(j);
  if (!m) return;
  // Whatever was decoded can be sent back and read again.
  auto again = rpcclient::EncodeMap(*m);
  if (!again || !rpcclient::DecodeMap(*again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool registered = (rpcclient::RegisterTypes(), true);
  (void)registered;
  BytesConn conn(data, size);
  for (int i = 0; i < 8; ++i) {
    std::optional<rpcclient::RefusedFrame> refused;
    auto frame = rpcclient::ReadFrame(conn, &refused);
    if (!frame) {
      if (refused) continue;  // read whole: the stream is still in step
      break;
    }
    const rpcclient::Json& f = *frame;
    if (!f.is_object()) continue;
    if (auto it = f.find("args"); it != f.end()) CheckMap(*it);
    if (auto it = f.find("reply"); it != f.end()) CheckMap(*it);
    if (auto v = rpcclient::FromPlainJson(f); v) (void)rpcclient::ToPlainJson(*v);
  }
  // The body alone, without the length in front.
  (void)rpcclient::ParseFrameBody(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
