/*
 * Assembles the parts of the application into one object and offers the start-up steps as short
 * calls. The parts are wired to each other by reference, with the bridge built last because it
 * refers to most of the others. The right is requested through the background runner, while
 * fetchListAtStart downloads on the calling thread. readWebAddresses fills the same state_ that
 * the bridge's handlers use.
 */
#include "app/core/app_core.h"

#include <thread>

#include "app/core/close_rule.h"
#include "platform/desktop/process_list.h"
#include "platform/desktop/spawn.h"

namespace orvessa {
namespace {
// Nobody joins the thread, so a task has to keep alive whatever it uses.
void runDetached(std::function<void()> task) { std::thread(std::move(task)).detach(); }

// Filling in the runner before options_ is stored means that the members copying it receive one
// that can be called.
CoreOptions withBackgroundRunner(CoreOptions options) {
  if (!options.runInBackground) options.runInBackground = runDetached;
  return options;
}
}  // namespace

// Members are built in the order the header declares them, not in the order of this list. options_
// must stay first, because the parameter has been moved from and the others read options_. state_
// is default-built before keys_, which takes it.
OrvessaCore::OrvessaCore(CoreOptions options, Page& page)
    : options_(withBackgroundRunner(std::move(options))),
      settings_(options_.resources / "Zozuv.db"),
      client_(HttpsOptions{options_.config.caFile, options_.config.connectTimeoutSeconds,
                           options_.config.transferTimeoutSeconds, HttpsOptions{}.maxBodyBytes,
                           options_.config.idleTimeoutSeconds}),
      list_(options_.resources, client_, options_.config.itemListUrl),
      probes_(options_.browserVersion),
      loginItem_(options_.autostartFolder, options_.executable),
      urlOpening_(options_.config.urlOpener),
      keys_(options_.resources, state_),
      privilegedRunner_(options_.config.privilegeCommand),
      auther_(std::make_shared<Auther>(
          AutherOptions{AuthorityBounds{AuthorityBounds{}.connect,
                                        std::chrono::seconds(options_.config.authorizationTimeoutSeconds)},
                        options_.postToMain},
          privilegedRunner_)),
      packages_(PackageContext{page, options_.resources, client_, *auther_, options_.config.installerCommand,
                               options_.runInBackground, options_.postToMain}),
      selfUpdate_(SelfUpdateContext{client_, options_.runInBackground, {},
                                    [opener = talv::desktop::UrlOpener(options_.config.urlOpener)](
                                        const std::string& file) { return opener.openFile(file); }}),
      components_(ComponentContext{list_, keys_, state_, packages_, selfUpdate_,
                                   [](std::string_view name) { return talv::desktop::isProcessRunning(name); },
                                   [](const std::string& path) { return talv::desktop::spawnDetached({path}); },
                                   options_.executable}),
      bridge_(BridgeContext{page, settings_, list_, probes_, loginItem_, urlOpening_, keys_, components_, state_,
                            options_.runInBackground,
                            [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
                            options_.config.helpUrl, options_.executable, options_.postToMain}) {}

// The task holds its own shared_ptr instead of `this`, so Auther survives a core destroyed while
// the prompt is open. fetchRight does not touch the runner, which belongs to the core.
void OrvessaCore::fetchRightAtStart() {
  options_.runInBackground([auther = auther_] { auther->fetchRight(); });
}

bool OrvessaCore::fetchListAtStart() { return list_.download(); }

void OrvessaCore::readWebAddresses() { list_.readWebAddresses(state_.urls); }

// The qualifier is needed: unqualified, the name would find this member, which takes no arguments.
bool OrvessaCore::quitsWhenWindowCloses() { return orvessa::quitsWhenWindowCloses(settings_, closeValue_); }

}  // namespace orvessa
