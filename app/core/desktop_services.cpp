/*
 * Connects the bridge's service interfaces to the desktop platform helpers.
 */
#include "app/core/desktop_services.h"

#include "app/core/diagnostics.h"
#include "platform/desktop/os_release.h"

namespace orvessa {

std::string DesktopProbes::osVersion() {
  return talv::desktop::formatOsVersion(talv::desktop::readOsVersion());
}

// The completion runs before this function returns, on the caller's thread.
void getInfoFromNative(const std::string&, const std::function<void(const std::string&)>& completion,
                       SystemProbes& probes) {
  completion(probes.osVersion());
}

void DesktopUrlOpening::open(const std::string& url) {
  if (!opener_.open(url)) logLine("cannot open the address");
}

}  // namespace orvessa
