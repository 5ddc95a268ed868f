#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "intern/common/bounded-json.h"
#include "intern/platform/platform.h"
#include "intern/platform/registry-store-linux.h"
#include "intern/platform/registry.h"

namespace lumarest::platform {

using common::Error;
using common::ErrorKind;
using nlohmann::json;

namespace winsim {

common::Result<std::string> StateDir() {
  auto root = GetEnv("WINSIM_ROOT");
  if (root && !root->empty()) return JoinPath(*root, "state");
  auto sysRoot = GetEnv("SystemRoot");
  if (sysRoot && !sysRoot->empty()) return JoinPath(DirName(*sysRoot), "state");
  return Error("the simulated Windows host is not set up (WINSIM_ROOT and SystemRoot are not set)",
               ErrorKind::kNotExist);
}

StateLock::StateLock(const std::string& stateDir) {
  fd_ = ::open(JoinPath(stateDir, ".lock").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

StateLock::~StateLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

common::Result<json> ReadJsonFile(const std::string& stateDir, const std::string& name) {
  const std::string path = JoinPath(stateDir, name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return Error("open " + path + ": " + std::strerror(err), err == ENOENT ? ErrorKind::kNotExist : ErrorKind::kOther);
  }
  // Grown as read, not sized to the cap: these files are small and read often, and a cap-sized
  // buffer would be zero-filled (and kept by malloc) every time. One byte past the cap is enough
  // for the parser to refuse the file.
  std::string text;
  char chunk[16 * 1024];
  while (text.size() <= kMaxStateFileBytes && in) {
    in.read(chunk, std::streamsize{sizeof chunk});
    const auto got = static_cast<std::size_t>(in.gcount());
    text.append(chunk, std::min(got, kMaxStateFileBytes + 1 - text.size()));
  }
  auto parsed = common::ParseJson(text, {.maxBytes = kMaxStateFileBytes});
  if (!parsed) return parsed.error().Wrap("read " + path);
  return std::move(*parsed);
}

json ReadJson(const std::string& stateDir, const std::string& name, json fallback) {
  auto parsed = ReadJsonFile(stateDir, name);
  if (!parsed) return fallback;
  return std::move(*parsed);
}

common::Status EnsureStateDir(const std::string& stateDir) {
  // A fresh Windows install already has a registry and a service table: the first write makes
  // the folder that holds ours.
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  if (ec) return Error("create " + stateDir + ": " + ec.message());
  return {};
}

common::Status WriteJson(const std::string& stateDir, const std::string& name, const json& value) {
  if (auto st = EnsureStateDir(stateDir); !st.ok()) return st;
  std::string target = JoinPath(stateDir, name);
  std::string tmp = JoinPath(stateDir, "." + name + "." + std::to_string(::getpid()) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return Error("write " + tmp + ": " + std::strerror(errno));
    out << value.dump(1);
    out.flush();
    if (!out) return Error("write " + tmp + ": " + std::strerror(errno));
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    std::remove(tmp.c_str());
    return Error("replace " + target + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace winsim

namespace {

constexpr const char* kFile = "registry.json";
const char* kNotFound = "The system cannot find the file specified.";

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return s;
}

std::string FullPath(RegHive hive, std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  while (!path.empty() && path.front() == '\\') path.erase(path.begin());
  while (!path.empty() && path.back() == '\\') path.pop_back();
  std::string root = hive == RegHive::kLocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
  return path.empty() ? root : root + "\\" + path;
}

// A missing file is an empty registry; one that cannot be read is an error, never overwritten.
common::Result<json> LoadRegistry(const std::string& dir) {
  auto reg = winsim::ReadJsonFile(dir, kFile);
  if (!reg) {
    if (reg.error().Is(ErrorKind::kNotExist)) return json::object();
    return reg.error();
  }
  if (!reg->is_object()) return Error("read registry: not a JSON object", ErrorKind::kInvalid);
  return reg;
}

// The stored spelling of a key or value name, compared without case.
json::iterator FindNoCase(json& obj, const std::string& name) {
  std::string want = Lower(name);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (Lower(it.key()) == want) return it;
  return obj.end();
}

common::Result<RegValue> Decode(const json& v) {
  if (!v.is_object() || !v.contains("type")) return Error("malformed registry value", ErrorKind::kInvalid);
  std::string type = v["type"].is_string() ? v["type"].get<std::string>() : "";
  const json data = v.contains("data") ? v["data"] : json();
  RegValue out;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    out.type = type == "REG_SZ" ? RegType::kSz : RegType::kExpandSz;
    if (data.is_string()) out.text = data.get<std::string>();
    return out;
  }
  if (type == "REG_MULTI_SZ") {
    out.type = RegType::kMultiSz;
    if (data.is_array())
      for (const auto& s : data)
        if (s.is_string()) out.multi.push_back(s.get<std::string>());
    return out;
  }
  if (type == "REG_DWORD") {
    out.type = RegType::kDword;
    if (data.is_number_integer()) out.dword = static_cast<std::uint32_t>(data.get<std::int64_t>());
    return out;
  }
  return Error("unsupported registry value type " + type, ErrorKind::kInvalid);
}

json Encode(const RegValue& v) {
  json out = {{"type", RegTypeName(v.type)}};
  switch (v.type) {
    case RegType::kSz:
    case RegType::kExpandSz:
      out["data"] = v.text;
      break;
    case RegType::kMultiSz:
      out["data"] = v.multi;
      break;
    case RegType::kDword:
      out["data"] = v.dword;
      break;
  }
  return out;
}

class FileKey final : public RegistryKey {
 public:
  FileKey(std::string stateDir, std::string key, unsigned access)
      : stateDir_(std::move(stateDir)), key_(std::move(key)), access_(access) {}

  common::Result<RegValue> GetValue(const std::string& name) override {
    if (!(access_ & kRegQuery)) return Error("Access is denied.", ErrorKind::kDenied);
    winsim::StateLock lock(stateDir_);
    auto loaded = LoadRegistry(stateDir_);
    if (!loaded) return loaded.error();
    json& reg = *loaded;
    auto k = FindNoCase(reg, key_);
    if (k == reg.end() || !k->is_object()) return Error(kNotFound, ErrorKind::kNotExist);
    auto v = FindNoCase(*k, name);
    if (v == k->end()) return Error(kNotFound, ErrorKind::kNotExist);
    return Decode(*v);
  }

  common::Status SetValue(const std::string& name, const RegValue& value) override {
    if (!(access_ & kRegSet)) return Error("Access is denied.", ErrorKind::kDenied);
    return Change([&](json& key) -> common::Status {
      auto v = FindNoCase(key, name);
      key[v == key.end() ? name : v.key()] = Encode(value);
      return {};
    });
  }

  common::Status DeleteValue(const std::string& name) override {
    if (!(access_ & kRegSet)) return Error("Access is denied.", ErrorKind::kDenied);
    return Change([&](json& key) -> common::Status {
      auto v = FindNoCase(key, name);
      if (v == key.end()) return Error(kNotFound, ErrorKind::kNotExist);
      key.erase(v);
      return {};
    });
  }

 private:
  template <typename F>
  common::Status Change(F&& fn) {
    if (auto st = winsim::EnsureStateDir(stateDir_); !st.ok()) return st;
    winsim::StateLock lock(stateDir_);
    auto loaded = LoadRegistry(stateDir_);
    if (!loaded) return loaded.error();
    json& reg = *loaded;
    auto k = FindNoCase(reg, key_);
    // A key deleted since it was opened is gone, as on Windows.
    if (k == reg.end() || !k->is_object()) return Error("Illegal operation attempted on a registry key that has been marked for deletion.", ErrorKind::kNotExist);
    if (auto st = fn(*k); !st.ok()) return st;
    return winsim::WriteJson(stateDir_, kFile, reg);
  }

  std::string stateDir_;
  std::string key_;
  unsigned access_;
};

class FileRegistry final : public Registry {
 public:
  common::Result<std::unique_ptr<RegistryKey>> OpenKey(RegHive hive, const std::string& path,
                                                       unsigned access) override {
    auto dir = winsim::StateDir();
    if (!dir) return dir.error();
    std::string full = FullPath(hive, path);
    winsim::StateLock lock(*dir);
    auto loaded = LoadRegistry(*dir);
    if (!loaded) return loaded.error();
    json& reg = *loaded;
    auto k = FindNoCase(reg, full);
    if (k == reg.end()) {
      // A key that only has subkeys exists too.
      std::string prefix = Lower(full) + "\\";
      bool parent = false;
      for (auto it = reg.begin(); it != reg.end() && !parent; ++it) parent = Lower(it.key()).rfind(prefix, 0) == 0;
      if (!parent) return Error(kNotFound, ErrorKind::kNotExist);
      return std::unique_ptr<RegistryKey>(std::make_unique<FileKey>(*dir, full, access));
    }
    return std::unique_ptr<RegistryKey>(std::make_unique<FileKey>(*dir, k.key(), access));
  }

  common::Result<std::unique_ptr<RegistryKey>> CreateKey(RegHive hive, const std::string& path,
                                                         unsigned access) override {
    auto dir = winsim::StateDir();
    if (!dir) return dir.error();
    std::string full = FullPath(hive, path);
    if (auto st = winsim::EnsureStateDir(*dir); !st.ok()) return st.error();
    winsim::StateLock lock(*dir);
    auto loaded = LoadRegistry(*dir);
    if (!loaded) return loaded.error();
    json& reg = *loaded;
    auto k = FindNoCase(reg, full);
    if (k != reg.end()) return std::unique_ptr<RegistryKey>(std::make_unique<FileKey>(*dir, k.key(), access));
    reg[full] = json::object();
    if (auto st = winsim::WriteJson(*dir, kFile, reg); !st.ok()) return st.error();
    return std::unique_ptr<RegistryKey>(std::make_unique<FileKey>(*dir, full, access));
  }

  common::Status DeleteKey(RegHive hive, const std::string& path) override {
    auto dir = winsim::StateDir();
    if (!dir) return dir.error();
    std::string full = Lower(FullPath(hive, path));
    winsim::StateLock lock(*dir);
    auto loaded = LoadRegistry(*dir);
    if (!loaded) return loaded.error();
    json& reg = *loaded;
    bool found = false;
    for (auto it = reg.begin(); it != reg.end();) {
      std::string k = Lower(it.key());
      if (k == full || k.rfind(full + "\\", 0) == 0) {
        it = reg.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    if (!found) return Error(kNotFound, ErrorKind::kNotExist);
    return winsim::WriteJson(*dir, kFile, reg);
  }
};

}  // namespace

Registry& SystemRegistry() {
  static FileRegistry* reg = new FileRegistry();
  return *reg;
}

}  // namespace lumarest::platform
