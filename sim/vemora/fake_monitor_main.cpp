// The fake monitor service as a program of its own, for tests that load the library in another process
// and for the demo. A --token answers 90 00 to any command; an --emulated token is the token emulator, set up
// by the options that follow it. Tokens are listed in the order given. Prints "ready" once the port listens;
// ends when its standard input closes. Options: kUsage.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <string>

#include "sim/cli_args.h"
#include "sim/vemora/emulated_token.h"
#include "sim/vemora/fake_monitor.h"

using namespace talv::sim::vemora;
namespace cli = talv::sim::cli;

namespace {

constexpr const char *kProgram = "vemora-fake-monitor";
constexpr size_t kMaxTokens = 4;  // the monitor lists at most four tokens

constexpr const char *kUsage =
    "usage: vemora-fake-monitor --folder DIR [--token NAME]... [--emulated NAME [token options]]...\n"
    "                           [--fault NAME [--fault-message ID]] [--delay-ms N]\n"
    "Serves the monitor's message port VEMO_TALV_MONITER_KEY in DIR (a folder of this user that nobody else\n"
    "may write). Prints \"ready\" once it listens and runs until its standard input closes.\n"
    "  --folder DIR        folder of the port socket (required)\n"
    "  --token NAME        plugs a token under NAME that answers 90 00 to every command\n"
    "  --emulated NAME     plugs the token emulator under NAME; the options below set it up\n"
    "                      (at most four tokens in all)\n"
    "    --serial TEXT16     its serial, 16 characters (a '9' as the seventh marks a corporate key)\n"
    "    --label TEXT        its label\n"
    "    --user-pin PIN      its user PIN (default 12345678)\n"
    "    --tries N           PIN tries, 0 to 15 (default 10)\n"
    "    --plain             no secure messaging (80 71 answers 6D00)\n"
    "    --no-pin-key        the PIN-key read answers 6D00\n"
    "    --confirm-polls N   PIN commands wait for N completion polls before they answer; -1: never\n"
    "    --cert-filler BYTES extra bytes carried in its certificates, 0 to 65536\n"
    "    --cert FILE         a DER certificate for key number 1, a second one for key number 2\n"
    "    --channel-constant TEXT16  the channel constant of its session-key derivation (default: the\n"
    "                        library's default)\n"
    "  --fault NAME        makes the monitor misbehave:\n"
    "                        wrong-session-status  the session-key reply carries status 00006F00\n"
    "                        short-session-reply   the session-key reply has 23 bytes\n"
    "                        wrong-status          the faulted message answers status 00006A82\n"
    "                        disconnect-9000       a disconnect answers 00036864 instead of 00000001\n"
    "                        too-many-devices      the device count reads 0005\n"
    "                        oversized-names       the name area length reads 0513\n"
    "                        oversized-response    the response length reads 1025\n"
    "                        short-transmit-reply  the transmit reply ends before its stated length\n"
    "                        short-reply           the faulted message's reply is cut below its minimum\n"
    "                        delay                 the faulted message is answered after --delay-ms\n"
    "                        close-without-reply   the faulted message gets no reply\n"
    "                        bad-masking           the faulted message's reply is masked with another key\n"
    "  --fault-message ID  the message id the fault applies to (decimal or 0x hexadecimal; default 0:\n"
    "                      every message it can apply to)\n"
    "  --delay-ms N        the delay of the delay fault, 0 to 600000 milliseconds\n"
    "  -h, --help          this text\n";

struct Plugged {
  std::string name;
  bool emulated = false;
  EmulatedTokenConfig config;
  int confirmPolls = 0;
  bool confirm = false;
};

}  // namespace

