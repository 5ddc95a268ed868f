#pragma once
// The prerequisites doctor's rows as text, from facts the caller gathered: no I/O here, so every
// row is tested with the clock and the agent's replies given. Also the two readers of the agent's
// replies the relay row needs ("Relays" and "Legs").
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intern/common/clock.h"
#include "intern/common/result.h"

namespace lumarest::doctor {

// One relay host's reachability as "Daemon.GetRelayStatus" reports it.
struct RelayProbe {
  std::string Name;
  std::string Endpoint;
  bool OK = false;
  std::int64_t RTTms = 0;
  common::TimePoint FailingSince{};
  bool OverTLS = false;  // not in the reply: the relay's TLS leg carries the traffic
};

// The "Relays" text: a JSON list of probe objects (null: none). Other keys are ignored; a known key
// of the wrong kind, a time that is not RFC 3339, or a text past its bounds is an error.
common::Result<std::vector<RelayProbe>> ParseRelayProbes(std::string_view text);
// Marks the probes whose relay leg in the "Legs" text of "Daemon.GetTLSTunnel" runs over TLS.
void MarkOverTLS(std::vector<RelayProbe>& probes, std::string_view legs);

// A row's text and its warning ("" for none).
struct RowText {
  std::string row;
  std::string warning;
};

// "%20s: %s\n".
std::string Row(std::string_view label, std::string_view text);
// The header line and the empty line after it.
std::string Header(std::string_view nodeType, std::string_view version, std::string_view build);
// The summary after the rows: required actions (or the all-installed line) and warnings.
std::string Summary(const std::vector<std::string>& actions, const std::vector<std::string>& warnings);

// Elapsed time in the compact form 1h2m0s, 5m0s, 45s (whole seconds).
std::string CompactDuration(std::chrono::seconds d);

RowText relayRow(const std::vector<RelayProbe>& probes, common::TimePoint now);
RowText relayPortText(std::int64_t port, bool autoAssigned);
// No row when the observed endpoint is not host:port with a numeric port, or the public port is 0.
RowText natText(std::int64_t publicPort, std::string_view observed);

struct TLSRows {
  std::string row;  // empty: no row
  std::vector<std::string> legs;
  std::string warning;
};
TLSRows tlsRows(std::string_view mode, bool relayHost, bool serving, std::string_view endpoint,
                std::string_view legs);

// The configured MTU as `lumarest mtu` takes it: its number, or "default" when 0.
std::string mtuArg(std::int64_t mtu);
// The tunnel MTU row from the configured MTU (0: not set), the live one (0: unknown) and the
// interface; the wanted MTU is the effective one the caller computed.
RowText mtuRow(std::int64_t configured, int wanted, int live, std::string_view ifname);
// The IPv6 block row from the stop-gap's three sorted lists.
std::string ipv6Row(const std::vector<std::string>& held, const std::vector<std::string>& leaking,
                    const std::vector<std::string>& noPath, std::string* warning);
// The WinDivert row from which of its two files exist.
RowText firewallRow(bool dllPresent, bool sysPresent);
// What `wg.exe --version` printed, as the tools row shows it.
std::string wgVersionWord(std::string_view output);

}  // namespace lumarest::doctor
