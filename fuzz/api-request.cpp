// Raw bytes to the identity endpoint on 127.0.0.1: through the HTTP parser and both handlers.
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "fuzz/fuzz-support.h"
#include "intern/apiserver/api-server.h"
#include "intern/logging/logging.h"
#include "intern/netwk/http-server-test-support.h"

using namespace lumarest;
using namespace std::chrono_literals;

namespace {

struct Endpoint {
  Endpoint() {
    apiserver::ServerDeps d;
    d.configCopy = [] {
      models::Config c;
      c.GUID = "5f0c1a2b-0000-4000-8000-00000000aaaa";
      models::Peer p;
      p.NodeID = "bravo.acct";
      p.GUID = "7e1d2c3b-0000-4000-8000-00000000bbbb";
      p.SecureIP = "127.0.0.1";
      c.Wireguard.Peers = {p};
      return c;
    };
    d.testModes = &modes;
    d.peerStates = &states;
    d.hooks.TunnelRunning = [] { return true; };
    // The test-back never reaches a device or the network here.
    d.hooks.SetAllowedIPs = [](const models::Peer&, const std::vector<std::string>&) {
      return common::Status(common::Error("no device"));
    };
    d.hooks.SetDeviceEndpoint = [](const models::Peer&, const std::string&) {
      return common::Status(common::Error("no device"));
    };
    d.httpGet = [](const std::string&, std::chrono::milliseconds) -> common::Result<std::string> {
      return common::Error("offline");
    };
    server = std::make_unique<apiserver::APIServer>(std::move(d));
    auto listened = netwk::ListenHttpServer({.address = "127.0.0.1",
                                             .port = 0,
                                             .headerTimeout = 300ms,
                                             .readTimeout = 500ms,
                                             .writeTimeout = 500ms,
                                             .idleTimeout = 300ms});
    if (!listened) std::abort();
    http = *listened;
    server->Register(*http);
    serving = std::async(std::launch::async, [h = http] { return h->Serve(); });
  }
  models::TestModeManager modes;
  models::PeerStateManager states;
  std::unique_ptr<apiserver::APIServer> server;
  std::shared_ptr<netwk::HttpServer> http;
  std::future<common::Status> serving;
};

Endpoint& TheEndpoint() {
  (void)fuzzing::DataFolder();
  static Endpoint* e = new Endpoint();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& e = TheEndpoint();
  netwk::testing::RawConn conn(e.http->Port());
  if (!conn.Connected()) std::abort();
  conn.Send(std::string(reinterpret_cast<const char*>(data), size));
  conn.ShutdownWrite();
  const auto reply = conn.ReadUntilClose(3s);
  if (!reply.empty() && reply.rfind("HTTP/1.1 ", 0) != 0 && reply.rfind("HTTP/1.0 ", 0) != 0) std::abort();
  return 0;
}
