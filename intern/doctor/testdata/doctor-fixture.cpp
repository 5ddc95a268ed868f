// Stands in for this program run as "doctor": LUMAREST_DOCTOR_FIXTURE picks what it does:
//   report (prints a report and ends), hang (prints its first line, then waits a minute),
//   silent-fail (prints nothing, exits 3).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const char* mode = std::getenv("LUMAREST_DOCTOR_FIXTURE");
  const std::string m = mode ? mode : "report";
  if (argc != 2 || std::string(argv[1]) != "doctor") return 9;
  if (m == "silent-fail") return 3;
  std::printf("Lumarest Client report\n");
  std::fflush(stdout);
  if (m == "hang") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    std::printf("never seen\n");
    return 0;
  }
  std::fprintf(stderr, "from stderr\n");
  return 0;
}
