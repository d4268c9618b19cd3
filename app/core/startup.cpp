/*
 * Gathers the core's options from the command line, the configuration file and the program's own
 * location, then seeds the Resources folder.
 */
#include "app/core/startup.h"

#include "app/core/diagnostics.h"
#include "app/core/resources_folder.h"
#include "platform/desktop/autostart.h"

namespace orvessa {

Startup prepareStartup(const std::string& resourcesOption, std::function<std::string()> browserVersion,
                       const std::filesystem::path& installed) {
  Startup startup;
  CoreOptions& options = startup.options;
  // Set first, because the installed resources and the installer command are both derived from it
  // below.
  options.executable = runningExecutable();
  options.resources = chooseResourcesFolder(resourcesOption);
  options.config = loadAppConfig(defaultConfigFile());
  options.autostartFolder = talv::desktop::defaultAutostartFolder();
  options.browserVersion = std::move(browserVersion);
  options.installedResources = installed.empty() ? installedResourcesFolder(options.executable) : installed;
  // A command from the configuration wins; the installed one only fills a gap.
  if (options.config.installerCommand.empty()) {
    options.config.installerCommand = installedInstallerCommand(options.executable).string();
  }
  // A failure is only recorded in `ok`, so the caller must check it before using the options.
  startup.ok = seedResourcesFolder(options.resources, options.installedResources);
  logLine("resources: " + options.resources.string());
  return startup;
}

}  // namespace orvessa
