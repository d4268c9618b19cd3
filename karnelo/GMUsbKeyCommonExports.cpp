// The plain exported functions of KRN_TALV_Dll: each forwards to the key-library object and never lets an
// exception cross the C boundary.
#include "karnelo/Bin/krn_types.h"
#include "karnelo/GMUsbKeyCommon.h"
#include "karnelo/KrnSettings.h"

namespace {

// Runs one export: fresh settings, then the call; any exception answers the export's failure value.
template <class Result, class Call>
Result Guarded(Result failure, Call call) noexcept {
  try {
    Tokra::RefreshSettings();
    return call(Tokra::KeyLibrary());
  } catch (...) {
    return failure;
  }
}

// Builds the object (and reads the settings) when the library is loaded.
// A failure here leaves the object to be built at the first call.
[[maybe_unused]] const bool g_loaded = [] {
  try {
    Tokra::KeyLibrary();
  } catch (...) {
  }
  return true;
}();

}  // namespace

KRN_API int GetKeyType() {
  return Guarded(-1, [](Tokra::CGMUsbKeyCommonEx& key) { return key.GetKeyType(); });
}

KRN_API bool JudgeServiceState() {
  return Guarded(false, [](Tokra::CGMUsbKeyCommonEx& key) { return key.JudgeServiceState(); });
}

KRN_API bool DriversInstalled(char* version) {
  return Guarded(false, [version](Tokra::CGMUsbKeyCommonEx& key) { return key.DriversInstalled(version); });
}
