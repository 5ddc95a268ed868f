#pragma once
// Tests of the command handlers: the client fixture's config.json and recording request client,
// the handlers' output captured, and the golden texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "cmd/lumarest/handlers/output.h"
#include "cmd/lumarest/handlers/route.h"
#include "cmd/lumarest/screens/fetchers.h"
#include "intern/client/config-fixture-test.h"
#include "intern/rpcclient/codec.h"

namespace lumarest::handlers::testing {

class CommandsFixture : public client::testing::ClientConfigFixture {
 protected:
  void SetUp() override {
    ClientConfigFixture::SetUp();
    screens::SetClient(std::shared_ptr<rpcclient::ClientInterface>(&rpc_, [](rpcclient::ClientInterface*) {}));
    SetOutForTest(&out_);
  }
  void TearDown() override {
    SetOutForTest(nullptr);
    screens::SetClient(nullptr);
    ClientConfigFixture::TearDown();
  }
  // The command line as typed after the program name.
  common::Status Run(const std::vector<std::string>& words) { return RouteCommand(words, /*elevated=*/true); }
  std::string Output() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  std::string Arg(std::size_t call, const char* key) {
    const auto calls = rpc_.Calls();
    if (call >= calls.size()) return "<no call>";
    const auto* v = rpcclient::Get<std::string>(calls[call].args, key);
    return v ? *v : "<none>";
  }
  static std::string Golden(const std::string& name) {
    std::ifstream f(std::string(LUMAREST_SCREENS_TESTDATA) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

}  // namespace lumarest::handlers::testing
