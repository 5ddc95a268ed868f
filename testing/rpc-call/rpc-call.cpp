// lumarest-rpc-call [--pipe PIPE] [--timeout SECONDS] [--kinds] METHOD [ARGUMENTS-JSON]
//
// Calls METHOD ("Daemon.Version") on PIPE (default the agent's) with the arguments of a JSON
// object, and prints the reply map as JSON on standard output (exit 0), or the error's text on
// standard error (exit 1; 2 for bad usage). --kinds prints every value as [kind, value].
// An argument {"$kind": "Credentials", "value": {...}} is sent as that record.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "intern/client/views.h"
#include "intern/rpcclient/client.h"
#include "intern/rpcclient/codec.h"
#include "intern/rpcclient/register-types.h"

namespace {

int Usage() {
  std::fputs("usage: lumarest-rpc-call [--pipe PIPE] [--timeout SECONDS] [--kinds] METHOD [ARGUMENTS-JSON]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumarest;
  std::string pipe = rpcclient::kAgentPipe;
  double timeout = 5;
  bool kinds = false;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pipe" && i + 1 < argc) {
      pipe = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      char* end = nullptr;
      timeout = std::strtod(argv[++i], &end);
      if (!end || *end || timeout <= 0) return Usage();
    } else if (a == "--kinds") {
      kinds = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage();
    } else {
      break;
    }
  }
  if (i >= argc || argc - i > 2) return Usage();
  std::string method = argv[i];
  // The shared kinds and the status views ("Daemon.GetAgentState" carries both).
  client::RegisterViewKinds();
  rpcclient::Map args;
  if (i + 1 < argc) {
    auto j = rpcclient::Json::parse(argv[i + 1], nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      std::fputs("arguments must be a JSON object\n", stderr);
      return 2;
    }
    auto v = rpcclient::FromPlainJson(j);
    if (!v) {
      std::fprintf(stderr, "bad arguments: %s\n", v.error().Message().c_str());
      return 2;
    }
    args = *v->As<rpcclient::Map>();
  }
  rpcclient::RPCClient client;
  auto reply = client.ElevateCallWithTimeout(method, args, pipe,
                                             std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(timeout)));
  if (!reply) {
    std::fprintf(stderr, "%s\n", reply.error().Message().c_str());
    return 1;
  }
  auto out = kinds ? rpcclient::EncodeMap(*reply) : rpcclient::ToPlainJson(rpcclient::Value(*reply));
  if (!out) {
    std::fprintf(stderr, "cannot print the reply: %s\n", out.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", out->dump(2, ' ', false, rpcclient::Json::error_handler_t::replace).c_str());
  return 0;
}
