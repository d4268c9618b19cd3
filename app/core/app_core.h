#pragma once
// Orvessa without drawing: the settings, the component list and the bridge, assembled over the Resources folder.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/core/app_config.h"
#include "app/core/auther.h"
#include "app/core/bridge.h"
#include "app/core/desktop_services.h"
#include "app/core/component_operations.h"
#include "app/core/https_client.h"
#include "app/core/key_detection.h"
#include "app/core/packages.h"
#include "app/core/self_update.h"

namespace orvessa {

struct CoreOptions {
  std::filesystem::path resources;
  AppConfig config;
  std::filesystem::path executable;
  std::filesystem::path autostartFolder;
  std::function<std::string()> browserVersion;
  MainThreadPoster postToMain;  // downloads hand their results to the main thread through this
  DetachedRunner runInBackground;  // work that may wait (downloads, installers); empty: a detached thread each
  std::filesystem::path installedResources;  // where the Resources folder is seeded from
};

class OrvessaCore {
 public:
  // `page` is the page host; it must outlive the core.
  OrvessaCore(CoreOptions options, Page& page);

  // The start-up step before the page exists: Auther's fetchRight, on a thread of its own, so that a bus, an
  // authority or a person at the prompt that never answers never holds up the start. Installs that follow
  // take the kept authorisation, or ask when it was not given.
  void fetchRightAtStart();
  // The start-up work before the page exists: the list download (its report reaches no page). True when a list
  // arrived.
  bool fetchListAtStart();
  // After the page's load was requested: the web addresses of the kept list.
  void readWebAddresses();

  Bridge& bridge() { return bridge_; }
  const std::filesystem::path& resources() const { return options_.resources; }
  std::filesystem::path pagePath() const { return options_.resources / "Palindor.html"; }
  bool quitsWhenWindowCloses();

 private:
  CoreOptions options_;
  SettingsStore settings_;
  CurlHttpsClient client_;
  ComponentList list_;
  DesktopProbes probes_;
  DesktopLoginItem loginItem_;
  DesktopUrlOpening urlOpening_;
  AppState state_;
  LibraryKeyOperations keys_;
  PkexecRunner privilegedRunner_;
  std::shared_ptr<Auther> auther_;  // shared with the start-up's question, which may outlive the core at exit
  Packages packages_;
  SelfUpdateContext selfUpdate_;
  ListComponentOperations components_;
  std::string closeValue_ = "1";
  Bridge bridge_;
};

}  // namespace orvessa
