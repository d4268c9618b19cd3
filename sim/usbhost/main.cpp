// talv-usbhost: serves the virtual USB bus with emulated tokens.
//
//   talv-usbhost [--socket PATH] [--control PATH] [--token SPEC [--script FILE]]... [--stdin]
//
// The bus socket defaults to the path the library's virtual backend uses; the control socket (default: the
// bus socket's path with ".control") takes the commands of control.h, one message each, and answers each.
// With --stdin the commands are also read from standard input. Stops on "quit", SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "platform/usb/vusb_wire.h"
#include "sim/fatcard/usb/fat_usb_token.h"
#include "sim/usbhost/control.h"

using namespace talv::usbhost;
namespace wire = talv::usb::wire;

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

int ListenControl(const std::string &path) {
  sockaddr_un addr;
  if (!wire::FillAddress(path, addr)) return -1;
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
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
  sim::fatcard::registerFatTokenCommands();
  std::vector<std::pair<std::string, std::string>> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--socket") socketPath = value();
    else if (arg == "--control") controlPath = value();
    else if (arg == "--token") tokens.push_back({value(), ""});
    else if (arg == "--script" && !tokens.empty()) tokens.back().second = value();
    else if (arg == "--stdin") readStdin = true;
    else {
      std::cerr << "usage: talv-usbhost [--socket PATH] [--control PATH] [--token SPEC [--script FILE]]... [--stdin]\n";
      return 2;
    }
  }
  if (controlPath.empty()) controlPath = socketPath + ".control";
  std::string error;
  if (!host.Listen(socketPath, &error)) {
    std::cerr << "talv-usbhost: " << error << "\n";
    return 1;
  }
  for (const auto &[spec, script] : tokens) {
    bool quit = false;
    std::cout << RunControlCommand(host, "plug " + spec + (script.empty() ? "" : " " + script), quit) << std::endl;
  }
  int control = ListenControl(controlPath);
  if (control < 0) {
    std::cerr << "talv-usbhost: cannot serve the control socket " << controlPath << "\n";
    return 1;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  std::cout << "ready " << socketPath << std::endl;
  bool running = true;
  while (running && !g_stop) {
    pollfd fds[2] = {{control, POLLIN, 0}, {readStdin ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, 500) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int client = accept4(control, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        if (wire::PeerIsSameUser(client)) running = ServeControlClient(host, client);
        close(client);
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      std::string line;
      if (!std::getline(std::cin, line)) {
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
