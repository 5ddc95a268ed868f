// A service process for the service-dispatcher tests under Wine: runs as "LumarestServiceFixture"
// and notes each step in service-fixture.log beside itself.
#include <windows.h>

#include <fstream>
#include <string>

#include "intern/platform/platform.h"
#include "intern/platform/service-manager.h"
#include "intern/platform/wide.h"

namespace {

std::string LogPath() {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return lumarest::platform::JoinPath(lumarest::platform::DirName(lumarest::platform::Narrow(self)), "service-fixture.log");
}

void Note(const std::string& line) { std::ofstream(LogPath(), std::ios::app) << line << "\n"; }

}  // namespace

int main() {
  lumarest::platform::ServiceHandler h{
      .start = [] {
        Note("start");
        return lumarest::common::Status{};
      },
      .stop = [] { Note("stop"); },
  };
  auto st = lumarest::platform::RunAsService("LumarestServiceFixture", h);
  Note(st.ok() ? "returned" : "error: " + st.error().Message());
  return st.ok() ? 0 : 1;
}
