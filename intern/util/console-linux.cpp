#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "intern/util/util.h"

namespace lumarest::util {

namespace {
std::string Trimmed(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && blank(s[i])) ++i;
  return s.substr(i);
}
}  // namespace

std::string InputPassFrom(int fd, std::string_view prompt, std::ostream& out) {
  // Echo goes off before the prompt shows: what is typed once it shows is neither echoed nor flushed.
  termios saved{};
  const bool isTerminal = ::tcgetattr(fd, &saved) == 0;
  if (isTerminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  out << prompt << ":" << std::flush;
  std::string line;
  std::string error;
  // Bounded: a password is a line, not a file.
  while (line.size() < 4096) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      break;
    }
    if (n == 0) {
      if (line.empty()) error = "EOF";
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (isTerminal) ::tcsetattr(fd, TCSAFLUSH, &saved);
  if (!error.empty()) {
    out << error << "\n";
    return "";
  }
  out << "\n";
  return Trimmed(line);
}

std::string InputPass(std::string_view prompt) { return InputPassFrom(STDIN_FILENO, prompt, std::cout); }

}  // namespace lumarest::util
