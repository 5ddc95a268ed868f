#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "intern/platform/block-filters.h"
#include "intern/platform/platform.h"

namespace lumarest::platform {

namespace {

std::string Hex(const std::array<std::uint8_t, 16>& a) {
  std::string s;
  for (auto b : a) s += fmt::format("{:02x}", b);
  return s;
}

// One session per process at a time, as the agent uses it.
std::mutex sessionMu;

class FileSession : public BlockFilters {
 public:
  FileSession() = default;
  ~FileSession() override {
    std::lock_guard lock(sessionMu);
    ::unlink(BlockFiltersStateFile().c_str());
  }

  common::Result<std::uint64_t> AddBlock(const std::array<std::uint8_t, 16>& network, int bits,
                                         const std::string& name) override {
    std::lock_guard lock(sessionMu);
    const std::uint64_t id = nextId_++;
    filters_[id] = {{"id", id}, {"name", name}, {"network", Hex(network)}, {"bits", bits}};
    if (auto st = Write(); !st.ok()) {
      filters_.erase(id);
      return st.error();
    }
    return id;
  }

  common::Status Delete(std::uint64_t id) override {
    std::lock_guard lock(sessionMu);
    if (!filters_.erase(id)) return common::Error("FwpmFilterDeleteById0: The filter does not exist.", common::ErrorKind::kNotExist);
    return Write();
  }

  common::Status Write() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, f] : filters_) list.push_back(f);
    nlohmann::json doc = {{"pid", static_cast<long>(::getpid())}, {"sublayer", "Lumarest"}, {"filters", list}};
    const std::string path = BlockFiltersStateFile();
    const std::string tmp = path + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << doc.dump(1);
      if (!f) return common::Error(fmt::format("write {}: {}", tmp, std::strerror(errno)));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) return common::Error(fmt::format("rename {}: {}", tmp, std::strerror(errno)));
    return common::Ok();
  }

 private:
  std::uint64_t nextId_ = 70000;
  std::map<std::uint64_t, nlohmann::json> filters_;
};

}  // namespace

std::string BlockFiltersStateDir() {
  if (auto root = GetEnv("SystemRoot")) return JoinPath(DirName(*root), "state", "wfp");
  return JoinPath(TempDir(), "lumarest-wfp");
}

std::string BlockFiltersStateFile() {
  return JoinPath(BlockFiltersStateDir(), fmt::format("session-{}.json", static_cast<long>(::getpid())));
}

common::Result<std::unique_ptr<BlockFilters>> OpenBlockFilters() {
  const std::string dir = BlockFiltersStateDir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return common::Error(fmt::format("FwpmEngineOpen0: {}: {}", dir, std::strerror(errno)));
  auto s = std::make_unique<FileSession>();
  common::Status st;
  {
    std::lock_guard lock(sessionMu);
    st = s->Write();
  }
  if (!st.ok()) return st.error().Wrap("FwpmSubLayerAdd0");
  return std::unique_ptr<BlockFilters>(std::move(s));
}

}  // namespace lumarest::platform
