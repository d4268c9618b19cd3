// The key-library interface that Orvessa binds by name, the two serial-number exports, and the exported
// workers behind them. Every export is thin: it takes the process mutex (or not), calls its worker and
// answers the worker's result; no exception crosses the interface.
#include "vemora/exports/key_helper_exports.h"

#include <atomic>
#include <cstring>
#include <string>

#include "platform/keytool/key_tool.h"
#include "vemora/exports/export_guard.h"
#include "vemora/exports/locks.h"
#include "vemora/exports/text_copy.h"
#include "vemora/facade/ukey_manager.h"
#include "vemora/settings.h"

using vemora::ByteString;
using vemora::VMUkeyManager;
using vemora::VM_ERR_FAILED;
using vemora::VM_OK;

namespace {

// The result of the last GetKeyType that did the work itself; what a busy GetKeyType answers.
std::atomic<int> keytype{0};

constexpr size_t kMaxLabel = 32;
// The key tool's folder and program: the same place from which Orvessa checks and starts the tool. Its version
// is in the folder's Contents/Info.plist.
constexpr const char kKeyToolFolder[] = "/opt/TALVVEMOKeyTool";
constexpr const char kKeyToolProgram[] = "/opt/TALVVEMOKeyTool/TALVVEMOKeyTool";

// Holds the process mutex for the span of one export.
class ProcessMutexHold {
 public:
  ProcessMutexHold() { threadlock(); }
  ~ProcessMutexHold() { threadunlock(); }
};

// Lists the devices (failure: VM_ERR_FAILED and nothing further), connects to the first, runs the
// operation when the connect succeeded, and disconnects after the connect attempt whatever happened.
template <typename Operation>
int callingThreadFrame(VMUkeyManager &manager, Operation operation) {
  ByteString names;
  int count = 0;
  if (!manager.enumDevices(names, &count)) return VM_ERR_FAILED;
  int result = VM_ERR_FAILED;
  if (manager.connectDevice(names) == VM_OK) result = operation();
  manager.disconnectDevice();
  return result == VM_OK ? VM_OK : VM_ERR_FAILED;
}

}  // namespace

int GetKeyTypeFunc() {
  VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
  return manager ? manager->keyType() : -1;
}

int GetTokenNameFunc(char *label) {
  if (!label) return VM_ERR_FAILED;
  VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
  return manager ? manager->readTokenName(label) : VM_ERR_FAILED;
}

int GetCertCountFunc() {
  VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
  return manager ? manager->certCount() : -1;
}

int GetCertInfoFunc(int index, char *issuer, char *subject, char *serial, char *notBefore, char *notAfter) {
  if (!issuer || !subject || !serial || !notBefore || !notAfter) return 0;
  VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
  // 0 on every failure: Orvessa reads any non-zero low byte as success.
  return manager ? (manager->getCertInfo(index, issuer, subject, serial, notBefore, notAfter) == 1 ? 1 : 0) : 0;
}

int GetUkeySNFunc(char *serial) {
  if (!serial) return VM_ERR_FAILED;
  VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
  return manager ? manager->readSerialNumber(serial) : VM_ERR_FAILED;
}

int SetTokenNameFunc(char *label, char *pin) {
  // The token holds 32 label bytes; a longer label is refused rather than cut inside a character.
  if (!label || !pin || strnlen(label, kMaxLabel + 1) > kMaxLabel) return VM_ERR_FAILED;
  VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
  if (!manager) return VM_ERR_FAILED;
  return callingThreadFrame(*manager, [&] {
    int rc = manager->verifyPinSilently(pin);
    return rc == VM_OK ? manager->setTokenName(label) : rc;
  });
}

int ChangePINFunc(char *oldPin, char *newPin, int *triesLeft) {
  VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
  if (!manager) return VM_ERR_FAILED;
  return callingThreadFrame(*manager, [&] { return manager->changePin(oldPin, newPin, triesLeft); });
}

int GetUkeySNFromGetKeyTypeFunc(char *serial) {
  if (!serial) return VM_ERR_FAILED;
  VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
  if (!manager) return VM_ERR_FAILED;
  std::string text;
  int rc = callingThreadFrame(*manager, [&] { return manager->getSerialNumber(text); });
  if (rc == VM_OK) vemora::copyText(serial, vemora::kTextBuffer, text);
  return rc;
}

VM_API int GetKeyType() {
  return vemora::guarded(-1, [] {
    if (!threadtrylock()) return keytype.load();
    int result = -1;
    try {
      result = GetKeyTypeFunc();
    } catch (...) {
      result = -1;
    }
    keytype.store(result);
    threadunlock();
    return result;
  });
}

VM_API int GetTokenName(char *label) {
  return vemora::guarded(VM_ERR_FAILED, [&] {
    ProcessMutexHold hold;
    return GetTokenNameFunc(label);
  });
}

VM_API int SetTokenName(const char *label, const char *pin) {
  return vemora::guarded(VM_ERR_FAILED, [&] {
    ProcessMutexHold hold;
    return SetTokenNameFunc(const_cast<char *>(label), const_cast<char *>(pin));
  });
}

VM_API int GetCertCount() {
  return vemora::guarded(-1, [] {
    ProcessMutexHold hold;
    return GetCertCountFunc();
  });
}

VM_API int GetCertInfo(int index, char *issuer, char *subject, char *serial, char *notBefore, char *notAfter) {
  return vemora::guarded(0, [&] {
    ProcessMutexHold hold;
    return GetCertInfoFunc(index, issuer, subject, serial, notBefore, notAfter);
  });
}

VM_API int ChangePIN(const char *oldPin, const char *newPin, int *triesLeft) {
  return vemora::guarded(VM_ERR_FAILED, [&] {
    ProcessMutexHold hold;
    return ChangePINFunc(const_cast<char *>(oldPin), const_cast<char *>(newPin), triesLeft);
  });
}

VM_API int JudgeServiceState() {
  return vemora::guarded(0, [] {
    VMUkeyManager *manager = VMUkeyManager::sharedManager(false);
    return manager && (manager->judgeExistService() & 0xFF) ? 1 : 0;
  });
}

VM_API int DriversInstalled(char *version) {
  return vemora::guarded(0, [&] {
    const std::string root = talv::keytool::DriversRoot(vemora::loadSettings().driversRoot.c_str());
    if (!talv::keytool::Exists(talv::keytool::UnderRoot(root, kKeyToolProgram))) return 0;
    // A tool without a readable version still counts as installed, with an empty version.
    const std::string text = talv::keytool::BundleVersion(talv::keytool::UnderRoot(root, kKeyToolFolder)).value_or("");
    vemora::copyText(version, vemora::kVersionBuffer, text);
    return 1;
  });
}

VM_API int GetUkeySN(char *serial) {
  return vemora::guarded(VM_ERR_FAILED, [&] {
    ProcessMutexHold hold;
    return GetUkeySNFunc(serial);
  });
}

VM_API int GetUkeySNFromGetKeyType(char *serial) {
  return vemora::guarded(VM_ERR_FAILED, [&] {
    ProcessMutexHold hold;
    return GetUkeySNFromGetKeyTypeFunc(serial);
  });
}
