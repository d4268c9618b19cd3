// The fake monitor service as a program of its own, for tests that load the library in another process
// and for the demo:
//   vemora-fake-monitor --folder DIR [--token NAME]... [--emulated NAME [token options]]...
//                       [--fault NAME [--fault-message ID]] [--delay-ms N]
// A --token answers 90 00 to any command; an --emulated token is the token emulator, set up by the options
// that follow it: --serial TEXT16, --label TEXT, --user-pin PIN, --tries N, --plain (no secure messaging),
// --no-pin-key, --confirm-polls N (PIN commands wait for N polls; -1 never), --cert-filler BYTES, --cert FILE (a DER
// certificate for key number 1, then 2). Tokens are
// listed in the order given. Prints "ready" once the port listens; ends when its standard input closes.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <string>

#include "sim/vemora/emulated_token.h"
#include "sim/vemora/fake_monitor.h"

using namespace talv::sim::vemora;

int main(int argc, char **argv) {
  static const std::map<std::string, MonitorFault> faults = {
      {"wrong-session-status", MonitorFault::WrongSessionStatus}, {"short-session-reply", MonitorFault::ShortSessionReply},
      {"wrong-status", MonitorFault::WrongStatus}, {"close-without-reply", MonitorFault::CloseWithoutReply},
      {"delay", MonitorFault::Delay}, {"bad-masking", MonitorFault::BadMasking}};
  std::string folder;
  struct Plugged {
    std::string name;
    bool emulated;
    EmulatedTokenConfig config;
    int confirmPolls = 0;
    bool confirm = false;
  };
  std::vector<Plugged> tokens;
  MonitorFault fault = MonitorFault::None;
  uint32_t faultMessage = 0;
  long delayMs = 0;
  for (int i = 1; i < argc; i += 2) {
    std::string option = argv[i];
    bool last = !tokens.empty() && tokens.back().emulated;
    if (last && (option == "--plain" || option == "--no-pin-key")) {
      (option == "--plain" ? tokens.back().config.secureMessaging : tokens.back().config.pinKey) = false;
      --i;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "option %s needs a value\n", option.c_str());
      return 2;
    }
    std::string value = argv[i + 1];
    if (option == "--folder") folder = value;
    else if (option == "--token") tokens.push_back({value, false, {}});
    else if (option == "--emulated") tokens.push_back({value, true, {}});
    else if (last && option == "--serial" && value.size() == 16) tokens.back().config.serial = value;
    else if (last && option == "--label") tokens.back().config.label = value;
    else if (last && option == "--user-pin") tokens.back().config.userPin = value;
    else if (last && option == "--tries") tokens.back().config.maxTries = std::stoi(value);
    else if (last && option == "--cert-filler") tokens.back().config.certificateFiller = std::stoul(value);
    else if (last && option == "--cert") {
      std::ifstream file(value, std::ios::binary);
      Bytes der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (der.empty()) {
        std::fprintf(stderr, "cannot read %s\n", value.c_str());
        return 2;
      }
      tokens.back().config.certificates.push_back(der);
    }
    else if (last && option == "--confirm-polls") {
      tokens.back().confirm = true;
      tokens.back().confirmPolls = std::stoi(value);
    }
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
  for (const Plugged &plugged : tokens) {
    if (plugged.emulated) {
      auto token = std::make_shared<EmulatedToken>(plugged.config);
      if (plugged.confirm) token->setConfirmPolls(plugged.confirmPolls);
      monitor.addToken(plugged.name, token);
      continue;
    }
    auto token = std::make_shared<ScriptedToken>();
    token->setFallback({0x90, 0x00});
    monitor.addToken(plugged.name, token);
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
