// A child process for the process-runner tests: echoes its arguments one per line, and obeys
//   --sleep-ms N   --exit N   --stderr TEXT   --env NAME   --stdin
//   --spam BYTES (that many 'x' on stdout)   --touch PATH (creates it)   --wait-file PATH (until it exists, at most a minute)
//   --inherited VALUE (Linux: the descriptors above 2 it holds; Windows: whether the handle VALUE,
//   an event set by the parent, is open here)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  // Byte-exact output, as a Windows tool writing through its own buffers would give.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  int exitCode = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::printf("arg=%s\n", argv[i]);
    if (a == "--sleep-ms" && i + 1 < argc) {
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[i + 1])));
    } else if (a == "--exit" && i + 1 < argc) {
      exitCode = std::atoi(argv[i + 1]);
    } else if (a == "--stderr" && i + 1 < argc) {
      std::fprintf(stderr, "%s\n", argv[i + 1]);
    } else if (a == "--env" && i + 1 < argc) {
      const char* v = std::getenv(argv[i + 1]);
      std::printf("env=%s\n", v ? v : "<unset>");
    } else if (a == "--spam" && i + 1 < argc) {
      const std::string chunk(4096, 'x');
      for (long long left = std::atoll(argv[i + 1]); left > 0; left -= 4096)
        std::fwrite(chunk.data(), 1, static_cast<std::size_t>(std::min<long long>(left, 4096)), stdout);
    } else if (a == "--touch" && i + 1 < argc) {
      std::ofstream(argv[i + 1]) << "started\n";
    } else if (a == "--wait-file" && i + 1 < argc) {
      std::fflush(stdout);
      for (int n = 0; n < 6000 && !std::filesystem::exists(argv[i + 1]); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (a == "--inherited" && i + 1 < argc) {
#ifdef _WIN32
      HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[i + 1], nullptr, 10)));
      std::printf("handle=%s\n", WaitForSingleObject(h, 0) == WAIT_OBJECT_0 ? "open" : "closed");
#else
      for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        // The listing's own descriptor is the only one above 2 a clean child holds.
        if (fd > 2 && std::filesystem::read_symlink(e.path()).string().find("/proc/") == std::string::npos)
          std::printf("fd=%d %s\n", fd, std::filesystem::read_symlink(e.path()).c_str());
      }
#endif
    } else if (a == "--stdin") {
      std::string line;
      while (std::getline(std::cin, line)) std::printf("in=%s\n", line.c_str());
    }
  }
  return exitCode;
}
