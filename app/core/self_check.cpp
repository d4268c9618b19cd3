#include "app/core/self_check.h"

#include <cstdio>
#include <vector>

#include "app/core/file_digest.h"
#include "app/core/settings_store.h"
#include "app/core/startup.h"

namespace orvessa {
namespace {

class PrintingPage : public Page {
 public:
  void evaluate(const std::string& script) override {
    std::printf("page <- %s\n", script.c_str());
    std::fflush(stdout);
  }
};

struct Check {
  std::string name;
  bool passed;
};

// Prints each check and, when one failed, names the failed ones on standard error. The exit code.
int report(const std::vector<Check>& checks) {
  std::string failed;
  for (const Check& check : checks) {
    std::printf("check: %s: %s\n", check.name.c_str(), check.passed ? "passed" : "FAILED");
    if (!check.passed) failed += (failed.empty() ? "" : "; ") + check.name;
  }
  std::fflush(stdout);
  if (failed.empty()) {
    std::printf("self-check: passed\n");
    return 0;
  }
  std::fprintf(stderr, "self-check failed: %s\n", failed.c_str());
  return 1;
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
  return report({{"the component list from " + config.itemListUrl, listArrived},
                 {"the page " + core.pagePath().string(), findFile(core.pagePath())},
                 {"the settings database " + settingsFile.string() + " opens and its settings read",
                  SettingsStore(settingsFile).selectUser(rows)}});
}

}  // namespace orvessa
