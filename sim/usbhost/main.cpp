// talv-usbhost: serves the virtual USB bus with emulated tokens. Options and command language: kUsage.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "platform/usb/vusb_wire.h"
#include "sim/cli_args.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/gmcard/usb/gm_usb_token.h"
#include "sim/usbhost/control.h"
#include "sim/vemora/usb/vemora_usb_token.h"

using namespace talv::usbhost;
namespace wire = talv::usb::wire;
namespace cli = talv::sim::cli;

namespace {

constexpr const char *kProgram = "talv-usbhost";

// Printed only by --help. Nothing ties this text to the option loop in main or to the command
// parsers, so a change to either has to be repeated here by hand.
constexpr const char *kUsage =
    "usage: talv-usbhost [--socket PATH] [--control PATH] [--token SPEC [--script FILE]]...\n"
    "                    [--fat STATE_FILE [--interfaces LIST]]... [--stdin]\n"
    "Serves the virtual USB bus that the library's virtual backend (ORVESSA_USB_BACKEND=virtual) reaches, with\n"
    "emulated tokens of VID 3C71. Prints the answer of each plug, then \"ready <bus socket>\", and runs until\n"
    "the command quit, SIGINT or SIGTERM.\n"
    "  --socket PATH      the bus socket (default: $ORVESSA_VUSB_SOCKET, else $XDG_RUNTIME_DIR/orvessa-vusb/bus,\n"
    "                     else /tmp/orvessa-vusb-<uid>/bus)\n"
    "  --control PATH     the control socket (default: the bus socket's path with \".control\"); each message\n"
    "                     is one command and gets one answer\n"
    "  --token SPEC       plugs a scripted token at start (as the command plug SPEC)\n"
    "  --script FILE      the script of the token named just before\n"
    "  --fat STATE_FILE   plugs a Fat token from a state file of fatcard-state (as fat plug STATE_FILE)\n"
    "  --interfaces LIST  the interfaces of the Fat token named just before (default hid)\n"
    "  --stdin            also reads commands from standard input, one a line, and prints each answer\n"
    "  -h, --help         this text\n"
    "\n"
    "Commands (one a line; each answer starts with ok or error):\n"
    "  plug <interfaces>[:<vid>:<pid>] [<script file>]\n"
    "        a scripted token; interfaces joined by '+': hid, gmhid, ccid, fatscsi, gmscsi; vid and pid in\n"
    "        hexadecimal (default 3C71:D080); answers ok <session>\n"
    "  pull <session>      unplugs a token\n"
    "  list                the plugged tokens\n"
    "  fault <effect> [kind=<any|control-out|control-in|bulk-out|bulk-in|claim|clear-halt>] [session=<id>]\n"
    "        [skip=<n>] [count=<n>] [bytes=<n>] [delay=<ms>]\n"
    "        makes transfers fail; effects: no-device, timeout, stall, io, short, long, delay, pull\n"
    "  clear-faults        ends every fault\n"
    "  log                 one line per transfer since the last clear-log\n"
    "  clear-log\n"
    "  fat plug <state file> [hid|ccid|fatscsi|hid+ccid|hid+fatscsi]\n"
    "        a Fat token from a state file; answers ok <session>\n"
    "  fat <session> button press|refuse|timeout|stay-busy|auto|script <steps>\n"
    "        the user at the token's button; steps separated by ';', each\n"
    "        [busy N] press|refuse|timeout|renew|status XXXX\n"
    "  fat <session> fault <command prefix hex> <status hex> [n] [data=<hex>] [truncate=<bytes>] [raw]\n"
    "        the n-th matching command (0: every one) answers that status word and data\n"
    "  fat <session> clear-faults | power-cycle | save <state file> | log\n"
    "  gm plug <Fat state file> [hid|ccid|gmscsi|hid+ccid|hid+gmscsi]\n"
    "        a ready GM token with the secure-messaging keys and serial of the state file; answers ok <session>\n"
    "  gm <session> power-cycle | finger match | finger nomatch | log\n"
    "  vemora plug [<serial>]   a Vemora token (VID 2D94) with that 16-character serial; answers ok <session>\n"
    "  vemora <session> polls <n>   \"nothing yet\" answers before each answer (-1: never answers)\n"
    "  quit                stops the host\n"
    "\n"
    "Scripts of scripted tokens: lines \"<command hex prefix> => <answer hex> [busy=N] [times=N]\" or\n"
    "\"<prefix hex> => echo [limit=N]\"; the first matching line answers, '#' starts a comment; a command no\n"
    "line matches answers 6D00. Without a script the token echoes every command's data with 9000.\n";

// The handler does nothing but set this flag, because little else is allowed inside a signal
// handler. The loops in main and ServeControlClient test it on each pass.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Returns a listening descriptor that the caller must close, or -1 with the descriptor already
// closed. The socket keeps message boundaries (SOCK_SEQPACKET), so one received message is one
// whole command and needs no line splitting.
int ListenControl(const std::string &path) {
  sockaddr_un addr;
  if (!wire::FillAddress(path, addr)) return -1;
  // bind fails on a path that already exists, so the socket file of an earlier run has to go
  // first.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // The mode is narrowed to the owner before listen, so no client can connect while the file still
  // has the mode that the umask gave it.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
      listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Answers one connected control client until it hangs up; false when it asked to quit.
bool ServeControlClient(UsbHost &host, int fd) {
  wire::Bytes msg;
  bool quit = false;
  while (!quit && !g_stop) {
    wire::RecvResult r = wire::ReceiveMessage(fd, msg, 1000);
    // The one-second limit exists only to get back to the g_stop test: an idle client would
    // otherwise keep the host from ending after a signal.
    if (r == wire::RecvResult::TimedOut) continue;
    if (r != wire::RecvResult::Ok) break;
    std::string answer = RunControlCommand(host, std::string(msg.begin(), msg.end()), quit);
    wire::SendMessage(fd, wire::Bytes(answer.begin(), answer.end()));
  }
  return !quit;
}

}  // namespace

int main(int argc, char **argv) {
  std::string socketPath = wire::DefaultSocketPath(), controlPath;
  bool readStdin = false;
  UsbHost host;
  // The token families add their commands before the options are read, since a --fat option is
  // later run as the command "fat plug".
  sim::fatcard::registerFatTokenCommands();
  sim::gmcard::registerGmTokenCommands();
  talv::sim::vemora::registerVemoraTokenCommands();
  // Tokens plugged at start, in order: a scripted token (--token, --script) or a Fat token (--fat, --interfaces).
  struct Plug {
    bool fat = false;
    std::string what, extra;
    // Builds the text that the control socket would carry: "--token hid+ccid --script a.txt"
    // becomes "plug hid+ccid a.txt", and "--fat card.state" alone becomes "fat plug card.state".
    std::string command() const { return (fat ? "fat plug " : "plug ") + what + (extra.empty() ? "" : " " + extra); }
  };
  std::vector<Plug> plugs;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (cli::isHelp(option)) {
      std::cout << kUsage;
      return 0;
    }
    if (option == "--stdin") {
      readStdin = true;
      continue;
    }
    // Every option from here on takes a value, so an unknown option in last place is refused here
    // too, which is why the message names both causes.
    if (i + 1 >= argc) return cli::refuse(kProgram, "unknown option or missing value: " + option);
    std::string value = argv[++i];
    // Empty strings mean "not given" further down, for controlPath and for a plug's extra, so an
    // empty value must not get that far.
    if (value.empty()) return cli::refuse(kProgram, option + ": the value is empty");
    if (option == "--socket") {
      socketPath = value;
    } else if (option == "--control") {
      controlPath = value;
    } else if (option == "--token" || option == "--fat") {
      plugs.push_back({option == "--fat", value, ""});
    } else if (option == "--script" || option == "--interfaces") {
      bool fat = option == "--interfaces";
      // The option applies to the last plug only, which must be of the matching kind and still
      // without an extra. "--token hid --interfaces ccid" is refused for the kind, a second
      // --script after the same --token for the repeat.
      if (plugs.empty() || plugs.back().fat != fat || !plugs.back().extra.empty())
        return cli::refuse(kProgram, option + " " + value + ": must follow the " + (fat ? "--fat" : "--token") +
                                         " it belongs to, once");
      plugs.back().extra = value;
    } else {
      return cli::refuse(kProgram, "unknown option " + option);
    }
  }
  // Derived only after all options are read, so --socket also moves the control socket, wherever
  // it stands on the command line. For /tmp/x/bus this gives /tmp/x/bus.control.
  if (controlPath.empty()) controlPath = socketPath + ".control";
  std::string error;
  if (!host.Listen(socketPath, &error)) {
    std::cerr << kProgram << ": " << error << "\n";
    return 1;
  }
  // Start-up tokens go through the same command code as later ones, so both get the same checks
  // and answers. One refused token ends the program.
  for (const Plug &plug : plugs) {
    bool quit = false;
    std::string answer = RunControlCommand(host, plug.command(), quit);
    if (answer.rfind("ok", 0) != 0) {
      host.Shutdown();
      return cli::refuse(kProgram, (plug.fat ? "--fat " : "--token ") + plug.what + ": " + answer);
    }
    // endl flushes, so a parent process reading through a pipe sees the session number at once.
    std::cout << answer << std::endl;
  }
  int control = ListenControl(controlPath);
  if (control < 0) {
    std::cerr << "talv-usbhost: cannot serve the control socket " << controlPath << "\n";
    return 1;
  }
  // Until here a signal has its default effect and ends the process outright. From here on it only
  // sets g_stop, and the clean-up at the end of main runs.
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  // Printed once both sockets listen and the start-up tokens are plugged, so a script may wait for
  // this line before it connects.
  std::cout << "ready " << socketPath << std::endl;
  bool running = true;
  while (running && !g_stop) {
    // poll skips an entry whose descriptor is -1, which switches standard input off without
    // changing the array's size.
    pollfd fds[2] = {{control, POLLIN, 0}, {readStdin ? 0 : -1, POLLIN, 0}};
    // A signal makes poll return -1, and the loop condition then sees g_stop. The 500 ms limit
    // covers a signal that lands between that test and the call to poll.
    if (poll(fds, 2, 500) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int client = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // The client is served on this thread until it hangs up or quits. Meanwhile other control
        // clients and standard input wait, while the bus goes on in the host's own threads.
        if (wire::PeerIsSameUser(client)) running = ServeControlClient(host, client);
        close(client);
      }
    }
    // A closed pipe can report POLLHUP without POLLIN. It must reach getline as well, so that the
    // end of input is noticed.
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      std::string line;
      if (!std::getline(std::cin, line)) {
        // At end of input the descriptor stays ready forever, so polling it further would spin.
        // The host keeps running on the control socket alone.
        readStdin = false;
        continue;
      }
      bool quit = false;
      std::cout << RunControlCommand(host, line, quit) << std::endl;
      running = !quit;
    }
  }
  close(control);
  unlink(controlPath.c_str());
  host.Shutdown();
  return 0;
}
