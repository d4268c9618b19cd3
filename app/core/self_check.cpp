#include "app/core/self_check.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "app/core/diagnostics.h"
#include "app/core/file_digest.h"
#include "app/core/settings_store.h"
#include "app/core/startup.h"

namespace orvessa {
namespace {

class PrintingPage : public Page {
 public:
  void evaluate(const std::string& script) override { printPageScript(script); }
};

struct Check {
  Check(std::string name, bool passed, std::string why = {}, std::string todo = {})
      : name(std::move(name)), passed(passed), why(std::move(why)), todo(std::move(todo)) {}
  std::string name;
  bool passed;
  std::string why;   // a failure's reason, when one is known
  std::string todo;  // what the user can do about a failure
};

// Prints each check on standard output and, when one failed, each failed one on standard error with its reason
// and what to do right below it. The exit code.
int report(const std::vector<Check>& checks) {
  std::string failed;
  for (const Check& check : checks) {
    std::printf("check: %s: %s\n", check.name.c_str(), check.passed ? "passed" : "FAILED");
    if (check.passed) continue;
    failed += "self-check failed: " + check.name + "\n";
    for (const std::string* line : {&check.why, &check.todo}) {
      if (!line->empty()) failed += "  " + *line + "\n";
    }
  }
  std::fflush(stdout);
  if (failed.empty()) {
    std::printf("self-check: passed\n");
    return 0;
  }
  std::fputs(failed.c_str(), stderr);
  return 1;
}

// The customer's settings file is never removed for them; a missing one is seeded again at start.
std::string settingsRemedy(const std::filesystem::path& file) {
  return "what to do: move the file aside (for example to " + file.string() +
         ".damaged); Orvessa seeds a new one with the default settings at its next start, and never deletes it";
}

}  // namespace

int runSelfCheck(const std::string& resourcesOption, std::function<std::string()> browserVersion,
                 const std::filesystem::path& installed) {
  Startup startup = prepareStartup(resourcesOption, std::move(browserVersion), installed);
  if (!startup.ok) {
    return report({{"the Resources folder " + startup.options.resources.string() + " can be prepared from " +
                        startup.options.installedResources.string(),
                    false}});
  }
  const AppConfig& config = startup.options.config;
  std::printf("list address: %s\n", config.itemListUrl.c_str());
  if (usesPlaceholderHost(config)) {
    std::printf("note: the bank host %s is a placeholder that does not resolve; name the bank's server with "
                "--bank-host or the bank_host setting\n",
                config.bankHost.c_str());
  }
  // Without a main loop every answer is printed in order: background work runs at once on this thread.
  startup.options.postToMain = [](std::function<void()> task) { task(); };
  startup.options.runInBackground = [](std::function<void()> task) { task(); };
  PrintingPage page;
  OrvessaCore core(startup.options, page);
  bool listArrived = core.fetchListAtStart();
  core.readWebAddresses();
  // The requests the page sends from its start-up function.
  const MessageBody messages[] = {
      {{"methodName", "getmacos"}},
      {{"methodName", "GetUserAgent"}},
      {{"methodName", "GetXml"}},
      {{"methodName", "getdb"}, {"params", "1"}},
      {{"methodName", "get_last_key"}, {"params", "show_last_key"}},
      {{"methodName", "check_updata"}},
  };
  for (const MessageBody& body : messages) core.bridge().receive(kMessageChannel, body);
  const std::filesystem::path settingsFile = core.resources() / "Zozuv.db";
  SettingsRows rows;
  std::string settingsFailure;
  bool settingsRead = SettingsStore(settingsFile).selectUser(rows, &settingsFailure);
  return report({{"the component list from " + config.itemListUrl, listArrived},
                 {"the page " + core.pagePath().string(), findFile(core.pagePath())},
                 {"the settings database " + settingsFile.string() + " opens and its settings read", settingsRead,
                  settingsFailure, settingsRemedy(settingsFile)}});
}

}  // namespace orvessa
