#pragma once
// The Resources folder: one writable folder per user that holds the page, the settings file, the kept component
// list and the key libraries. It is seeded from the installed resources at start.
#include <filesystem>
#include <string>

namespace orvessa {

// The option's folder when given, else $ORVESSA_RESOURCES, else $XDG_DATA_HOME/orvessa, else
// $HOME/.local/share/orvessa.
std::filesystem::path chooseResourcesFolder(const std::string& option);

// The resources installed with the program: "orvessa-resources" beside the executable when present (the build
// tree), else <prefix>/share/orvessa for the program <prefix>/bin/orvessa, wherever it was installed.
std::filesystem::path installedResourcesFolder(const std::filesystem::path& executable);

// The installer command installed with the program: "orvessa-installer" beside the executable in the build tree,
// else <prefix>/libexec/orvessa/orvessa-installer for the program <prefix>/bin/orvessa (the path that the
// installed polkit action names).
std::filesystem::path installedInstallerCommand(const std::filesystem::path& executable);

// Creates the folder (mode 0700) and copies the installed files into it. The customer's own files (the settings
// and the kept list) are copied only when missing; the program's files are replaced when they differ.
// False when the folder cannot be made or a file cannot be copied.
bool seedResourcesFolder(const std::filesystem::path& folder, const std::filesystem::path& installed);

}  // namespace orvessa
