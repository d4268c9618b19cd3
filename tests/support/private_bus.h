#pragma once
// A dbus-daemon of its own with its own configuration file, in a scratch folder: the system bus of a test,
// reached through DBUS_SYSTEM_BUS_ADDRESS. address() is empty when it could not start. DeadBus: one that never
// answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace talv::testing {

class PrivateBus {
 public:
  static constexpr int kStartBoundMs = 5000;  // for the daemon to print its address

  PrivateBus() {
    char pattern[] = "/tmp/talv-bus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>custom</type><listen>unix:path="
        << (dir_ / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
           "</policy></busconfig>\n";
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()),
                    const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
    const bool spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (!spawned) pid_ = -1;
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c = 0;
    while (spawned && poll(&p, 1, kStartBoundMs) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (c == '\n') address_ = line;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }
  // An address in the same folder where no bus listens: a machine without a system bus.
  std::string nowhere() const { return "unix:path=" + (dir_ / "no-bus").string(); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// A system bus socket that never completes the D-Bus handshake: one that takes connections and never reads
// them, or one whose listen queue is full (a connect to it waits for room). Closing it ends every wait.
class DeadBus {
 public:
  explicit DeadBus(bool queueFull) {
    char pattern[] = "/tmp/talv-dead-bus-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / "bus").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, queueFull ? 0 : 8) != 0)
      return;
    // Fills the queue with connections of our own until a further one would have to wait.
    while (queueFull) {
      const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(c);
        break;
      }
      fillers_.push_back(c);
    }
    address_ = "unix:path=" + path;
  }
  ~DeadBus() { Close(); }
  DeadBus(const DeadBus&) = delete;
  DeadBus& operator=(const DeadBus&) = delete;
  void Close() {
    for (int c : fillers_) close(c);
    fillers_.clear();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
    dir_.clear();
  }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  int listener_ = -1;
  std::vector<int> fillers_;
  std::string address_;
};

}  // namespace talv::testing
