#pragma once
// What every start shares, with or without a window: the Resources folder, the deployment settings and the core.
#include <filesystem>
#include <functional>
#include <string>

#include "app/core/app_core.h"

namespace orvessa {

// Chooses and seeds the Resources folder and reads the deployment settings. `ok` is false when the folder
// cannot be prepared.
struct Startup {
  CoreOptions options;
  bool ok = false;
};
// `installed` names the installed resources; empty: the ones that belong to the running program.
Startup prepareStartup(const std::string& resourcesOption, std::function<std::string()> browserVersion,
                       const std::filesystem::path& installed = {});

}  // namespace orvessa
