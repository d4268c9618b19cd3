#include "app/core/app_core.h"

#include <thread>

#include "app/core/close_rule.h"

namespace orvessa {

OrvessaCore::OrvessaCore(CoreOptions options, Page& page)
    : options_(std::move(options)),
      settings_(options_.resources / "Zozuv.db"),
      client_(HttpsOptions{options_.config.caFile, options_.config.connectTimeoutSeconds,
                           options_.config.transferTimeoutSeconds}),
      list_(options_.resources, client_, options_.config.itemListUrl),
      probes_(options_.browserVersion),
      loginItem_(options_.autostartFolder, options_.executable),
      urlOpening_(options_.config.urlOpener),
      bridge_(BridgeContext{page, settings_, list_, probes_, loginItem_, urlOpening_, keys_, components_, state_,
                            [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
                            [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
                            options_.config.helpUrl, options_.executable}) {}

void OrvessaCore::fetchListAtStart() { list_.download(); }

void OrvessaCore::readWebAddresses() { list_.readWebAddresses(state_.urls); }

bool OrvessaCore::quitsWhenWindowCloses() { return orvessa::quitsWhenWindowCloses(settings_, closeValue_); }

}  // namespace orvessa
