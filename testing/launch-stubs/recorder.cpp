// A stand-in for the programs the desktop program starts (xdg-open, xfreerdp, vlc, wt.exe, ...):
// installed under each tool's name, it appends its name and arguments as one JSON line to the
// file named by LAUNCH_STUBS_LOG. Under the name xdg-mime it answers "query default
// x-scheme-handler/<scheme>" from LAUNCH_STUBS_HANDLERS ("http=firefox.desktop,rtsp=vlc.desktop").
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string ToolName(std::string_view argv0) {
  const auto slash = argv0.find_last_of("/\\");
  std::string name(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
  if (name.size() > 4) {
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (ext == ".exe") name.resize(name.size() - 4);
  }
  return name;
}

int AnswerMimeQuery(int argc, char** argv) {
  const std::string prefix = "x-scheme-handler/";
  if (argc != 4 || std::string_view(argv[1]) != "query" || std::string_view(argv[2]) != "default") return 1;
  std::string_view type = argv[3];
  if (type.substr(0, prefix.size()) != prefix) return 0;
  const std::string scheme(type.substr(prefix.size()));
  const char* table = std::getenv("LAUNCH_STUBS_HANDLERS");
  std::string_view rest = table ? table : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && entry.substr(0, eq) == scheme) {
      std::printf("%.*s\n", static_cast<int>(entry.size() - eq - 1), entry.data() + eq + 1);
      break;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string tool = ToolName(argc > 0 ? argv[0] : "");
  if (tool == "xdg-mime") return AnswerMimeQuery(argc, argv);
  std::string line = "{\"tool\":" + JsonString(tool) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + JsonString(argv[i]);
  line += "]}\n";
  const char* log = std::getenv("LAUNCH_STUBS_LOG");
  if (!log || !*log) return 0;
  // One write of the whole line in append mode: lines of tools started together do not mix.
  FILE* f = std::fopen(log, "ab");
  if (!f) return 1;
  std::setvbuf(f, nullptr, _IOFBF, line.size() + 1);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return 0;
}
