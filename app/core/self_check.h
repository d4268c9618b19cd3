#pragma once
// The self-check: Orvessa's start-up and the page's first requests without a window, the answers printed.
#include <filesystem>
#include <functional>
#include <string>

namespace orvessa {

// Prepares the Resources folder, fetches the list and runs the page's start-up messages through the bridge,
// printing each answer, then the result of each check. 0 when every check passed: the Resources folder was
// prepared, the component list arrived, the page is in place and the settings database opens and its settings
// table reads; otherwise 1, with the failed checks named on standard error, a failed settings database with
// SQLite's reason and what to do. `installed` names the installed resources; empty: the ones that belong to the
// running program.
int runSelfCheck(const std::string& resourcesOption, std::function<std::string()> browserVersion,
                 const std::filesystem::path& installed = {});

}  // namespace orvessa
