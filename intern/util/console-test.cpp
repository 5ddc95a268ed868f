#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <vector>

#include "intern/util/util.h"

namespace lumarest::util {
namespace {

// Reads what the terminal sent back to its master side within a short window.
std::string Drain(int master) {
  std::string out;
  char buf[256];
  pollfd p{master, POLLIN, 0};
  while (::poll(&p, 1, 100) > 0) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(InputPassTest, ReadsAPasswordWithoutEchoThroughAPseudoTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO) << "a fresh terminal echoes";

  std::ostringstream prompt;
  auto result = std::async(std::launch::async, [&] { return InputPassFrom(slave, "Password", prompt); });
  // The password is typed once echo is off; a line typed too early would be flushed.
  for (int i = 0; i < 500; ++i) {
    termios now{};
    ::tcgetattr(slave, &now);
    if (!(now.c_lflag & ECHO)) break;
    ::usleep(2000);
  }
  const std::string typed = "  s3cret pass \n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(result.get(), "s3cret pass");
  const std::string echoed = Drain(master);
  EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << echoed;
  EXPECT_EQ(prompt.str(), "Password:\n");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_TRUE(after.c_lflag & ECHO) << "echo is restored";
  ::close(slave);
  ::close(master);
}

// What the terminal's echo flag was each time the prompt's stream was flushed.
class EchoAtFlush : public std::stringbuf {
 public:
  explicit EchoAtFlush(int fd) : fd_(fd) {}
  std::vector<bool> echo;
  std::atomic<bool> flushed{false};

 protected:
  int sync() override {
    termios now{};
    ::tcgetattr(fd_, &now);
    echo.push_back((now.c_lflag & ECHO) != 0);
    flushed = true;
    return 0;
  }

 private:
  int fd_;
};

// Someone types as soon as the prompt shows: by then echo is off, and nothing typed is flushed away.
TEST(InputPassTest, EchoIsOffBeforeThePromptShows) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  EchoAtFlush buf(slave);
  std::ostream prompt(&buf);
  auto result = std::async(std::launch::async, [&] { return InputPassFrom(slave, "Password", prompt); });
  const std::string typed = "pw\n";
  // Typed only once the prompt was flushed, as a person would.
  for (int i = 0; i < 2500 && !buf.flushed; ++i) ::usleep(2000);
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  EXPECT_EQ(result.get(), "pw");
  ASSERT_FALSE(buf.echo.empty());
  EXPECT_FALSE(buf.echo.front()) << "the prompt showed while the terminal still echoed";
  EXPECT_EQ(Drain(master).find("pw"), std::string::npos);
  ::close(slave);
  ::close(master);
}

TEST(InputPassTest, EndOfInputGivesEmptyText) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  std::ostringstream out;
  EXPECT_EQ(InputPassFrom(fds[0], "Password", out), "");
  EXPECT_EQ(out.str(), "Password:EOF\n");
  ::close(fds[0]);
}

}  // namespace
}  // namespace lumarest::util
