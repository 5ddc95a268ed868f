#pragma once
// Local request pipes. Windows: named pipes "\\.\pipe\NAME" with a protected security descriptor
// (full access for the local system account and administrators, read/write for authenticated
// users), local clients only, the server always the first instance of its name. Linux: a Unix
// stream socket NAME in the folder $LUMAREST_PIPE_DIR (default /run/lumarest), which only the
// server's user may write; the desktop program's "lumarest-client" lives in its user's runtime
// folder ($LUMAREST_APP_PIPE_DIR, else $LUMAREST_PIPE_DIR, else $XDG_RUNTIME_DIR, else
// /run/user/<uid>; a root caller without those finds it under /run/user).
//
// Dial failures carry kNotExist (nobody serves the name: the programs print the system's "cannot
// find the file specified" text) or kRefused (a stale name nobody accepts on), so that callers
// can tell "not running" from other failures.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "intern/common/result.h"

namespace lumarest::platform {

inline constexpr const char* kPipePrefix = R"(\\.\pipe\)";

// Who is on the other end of an accepted connection.
struct PipeCaller {
  bool known = false;     // identity could be read
  bool elevated = false;  // administrator or local system (Linux: uid 0)
  std::int64_t pid = -1;
  std::int64_t uid = -1;  // Linux only
  std::string user;       // account SID (Windows) or uid text (Linux)
};

// Who serves a pipe, as its client reads it right after connecting.
struct PipeServerFacts {
  bool known = false;  // the server's process and account could be read
  std::int64_t pid = -1;
  std::int64_t uid = -1;  // Linux: the listener's credentials
  std::string user;       // account SID (Windows) or uid text (Linux)
  // Windows, for a client that may not open the server's token (a service's token is closed to
  // ordinary users): the pipe object's owner and the server's session.
  std::string owner;
  std::int64_t session = -1;
  // Linux: the folder that holds the socket.
  bool folderKnown = false;
  std::int64_t folderUid = -1;
  bool folderOpen = false;  // group or others may write it
};

// One connected stream. Read and Write may block; Close may be called from any thread and wakes
// them (they then fail with kClosed). The handle itself is released by the destructor.
class PipeConn {
 public:
  virtual ~PipeConn() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual common::Result<std::size_t> Read(void* buf, std::size_t n) = 0;
  // All n bytes.
  virtual common::Status Write(const void* buf, std::size_t n) = 0;
  virtual void Close() = 0;
  // The peer's identity; known only on the accepting side.
  virtual PipeCaller Caller() const = 0;
  // The server's identity; read by DialPipe on the connecting side only.
  virtual PipeServerFacts Server() const { return {}; }
};

class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Blocks for the next client. After Close it fails with kClosed.
  virtual common::Result<std::unique_ptr<PipeConn>> Accept() = 0;
  // Wakes a blocked Accept and releases the name; safe from any thread.
  virtual void Close() = 0;
};

// Fails when another process already serves the name.
common::Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& pipePath);

// Waits up to busyWait for a free instance of a busy pipe. Connects at identification level only,
// so that a server cannot act as the caller.
common::Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& pipePath,
                                                   std::chrono::milliseconds busyWait = std::chrono::seconds(2));

// "process P, user U" for whoever serves the name now, for a log line; the reason when that
// cannot be told.
std::string DescribePipeServer(const std::string& pipePath);

// The message of a dial to a name nobody serves, as the programs print it.
inline std::string PipeNotFoundMessage(const std::string& pipePath) {
  return "open " + pipePath + ": The system cannot find the file specified.";
}

#ifndef _WIN32
// The socket file that stands for the pipe name.
common::Result<std::string> PipeSocketPath(const std::string& pipePath);
#endif

}  // namespace lumarest::platform
