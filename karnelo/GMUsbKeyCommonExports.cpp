// The plain exported functions of KRN_TALV_Dll: each forwards to the key-library object and never lets an
// exception cross the C boundary.
#include <cxxabi.h>
#include <pthread.h>

#include "karnelo/Bin/krn_types.h"
#include "karnelo/GMUsbKeyCommon.h"
#include "karnelo/KrnSettings.h"

namespace {

// Runs one export: fresh settings (when it uses them), then the call; any exception answers the export's
// failure value.
template <class Result, class Call>
Result Guarded(Result failure, Call call, bool refreshSettings = true) {
  try {
    if (refreshSettings) Tokra::RefreshSettings();
    return call(Tokra::KeyLibrary());
  } catch (abi::__forced_unwind&) {
    throw;  // a cancelled thread must finish unwinding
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

// The caller may run this on a thread that a watchdog cancels. libusb is not safe to cancel inside (its
// context and locks would be left behind), so cancellation waits until the scan has released everything and
// then takes effect at the caller's next cancellation point.
KRN_API int GetKeyType() {
  int previous = PTHREAD_CANCEL_ENABLE;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
  int result = Guarded(-1, [](Tokra::CGMUsbKeyCommonEx& key) { return key.GetKeyType(); }, false);
  pthread_setcancelstate(previous, nullptr);
  return result;
}

KRN_API bool JudgeServiceState() {
  return Guarded(false, [](Tokra::CGMUsbKeyCommonEx& key) { return key.JudgeServiceState(); });
}

KRN_API bool DriversInstalled(char* version) {
  return Guarded(false, [version](Tokra::CGMUsbKeyCommonEx& key) { return key.DriversInstalled(version); });
}

KRN_API int GetTokenName(char* label) {
  return Guarded(-1, [label](Tokra::CGMUsbKeyCommonEx& key) { return key.GetTokenName(label); });
}

KRN_API int GetCertCount() {
  return Guarded(0, [](Tokra::CGMUsbKeyCommonEx& key) { return key.GetCertCount(); });
}

KRN_API bool GetCertInfo(int index, char* issuer, char* subject, char* serial, char* notBefore, char* notAfter) {
  return Guarded(false, [&](Tokra::CGMUsbKeyCommonEx& key) {
    return key.GetCertInfo(index, issuer, subject, serial, notBefore, notAfter);
  });
}

KRN_API int InitPINFlg() {
  return Guarded(0, [](Tokra::CGMUsbKeyCommonEx& key) { return key.InitPINFlg(); });
}

KRN_API int SetTokenName(char* label, char* userPin) {
  return Guarded(-1, [&](Tokra::CGMUsbKeyCommonEx& key) { return key.SetTokenName(label, userPin); });
}

KRN_API int ChangePIN(char* oldPin, char* newPin, int* triesLeft) {
  return Guarded(-120, [&](Tokra::CGMUsbKeyCommonEx& key) { return key.ChangePIN(oldPin, newPin, triesLeft); });
}

KRN_API int TokenInitialize() {
  return Guarded(-104, [](Tokra::CGMUsbKeyCommonEx& key) { return key.TokenInitialize(); });
}
