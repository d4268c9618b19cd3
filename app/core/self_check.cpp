#include "app/core/self_check.h"

#include <cstdio>

#include "app/core/file_digest.h"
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

}  // namespace

int runSelfCheck(const std::string& resourcesOption, std::function<std::string()> browserVersion) {
  Startup startup = prepareStartup(resourcesOption, std::move(browserVersion));
  if (!startup.ok) return 1;
  std::printf("list address: %s\n", startup.options.config.itemListUrl.c_str());
  // Without a main loop every answer is printed in order: background work runs at once on this thread.
  startup.options.postToMain = [](std::function<void()> task) { task(); };
  startup.options.runInBackground = [](std::function<void()> task) { task(); };
  PrintingPage page;
  OrvessaCore core(startup.options, page);
  core.fetchListAtStart();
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
  bool pagePresent = findFile(core.pagePath());
  bool settingsPresent = findFile(core.resources() / "Zozuv.db");
  std::printf("page: %s\nsettings: %s\n", pagePresent ? "present" : "missing", settingsPresent ? "present" : "missing");
  return pagePresent && settingsPresent ? 0 : 1;
}

}  // namespace orvessa
