// lumarest-fake-agent --script FILE [--log FILE] [--pipe NAME]
// Serves the script's methods on the agent's pipe (or NAME) until SIGTERM or SIGINT; prints
// "ready" on standard output once it listens.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "intern/rpcclient/client.h"
#include "testing/fake-agent/fake-agent.h"

int main(int argc, char** argv) {
  std::string scriptPath, logPath, pipe = lumarest::rpcclient::kAgentPipe;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--script") scriptPath = argv[i + 1];
    else if (flag == "--log") logPath = argv[i + 1];
    else if (flag == "--pipe") pipe = argv[i + 1];
  }
  if (scriptPath.empty()) {
    std::fprintf(stderr, "usage: lumarest-fake-agent --script FILE [--log FILE] [--pipe NAME]\n");
    return 2;
  }
  std::ifstream f(scriptPath);
  std::stringstream text;
  text << f.rdbuf();
  auto agent = lumarest::fakeagent::FakeAgent::FromScript(text.str());
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().Message().c_str());
    return 1;
  }
  if (!logPath.empty()) (*agent)->SetLogFile(logPath);
  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (auto st = (*agent)->Start(pipe); !st.ok()) {
    std::fprintf(stderr, "listen %s: %s\n", pipe.c_str(), st.Message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*agent)->Stop();
  return 0;
}
