#include "intern/util/util.h"

#include <gtest/gtest.h>

#include <sstream>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace lumarest::util {
namespace {

TEST(YesNoToBoolTest, Words) {
  struct Case {
    const char* word;
    int want;  // 1 true, 0 false, -1 error
  } cases[] = {{"y", 1},         {" Enabled ", 1}, {"YES", 1},     {"up", 1},      {"1", 1},    {"en", 1},
               {"start", 1},     {"n", 0},         {"Off", 0},     {"0", 0},       {"dis", 0},  {"inactive", 0},
               {"\tdown\n", 0},  {"maybe", -1},    {"", -1},       {"yess", -1},   {"2", -1}};
  for (const auto& c : cases) {
    auto r = YesNoToBool(c.word);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.word;
      EXPECT_EQ(r.error().Message(), std::string("invalid input: ") + c.word);
    } else {
      ASSERT_TRUE(r.ok()) << c.word;
      EXPECT_EQ(*r, c.want == 1) << c.word;
    }
  }
}

TEST(SmallHelpersTest, WordsMatchesAndNumbers) {
  EXPECT_EQ(FoundWords.at(false), "not found");
  EXPECT_EQ(ConnectedWords.at(false), "Offline");
  EXPECT_EQ(RunningWords.at(true), "Running");
  EXPECT_TRUE(ErrorMatch(common::Error("Connection REFUSED by peer"), {"timeout", "refused"}));
  EXPECT_FALSE(ErrorMatch(common::Error("refused"), {}));
  EXPECT_TRUE(IsInSlice({"a", "B"}, "B"));
  EXPECT_FALSE(IsInSlice({"a", "B"}, "b"));
  EXPECT_EQ(StringToInt("25", 7), 25);
  EXPECT_EQ(StringToInt("-3", 7), -3);
  EXPECT_EQ(StringToInt("x", 7), 7);
  EXPECT_EQ(StringToInt("", 7), 7);
  EXPECT_EQ(StringToInt("12s", 7), 7);
}

TEST(InputTextTest, LinesAreTrimmedAndTypedAheadTextIsKept) {
  std::istringstream in("  ana  \r\nsecond\nlast");
  std::ostringstream out;
  EXPECT_EQ(InputText("User", in, out), "ana");
  EXPECT_EQ(InputText("Again", in, out), "second");
  EXPECT_EQ(InputText("Last", in, out), "last") << "what was read before the end";
  EXPECT_EQ(InputText("Gone", in, out), "");
  EXPECT_EQ(out.str(), "User:Again:Last:EOF\nGone:EOF\n");
}

// A listener on 127.0.0.1 with an ephemeral port, and a port known to be closed.
class Listener {
 public:
  Listener() {
#ifdef _WIN32
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
#endif
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s_, 16);
    socklen_t len = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (!open_) return;
    open_ = false;
#ifdef _WIN32
    closesocket(s_);
    WSACleanup();
#else
    ::close(s_);
#endif
  }
  int Port() const { return port_; }

 private:
#ifdef _WIN32
  SOCKET s_;
#else
  int s_;
#endif
  int port_ = 0;
  bool open_ = true;
};

TEST(ScanPortsTest, OpenPortsAscendingWhateverTheOrderAsked) {
  Listener a, b;
  Listener gone;
  const int closed = gone.Port();
  gone.Close();
  const int lo = std::min(a.Port(), b.Port()), hi = std::max(a.Port(), b.Port());
  EXPECT_EQ(ScanPorts("127.0.0.1", {hi, closed, lo, hi}), std::to_string(lo) + "," + std::to_string(hi));
  EXPECT_EQ(ScanPorts("127.0.0.1", {closed}), "");
  EXPECT_EQ(ScanPorts("127.0.0.1", {}), "");
  EXPECT_EQ(ScanPorts("127.0.0.1", {0, 70000}), "");
}

}  // namespace
}  // namespace lumarest::util
