// Stands in for the agent's executable in the remote command-line tests: appends one line with
// its arguments and LUMAREST_DETACHED to the file named by REMOTE_FIXTURE_RECORD, writes a line
// to its stdout, and, when its first argument is "tunnel", waits for the file named by
// REMOTE_FIXTURE_RELEASE to exist before it exits.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const char* record = std::getenv("REMOTE_FIXTURE_RECORD");
  const char* detached = std::getenv("LUMAREST_DETACHED");
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + "[" + argv[i] + "]";
  line += std::string(" detached=") + (detached ? detached : "<unset>");
  if (record) std::ofstream(record, std::ios::app | std::ios::binary) << line << "\n";
  std::printf("child says %s\n", line.c_str());
  std::fflush(stdout);
  const char* release = std::getenv("REMOTE_FIXTURE_RELEASE");
  if (argc > 1 && std::string(argv[1]) == "tunnel" && release) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(release) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
