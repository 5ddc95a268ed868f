// The agent's replies as the command line reads them: one pipe frame's reply handed to every
// reader of the ID, probe, version and virtual-device commands.
#include <cstdint>
#include <cstdio>
#include <string>

#include "cmd/lumarest/handlers/informational.h"
#include "cmd/lumarest/handlers/vdev-commands.h"
#include "cmd/lumarest/screens/fake-client-test.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "cmd/lumarest/screens/id-tables.h"
#include "intern/client/views.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/frame.h"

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

// Answers at once: a reply's creation time must not make the target sleep.
class NoSleepClock final : public common::Clock {
 public:
  common::TimePoint Now() const override { return common::TimePoint(std::chrono::seconds(1'800'000'000)); }
  bool SleepUntil(common::TimePoint, std::stop_token) override { return true; }
  TimerId AfterFunc(common::Duration, std::function<void()>) override { return 0; }
  bool Cancel(TimerId) override { return false; }
};

struct Setup {
  Setup() {
    client::RegisterViewKinds();
    // The readers print; what they print is not the point here.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    if (!std::freopen("/dev/null", "w", stderr)) std::abort();
    fake = std::make_shared<screens::testing::FakeClient>();
    screens::SetClient(fake);
  }
  std::shared_ptr<screens::testing::FakeClient> fake;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup* setup = new Setup();
  BytesConn conn(data, size);
  auto frame = rpcclient::ReadFrame(conn, nullptr);
  if (!frame || !frame->is_object()) return 0;
  auto it = frame->find("reply");
  if (it == frame->end()) return 0;
  auto reply = rpcclient::DecodeMap(*it);
  if (!reply) return 0;
  const rpcclient::Map& m = *reply;

  for (const char* method : {"Daemon.RunIDChecks", "Daemon.RunProbeChecks", "Daemon.Version"})
    setup->fake->Answer(method, m);
  (void)screens::RenderID(screens::RunIDChecks(), "a,b", true);
  (void)screens::RenderIDP(screens::RunProbeChecks(), "");
  (void)handlers::HandleVersion({});

  auto clock = std::make_shared<NoSleepClock>();
  handlers::SetVDevDeps({.call = [&](const std::string&, const rpcclient::Map&,
                                     common::Duration) -> common::Result<rpcclient::Map> { return m; },
                         .waitDNS = [](const std::string&, const std::string&, std::chrono::milliseconds,
                                       const std::function<void()>&) { return true; },
                         .network = [] { return std::string("100.64.0.0/10"); },
                         .defaultAddress = [] { return std::string("192.168.1.2/24"); },
                         .clock = clock});
  for (const auto& words : {std::vector<std::string>{"list"}, {"scan"}, {"add", "192.168.1.9", "cam"},
                            {"remove", "cam"}, {"convert"}})
    (void)handlers::HandleVDevice(words);
  handlers::SetVDevDeps({});
  return 0;
}
