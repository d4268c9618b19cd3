// A forked child process for tests of objects shared between processes. Parent and child synchronise by
// passing single bytes over two pipes, never by sleeping. The child runs its body and leaves with _exit
// (after stopping the runtime it inherited), so no test state of the parent runs twice.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/runtime/ipc_path.h"
#include "common/runtime/ipc_registry.h"
#include "common/runtime/lib_init.h"
#include "tests/support/fork_when_quiet.h"

namespace qe::testing {

using qe::ipc::ProcessBlockName;

// The child's end of the pipes.
class ParentLink {
 public:
  ParentLink(int toParent, int fromParent) : toParent_(toParent), fromParent_(fromParent) {}
  void Send(char c) { (void)!write(toParent_, &c, 1); }
  char Receive() {
    char c = 0;
    return read(fromParent_, &c, 1) == 1 ? c : '\0';
  }

 private:
  int toParent_;
  int fromParent_;
};

class ForkedChild {
 public:
  // body answers the child's exit code (0 = all its checks held).
  explicit ForkedChild(const std::function<int(ParentLink &)> &body) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = talv::testing::ForkWhenQuiet();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      ParentLink link(up[1], down[0]);
      int code = body(link);
      // The runtime started by the parent's fixture was inherited; stopping it here removes this
      // process's own per-process block.
      QeCommonLibRelease();
      _exit(code);
    }
    close(up[1]);
    close(down[0]);
    fromChild_ = up[0];
    toChild_ = down[1];
  }
  ~ForkedChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (fromChild_ >= 0) close(fromChild_);
    if (toChild_ >= 0) close(toChild_);
  }
  ForkedChild(const ForkedChild &) = delete;
  ForkedChild &operator=(const ForkedChild &) = delete;

  bool Started() const { return pid_ > 0; }
  void Send(char c) { (void)!write(toChild_, &c, 1); }
  // The next byte from the child; '\0' when it ended without sending one.
  char Receive() {
    char c = 0;
    return read(fromChild_, &c, 1) == 1 ? c : '\0';
  }
  // Kills the child; its IPC files stay behind as stale files, its set-up lock file (if it was killed
  // while holding it) is removed.
  void Kill() {
    kill(pid_, SIGKILL);
    Wait();
    unlink((qe::ipc::IpcFolder() + ProcessBlockName(pid_)).c_str());
  }
  pid_t Pid() const { return pid_; }
  // Exit code of the child; -1 when it died of a signal.
  int Wait() {
    if (reaped_) return status_;
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int fromChild_ = -1;
  int toChild_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// A name no other test (or earlier run) uses.
inline std::string UniqueName(const std::string &base) {
  return "talvtest." + base + "." + std::to_string(getpid());
}

}  // namespace qe::testing
