// The fake monitor service as a program of its own, for tests that load the library in another process
// and for the demo:
//   vemora-fake-monitor --folder DIR [--token NAME]... [--fault NAME [--fault-message ID]] [--delay-ms N]
// Every token answers 90 00 to any command. Prints "ready" once the port listens; ends when its standard
// input closes.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "sim/vemora/fake_monitor.h"

using namespace talv::sim::vemora;

int main(int argc, char **argv) {
  static const std::map<std::string, MonitorFault> faults = {
      {"wrong-session-status", MonitorFault::WrongSessionStatus}, {"short-session-reply", MonitorFault::ShortSessionReply},
      {"wrong-status", MonitorFault::WrongStatus}, {"close-without-reply", MonitorFault::CloseWithoutReply},
      {"delay", MonitorFault::Delay}, {"bad-masking", MonitorFault::BadMasking}};
  std::string folder;
  std::vector<std::string> tokens;
  MonitorFault fault = MonitorFault::None;
  uint32_t faultMessage = 0;
  long delayMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i], value = argv[i + 1];
    if (option == "--folder") folder = value;
    else if (option == "--token") tokens.push_back(value);
    else if (option == "--fault" && faults.count(value)) fault = faults.at(value);
    else if (option == "--fault-message") faultMessage = static_cast<uint32_t>(std::stoul(value, nullptr, 0));
    else if (option == "--delay-ms") delayMs = std::stol(value);
    else {
      std::fprintf(stderr, "unknown option %s %s\n", option.c_str(), value.c_str());
      return 2;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "--folder is required\n");
    return 2;
  }
  FakeMonitor monitor(folder);
  for (const std::string &name : tokens) {
    auto token = std::make_shared<ScriptedToken>();
    token->setFallback({0x90, 0x00});
    monitor.addToken(name, token);
  }
  monitor.setFault(fault, faultMessage);
  monitor.setDelay(std::chrono::milliseconds(delayMs));
  if (!monitor.start()) {
    std::fprintf(stderr, "cannot listen in %s\n", folder.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  monitor.stop();
  return 0;
}
