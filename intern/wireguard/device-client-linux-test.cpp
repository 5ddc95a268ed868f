// The text-protocol client against a stand-in control socket in a folder of the test's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "intern/platform/platform.h"
#include "intern/wireguard/device.h"

namespace lumarest::wireguard {
namespace {

// Answers one request per connection with a fixed text and records what it was sent.
class StandInSocket {
 public:
  StandInSocket(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (received_.find("\n\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~StandInSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

 private:
  int fd_ = -1;
  std::string answer_;
  std::string received_;
  std::thread thread_;
};

class DeviceClientLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("wgsock-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    platform::SetEnv("LUMAREST_WG_SOCKET_DIR", dir_.string());
  }
  void TearDown() override {
    platform::UnsetEnv("LUMAREST_WG_SOCKET_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string Sock(const std::string& name) { return (dir_ / (name + ".sock")).string(); }
  std::filesystem::path dir_;
};

TEST_F(DeviceClientLinuxTest, MissingAndStaleSocketsMeanNoDevice) {
  auto client = NewPlatformDeviceClient();
  auto missing = client->GetDevice("lwg0");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Kind(), common::ErrorKind::kNotExist);
  {
    // A socket file nobody listens on any more, as a killed wireguard-go leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", Sock("lwg0").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(fd);
  }
  auto stale = client->GetDevice("lwg0");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Kind(), common::ErrorKind::kNotExist);
  EXPECT_EQ(client->ConfigureDevice("lwg0", DeviceChange{}).error().Kind(), common::ErrorKind::kNotExist);
  EXPECT_EQ(client->GetDevice("../etc").error().Kind(), common::ErrorKind::kNotExist);
  auto names = client->Devices();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"lwg0"});
}

TEST_F(DeviceClientLinuxTest, GetAndSetTalkTheTextProtocol) {
  {
    StandInSocket s(Sock("lwg0"), "listen_port=51820\nerrno=0\n\n");
    auto d = NewPlatformDeviceClient()->GetDevice("lwg0");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->ListenPort, 51820);
    EXPECT_EQ(d->Name, "lwg0");
    EXPECT_EQ(s.Received(), "get=1\n\n");
  }
  std::filesystem::remove(Sock("lwg0"));
  {
    StandInSocket s(Sock("lwg0"), "errno=-98\n\n");
    DeviceChange c;
    c.ListenPort = 51820;
    auto st = NewPlatformDeviceClient()->ConfigureDevice("lwg0", c);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.Message().find("errno=-98"), std::string::npos);
    EXPECT_EQ(s.Received(), "set=1\nlisten_port=51820\n\n");
  }
  std::filesystem::remove(Sock("lwg0"));
  {
    // An invalid change never reaches the device, which would apply it up to the bad line.
    StandInSocket s(Sock("lwg0"), "errno=0\n\n");
    DeviceChange c;
    c.ListenPort = 51820;
    c.Peers.push_back(PeerChange{});  // no key
    auto st = NewPlatformDeviceClient()->ConfigureDevice("lwg0", c);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Kind(), common::ErrorKind::kInvalid);
  }
}

// A device with many peers: every peer arrives over many reads, the device's own fields can be
// read alone, and an answer past the size limit is refused rather than held.
TEST_F(DeviceClientLinuxTest, LargeAnswersAreReadWholeAndBounded) {
  std::string text = "listen_port=51820\n";
  constexpr int kPeers = 3000;
  for (int i = 0; i < kPeers; ++i) {
    char key[65];
    std::snprintf(key, sizeof key, "%064x", i + 1);
    text += std::string("public_key=") + key + "\nprotocol_version=1\nallowed_ip=10.64." + std::to_string(i / 250) + "." +
            std::to_string(i % 250 + 1) + "/32\n";
  }
  text += "errno=0\n\n";
  {
    StandInSocket s(Sock("lwg0"), text);
    auto d = NewPlatformDeviceClient()->GetDevice("lwg0");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->Peers.size(), static_cast<std::size_t>(kPeers));
    EXPECT_EQ(FormatIPNets(d->Peers.back().AllowedIPs), "[10.64.11.250/32]");
  }
  std::filesystem::remove(Sock("lwg0"));
  {
    StandInSocket s(Sock("lwg0"), text);
    auto d = NewPlatformDeviceClient()->GetInterface("lwg0");
    ASSERT_TRUE(d.ok()) << d.error().Message();
    EXPECT_EQ(d->ListenPort, 51820);
    EXPECT_EQ(d->Name, "lwg0");
    EXPECT_TRUE(d->Peers.empty());
  }
  std::filesystem::remove(Sock("lwg0"));
  {
    // No errno line in 65 MiB: the client gives up at its limit.
    StandInSocket s(Sock("lwg0"), std::string(65u << 20, 'a'));
    auto d = NewPlatformDeviceClient()->GetDevice("lwg0");
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().Message().find("larger than"), std::string::npos) << d.error().Message();
  }
}

// The device's own fields alone: the peers after them are dropped wherever the reads split the
// answer, and the errno line after them still decides the outcome.
TEST_F(DeviceClientLinuxTest, AnInterfaceReadDropsThePeersAndKeepsTheErrnoLine) {
  auto answer = [](std::size_t errnoAt, const std::string& errnoLine) {
    std::string text = "private_key=" + std::string(64, '0') + "\nlisten_port=51820\n";
    for (int i = 0; i < 60; ++i) {
      char key[65];
      std::snprintf(key, sizeof key, "%064x", i + 1);
      text += std::string("public_key=") + key + "\nprotocol_version=1\nallowed_ip=10.64.0." + std::to_string(i + 1) + "/32\n";
    }
    // A field the client ignores, sized so that the errno line starts where the test wants it.
    text += "x=" + std::string(errnoAt - text.size() - 3, 'p') + "\n";
    return text + errnoLine;
  };
  // Near the end of the client's first read and at its second read.
  for (std::size_t at : {16384u - 6, 32768u - 3}) {
    SCOPED_TRACE(at);
    {
      StandInSocket s(Sock("lwg0"), answer(at, "errno=0\n\n"));
      auto d = NewPlatformDeviceClient()->GetInterface("lwg0");
      ASSERT_TRUE(d.ok()) << d.error().Message();
      EXPECT_EQ(d->ListenPort, 51820);
      EXPECT_TRUE(d->Peers.empty());
    }
    std::filesystem::remove(Sock("lwg0"));
    {
      StandInSocket s(Sock("lwg0"), answer(at, "errno=-5\n\n"));
      auto d = NewPlatformDeviceClient()->GetInterface("lwg0");
      ASSERT_FALSE(d.ok());
      EXPECT_NE(d.error().Message().find("errno=-5"), std::string::npos) << d.error().Message();
    }
    std::filesystem::remove(Sock("lwg0"));
  }
  {
    // Closed after the peers without an errno line: not an answer.
    StandInSocket s(Sock("lwg0"), answer(20000, ""));
    auto d = NewPlatformDeviceClient()->GetInterface("lwg0");
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Kind(), common::ErrorKind::kClosed) << d.error().Message();
  }
  std::filesystem::remove(Sock("lwg0"));
  {
    // Peers without end are dropped, not held, and still count toward the limit.
    StandInSocket s(Sock("lwg0"), "listen_port=1\npublic_key=" + std::string(65u << 20, 'a'));
    auto d = NewPlatformDeviceClient()->GetInterface("lwg0");
    ASSERT_FALSE(d.ok());
    EXPECT_NE(d.error().Message().find("larger than"), std::string::npos) << d.error().Message();
  }
}

}  // namespace
}  // namespace lumarest::wireguard