int main(int argc, char **argv) {
  static const std::map<std::string, MonitorFault> faults = {
      {"wrong-session-status", MonitorFault::WrongSessionStatus},
      {"short-session-reply", MonitorFault::ShortSessionReply},
      {"wrong-status", MonitorFault::WrongStatus},
      {"disconnect-9000", MonitorFault::DisconnectNineThousand},
      {"too-many-devices", MonitorFault::TooManyDevices},
      {"oversized-names", MonitorFault::OversizedNames},
      {"oversized-response", MonitorFault::OversizedResponse},
      {"short-transmit-reply", MonitorFault::ShortTransmitReply},
      {"short-reply", MonitorFault::ShortReply},
      {"delay", MonitorFault::Delay},
      {"close-without-reply", MonitorFault::CloseWithoutReply},
      {"bad-masking", MonitorFault::BadMasking}};
  std::string folder;
  std::vector<Plugged> tokens;
  MonitorFault fault = MonitorFault::None;
  uint32_t faultMessage = 0;
  long delayMs = 0;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (cli::isHelp(option)) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // Options of the emulated token named last.
    Plugged *last = !tokens.empty() && tokens.back().emulated ? &tokens.back() : nullptr;
    if (last != nullptr && (option == "--plain" || option == "--no-pin-key")) {
      (option == "--plain" ? last->config.secureMessaging : last->config.pinKey) = false;
      continue;
    }
    if (i + 1 >= argc) return cli::refuse(kProgram, "unknown option or missing value: " + option);
    std::string value = argv[++i];
    if (option == "--folder") {
      folder = value;
    } else if (option == "--token" || option == "--emulated") {
      if (tokens.size() == kMaxTokens) return cli::refuse(kProgram, option + " " + value + ": at most four tokens");
      if (value.empty()) return cli::refuse(kProgram, option + ": the name is empty");
      tokens.push_back({value, option == "--emulated", {}});
    } else if (last != nullptr && option == "--serial") {
      if (value.size() != 16) return cli::refuse(kProgram, "--serial " + value + ": not 16 characters");
      last->config.serial = value;
    } else if (last != nullptr && option == "--channel-constant") {
      if (value.size() != 16) return cli::refuse(kProgram, "--channel-constant " + value + ": not 16 characters");
      last->config.channelConstant = value;
    } else if (last != nullptr && option == "--label") {
      last->config.label = value;
    } else if (last != nullptr && option == "--user-pin") {
      if (value.empty()) return cli::refuse(kProgram, "--user-pin: the PIN is empty");
      last->config.userPin = value;
    } else if (last != nullptr && option == "--tries") {
      auto tries = cli::parseNumber(value, 0, 15);
      if (!tries) return cli::refuse(kProgram, "--tries " + value + ": not a number of tries from 0 to 15");
      last->config.maxTries = static_cast<int>(*tries);
    } else if (last != nullptr && option == "--cert-filler") {
      auto bytes = cli::parseNumber(value, 0, 65536);
      if (!bytes) return cli::refuse(kProgram, "--cert-filler " + value + ": not a number of bytes from 0 to 65536");
      last->config.certificateFiller = static_cast<size_t>(*bytes);
    } else if (last != nullptr && option == "--cert") {
      std::ifstream file(value, std::ios::binary);
      Bytes der((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (der.empty()) return cli::refuse(kProgram, "--cert " + value + ": cannot be read");
      last->config.certificates.push_back(der);
    } else if (last != nullptr && option == "--confirm-polls") {
      auto polls = value == "-1" ? std::optional<unsigned long long>(0) : cli::parseNumber(value, 0, 1000000);
      if (!polls) return cli::refuse(kProgram, "--confirm-polls " + value + ": not -1 or a number of polls");
      last->confirm = true;
      last->confirmPolls = value == "-1" ? -1 : static_cast<int>(*polls);
    } else if (option == "--fault") {
      auto found = faults.find(value);
      if (found == faults.end()) return cli::refuse(kProgram, "--fault " + value + ": no such fault");
      fault = found->second;
    } else if (option == "--fault-message") {
      auto id = cli::parseNumber(value, 0, 0xFFFFFFFFu, true);
      if (!id) return cli::refuse(kProgram, "--fault-message " + value + ": not a 32-bit message id");
      faultMessage = static_cast<uint32_t>(*id);
    } else if (option == "--delay-ms") {
      auto ms = cli::parseNumber(value, 0, 600000);
      if (!ms) return cli::refuse(kProgram, "--delay-ms " + value + ": not a number of milliseconds from 0 to 600000");
      delayMs = static_cast<long>(*ms);
    } else {
      return cli::refuse(kProgram, "unknown option " + option +
                                       (last == nullptr && option.size() > 2 ? " (token options follow --emulated)" : ""));
    }
  }
  if (folder.empty()) return cli::refuse(kProgram, "--folder is required");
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
    std::fprintf(stderr, "%s: cannot listen in %s\n", kProgram, folder.c_str());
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
