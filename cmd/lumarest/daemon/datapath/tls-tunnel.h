#pragma once
// Which TLS legs run and whether this device serves the TLS endpoint, kept in step with the
// configuration at every sync. A device that is not a relay host runs at most a "hub" and a
// "relay" leg; a relay host runs none and serves the endpoint instead. Two local requests show
// the state and change the mode or the endpoint's settings.
//
// Locks: the running proxy is read (through proxyMu) before any lock of this file is taken, so
// that the proxy control may stop the legs from under proxyMu. Syncs and stops are serialised by
// their own mutex, held while stopped legs and endpoints are joined; the state mutex is never
// held across a join, a dial or a post.
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <utility>

#include "cmd/lumarest/daemon/rpc/rpc-server.h"
#include "intern/common/clock.h"
#include "intern/common/result.h"
#include "intern/models/config.h"
#include "intern/netwk/http-client.h"
#include "pkg/connproxy/stream.h"
#include "pkg/tlstunnel/tlstunnel.h"

namespace lumarest::daemon::datapath {

inline constexpr const char* kTLSArea = "tls";
inline constexpr const char* kTLSModeOff = "off";
inline constexpr const char* kTLSModeAuto = "auto";
inline constexpr const char* kTLSModeForce = "force";

// One leg as the control drives it: tlstunnel::Client in the agent, fakes in tests.
class TLSLegClient {
 public:
  virtual ~TLSLegClient() = default;
  virtual void Run(std::stop_token stop) = 0;
  virtual bool Connected() const = 0;
  virtual const tlstunnel::ClientConfig& Config() const = 0;
};

// The endpoint: tlstunnel::Server in the agent.
class TLSEndpoint {
 public:
  virtual ~TLSEndpoint() = default;
  virtual common::Status Listen() = 0;
  virtual common::Status Serve(std::stop_token stop) = 0;
};

// The running proxy as the legs see it, and what tells one proxy instance from the next.
struct TLSProxyRef {
  std::shared_ptr<connproxy::StreamHost> host;
  const void* id = nullptr;
};

struct TLSTunnelSeams {
  std::function<TLSProxyRef()> proxy;  // none: no proxy runs
  std::function<std::shared_ptr<TLSLegClient>(tlstunnel::ClientConfig)> newClient;
  std::function<std::unique_ptr<TLSEndpoint>(tlstunnel::ServerConfig)> newServer;
  std::function<std::unique_ptr<netwk::HttpClient>()> newHttpClient;
};
// Unset members: the agent's own. Tests only.
void SetTLSTunnelSeamsForTest(TLSTunnelSeams seams);
// Stops everything and forgets the settings, the status and the loaded mark. Tests only.
void ResetTLSTunnelForTest();

// "auto" or "force" exactly as the device record says; "off" otherwise.
std::string TLSMode(const models::Config& cfg);

void SyncTLSTunnel(const models::Config& cfg);
// Stops every leg and the endpoint (joined before it returns); the status text stays.
void StopTLSTunnel();
// Tells every leg and the endpoint to stop without waiting for them: the answer joins them, and
// is called once no lock is held (a leg may be inside a dial of up to 10 s).
std::function<void()> RetireTLSTunnel();

// Whether the peer's traffic rides a connected leg now, and since when (zero when not known).
std::pair<bool, common::TimePoint> TLSOnTLS(const std::string& guid);
bool TLSWanted(const std::string& guid);
// "hub" or "relay"; none when that leg does not run.
std::shared_ptr<TLSLegClient> TLSLegClientOf(const std::string& role);
// An endpoint is serving (the download's "tls" capability).
bool TLSServing();

// Reports changed fields of this device to the central service.
common::Status PostUpdateFields(const models::Config& cfg, const nlohmann::json& fields);

common::Result<rpcclient::Map> GetTLSTunnel();
common::Result<rpcclient::Map> SetTLSTunnel(const rpcclient::Map& args);
void RegisterTLSTunnelMethods(daemonrpc::MethodTable& methods);

// Start-up: the proxy control's start and stop hooks, and the two requests on the table.
void InstallTLSTunnelControl(daemonrpc::MethodTable& methods);

}  // namespace lumarest::daemon::datapath
