#pragma once
// How the user last reached each remote host (SSH, FTP and camera users, streams), kept for all
// users of the machine in host-prefs.json and served to the desktop program. Never passwords.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/fields.h"
#include "intern/common/result.h"

namespace lumarest::daemonmethods {

struct StreamPref {
  std::string Name;
  std::int64_t Port = 0;
  std::string Path;
  static constexpr auto Fields() {
    return std::make_tuple(common::Field("Name", &StreamPref::Name), common::Field("Port", &StreamPref::Port),
                           common::Field("Path", &StreamPref::Path));
  }
  bool operator==(const StreamPref& o) const { return common::FieldsEqual(*this, o); }
};

struct HostPrefs {
  std::string SSHUser;
  std::string SSHMode;
  std::string FTPUser;
  std::string CameraUser;
  std::int64_t StreamPort = 0;
  std::string StreamPath;
  std::vector<StreamPref> Streams;
  static constexpr auto Fields() {
    using common::kOmitEmpty;
    return std::make_tuple(common::Field("SSHUser", &HostPrefs::SSHUser, kOmitEmpty),
                           common::Field("SSHMode", &HostPrefs::SSHMode, kOmitEmpty),
                           common::Field("FTPUser", &HostPrefs::FTPUser, kOmitEmpty),
                           common::Field("CameraUser", &HostPrefs::CameraUser, kOmitEmpty),
                           common::Field("StreamPort", &HostPrefs::StreamPort, kOmitEmpty),
                           common::Field("StreamPath", &HostPrefs::StreamPath, kOmitEmpty),
                           common::Field("Streams", &HostPrefs::Streams, kOmitEmpty));
  }
  bool operator==(const HostPrefs& o) const { return common::FieldsEqual(*this, o); }
};

inline constexpr std::size_t kMaxHostKeyBytes = 253;

std::string HostPrefsFile();
// The map and an error: a missing file is an empty map and no error; an unreadable one an empty
// map; a broken one the entries read before the fault. The caller holds the file's lock.
std::pair<std::map<std::string, HostPrefs>, common::Status> loadHostPrefs();
// Removes one host's entry; a missing file or entry, or an unreadable file, is left as it is.
void forgetHostPrefs(const std::string& host);
// The key of a virtual device: its name, ".", and this device's private DNS name (none without one).
void ForgetVDevHostPrefs(const std::string& deviceName, const std::string& privateDNS);

common::Result<rpcclient::Map> GetHostPrefs(const rpcclient::Map& args, const platform::PipeCaller& caller);
common::Result<rpcclient::Map> SetHostPrefs(const rpcclient::Map& args, const platform::PipeCaller& caller);
void RegisterHostPrefsMethods(daemonrpc::MethodTable& methods);

}  // namespace lumarest::daemonmethods
