#include "app/core/auther.h"

#include "app/core/diagnostics.h"
#include "platform/desktop/spawn.h"

namespace orvessa {
namespace {

// A piece of a privileged tool's output as the log shows it: escaped, so that it cannot write lines of its own.
void logToolOutput(std::string_view chunk) { logLine(shownInLog(chunk, kInstallerChunk)); }

}  // namespace

int PkexecRunner::run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>& onChunk) {
  std::vector<std::string> command;
  if (!privilegeCommand_.empty()) command.push_back(privilegeCommand_);
  command.insert(command.end(), argv.begin(), argv.end());
  // The standard error of pkexec, the installer and what it runs goes to the log escaped, as the output does.
  return talv::desktop::spawnWithOutput(command, kInstallerChunk, onChunk, logToolOutput);
}

bool Auther::fetchRight() {
  AuthorityAnswer answer = checkAuthorizationAllowingInteraction(kInstallerAction, options_.bounds);
  logLine(std::string("administrator right: ") + describe(answer) +
          (answer == AuthorityAnswer::granted ? "" : "; installs ask when they run"));
  return answer == AuthorityAnswer::granted;
}

bool Auther::executeCommandSynced(const std::string& tool, const std::vector<std::string>& args,
                                  const std::string& progress) {
  if (args.size() > kMostToolArguments) {
    logLine(shownInLog(tool, kLongestLoggedText) + " not run: " + std::to_string(args.size()) + " arguments, at most " +
            std::to_string(kMostToolArguments));
    return false;
  }
  std::vector<std::string> argv{tool};
  argv.insert(argv.end(), args.begin(), args.end());
  Page* page = page_;
  int status = runner_.run(argv, [&](std::string_view chunk) {
    logToolOutput(chunk);
    if (page && !progress.empty()) options_.postToMain([page, progress] { page->evaluate(progress); });
  });
  // Not started, refused at the prompt, or the tool failed.
  if (status != 0) logLine(shownInLog(tool, kLongestLoggedText) + " ended with " + std::to_string(status));
  return status == 0;
}

}  // namespace orvessa
