// The server's "RemoteCLI" text: the record parser and the allow list that decide which of the
// agent's own commands start as children. Nothing is started here.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/lumarest/daemon/remote/remote-cli.h"
#include "fuzz/fuzz-support.h"

using namespace lumarest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)fuzzing::DataFolder();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fields = daemon::remote::ParseFirstCSVRecord(text);
  if (!fields) return 0;
  const auto kept = daemon::remote::filterRemoteCommands(*fields);
  if (kept.size() > fields->size()) std::abort();
  for (const auto& words : kept) {
    if (words.empty()) std::abort();
    // The rules with a fixed second word hold for what passes.
    if (words[0] == "agent" && (words.size() < 2 || words[1] != "restart")) std::abort();
    if (words[0] == "doctor" && (words.size() != 2 || words[1] != "send")) std::abort();
    if (words[0] == "tunnel" && (words.size() < 2 || words[1] != "start")) std::abort();
    if (words[0] == "wgport" && (words.size() < 2 || !daemon::remote::isPortArg(words[1]))) std::abort();
  }
  return 0;
}
