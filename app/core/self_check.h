#pragma once
// The self-check: Orvessa's start-up and the page's first requests without a window, the answers printed.
#include <functional>
#include <string>

namespace orvessa {

// Prepares the Resources folder, fetches the list and runs the page's start-up messages through the bridge,
// printing each answer. 0 when the page and the settings file are in place, 1 otherwise.
int runSelfCheck(const std::string& resourcesOption, std::function<std::string()> browserVersion);

}  // namespace orvessa
