#pragma once
// The administrator right: asked for once when Orvessa starts, so that the installer runs that follow take the
// kept authorisation instead of asking again, and the privileged runs of the installer with their progress
// calls to the page.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/polkit_authority.h"
#include "app/core/services.h"

namespace orvessa {

// Runs a command with administrator rights and hands its output over in pieces as it arrives.
class PrivilegedRunner {
 public:
  virtual ~PrivilegedRunner() = default;
  // The exit status; -1 when the command could not be started or was killed.
  virtual int run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& onChunk) = 0;
};

// pkexec (or another program named by the setting) in front of the argument vector; no shell is involved. pkexec
// is started by Orvessa itself, so the authority sees the process whose right was asked for at start. The
// standard error of the run (pkexec's, the tool's) goes to the log escaped, piece by piece.
class PkexecRunner : public PrivilegedRunner {
 public:
  explicit PkexecRunner(std::string privilegeCommand) : privilegeCommand_(std::move(privilegeCommand)) {}
  int run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& onChunk) override;

 private:
  std::string privilegeCommand_;
};

// Orvessa's own action: its policy file keeps an administrator's authorisation for a while and names the
// installer command, which pkexec runs under the same action.
inline constexpr const char* kInstallerAction = "cn.talv.orvessa.installer";
// A privileged run takes at most this many arguments after the tool.
inline constexpr size_t kMostToolArguments = 19;
// The tool's output reaches the page as one progress call per piece of at most this many bytes.
inline constexpr size_t kInstallerChunk = 1024;

struct AutherOptions {
  AuthorityBounds bounds;
  MainThreadPoster postToMain;  // progress calls reach the page through the main thread
};

class Auther {
 public:
  // init. `runner` must outlive every privileged run.
  Auther(AutherOptions options, PrivilegedRunner& runner) : options_(std::move(options)), runner_(runner) {}
  Auther(const Auther&) = delete;
  Auther& operator=(const Auther&) = delete;

  // Set_jsStr: the page in which the progress calls of later runs are evaluated.
  bool Set_jsStr(Page* page) {
    page_ = page;
    return true;
  }
  // fetchRight: asks the authority for Orvessa's action with the prompt allowed; true when granted. False without
  // a system bus or an authority, when the person refuses, or when no answer comes within the bounds. Blocks
  // for as long as the person at the prompt takes (within the bound): run it off the main thread.
  bool fetchRight();
  // executeCommandSynced: runs `tool` with `args` with administrator rights and waits for its end. Each piece of
  // the tool's output goes to the log and has the page evaluate `progress` (nothing when it is empty); the piece
  // itself never reaches the page. True when the tool ended with status 0. More than kMostToolArguments
  // arguments run nothing: a shortened command could do something other than what was asked.
  bool executeCommandSynced(const std::string& tool, const std::vector<std::string>& args,
                            const std::string& progress);

 private:
  AutherOptions options_;
  PrivilegedRunner& runner_;
  std::atomic<Page*> page_{nullptr};
};

}  // namespace orvessa
