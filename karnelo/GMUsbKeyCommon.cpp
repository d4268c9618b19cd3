#include "karnelo/GMUsbKeyCommon.h"

#include <syslog.h>

#include "karnelo/Bin/LGN30/lgntrace.h"
#include "karnelo/DaemonProcess.h"
#include "karnelo/KeyToolPlist.h"
#include "karnelo/KrnSettings.h"
#include "karnelo/UsbVendorScan.h"

namespace Tokra {

CGMUsbKeyCommonEx::CGMUsbKeyCommonEx() { RefreshSettings(); }

int CGMUsbKeyCommonEx::GetKeyType() { return ScanForVendorDevice(KARNELO_USB_VENDOR_ID); }

bool CGMUsbKeyCommonEx::JudgeServiceState() {
  if (!IsProcessRunning(CurrentSettings()->procRoot, TOKRA_DAEMON_NAME)) return false;
  LGN::CTraceFileAndLineInfo(__FILE__, __LINE__)(LGN::lgnTraceGeneral, 3, "yes.....\n");
  return true;
}

bool CGMUsbKeyCommonEx::DriversInstalled(char* version) {
  if (version == nullptr) return false;
  std::string root = CurrentSettings()->toolsRoot;
  if (root.empty() || root.back() != '/') root += '/';
  std::optional<std::string> found = ReadPlistString(root + KEY_TOOL_PLIST, KEY_TOOL_VERSION_KEY);
  if (!found) return false;
  syslog(LOG_NOTICE, "%s", found->c_str());
  CopyTextCut(version, KRN_VERSION_ROOM, *found);
  return true;
}

CGMUsbKeyCommonEx& KeyLibrary() {
  static CGMUsbKeyCommonEx object;
  return object;
}

}  // namespace Tokra
