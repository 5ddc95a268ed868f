#pragma once
// Shared by the fuzz targets: a private data folder, a quiet log and an HTTP client that answers
// every request with the input under test.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "intern/config/paths.h"
#include "intern/logging/logging.h"
#include "intern/netwk/http-client.h"

namespace lumarest::fuzzing {

// Once per process: the folder lives under the system's temporary folder and is removed at exit.
inline const std::filesystem::path& DataFolder() {
  static const std::filesystem::path root = [] {
    auto p = std::filesystem::temp_directory_path() / ("lumarest-fuzz-" + std::to_string(std::random_device{}()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    config::SetDirsForTest(p.string());
    std::filesystem::create_directories(std::filesystem::path(config::Dirs().configFile).parent_path());
    logging::UpdateSettings("error", {});
    logging::SetSinkForTest([](const std::string&) {});
    static struct Cleanup {
      std::filesystem::path path;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
      }
    } cleanup{p};
    return p;
  }();
  return root;
}

// Answers with status 200 and the given body; a body that starts like gzip says so.
class CannedClient : public netwk::HttpClient {
 public:
  explicit CannedClient(std::string body) : body_(std::move(body)) {}
  common::Result<netwk::HttpResponse> Do(const netwk::HttpRequest&) override {
    netwk::HttpResponse r;
    r.status = 200;
    if (body_.size() >= 2 && static_cast<unsigned char>(body_[0]) == 0x1f && static_cast<unsigned char>(body_[1]) == 0x8b)
      r.headers.push_back({"Content-Encoding", "gzip"});
    r.body = body_;
    return r;
  }

 private:
  std::string body_;
};

}  // namespace lumarest::fuzzing
