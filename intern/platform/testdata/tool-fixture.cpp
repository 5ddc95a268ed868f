// A child process for the process-runner tests: echoes its arguments one per line, and obeys
//   --sleep-ms N   --exit N   --stderr TEXT   --env NAME   --stdin
//   --touch PATH (creates it)   --wait-file PATH (until it exists, at most a minute)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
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
    } else if (a == "--touch" && i + 1 < argc) {
      std::ofstream(argv[i + 1]) << "started\n";
    } else if (a == "--wait-file" && i + 1 < argc) {
      std::fflush(stdout);
      for (int n = 0; n < 6000 && !std::filesystem::exists(argv[i + 1]); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (a == "--stdin") {
      std::string line;
      while (std::getline(std::cin, line)) std::printf("in=%s\n", line.c_str());
    }
  }
  return exitCode;
}
