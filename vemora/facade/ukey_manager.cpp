/*
 * Runs the token work behind the exports. A read job goes to the worker thread, where connectFrame
 * lists the tokens, connects, runs one token method and disconnects; its results land in locals
 * and reach the caller's buffers after the job has succeeded. PIN and label methods run on the
 * calling thread and need a session that is already open. Token methods take the token lock
 * themselves, and that lock is not reentrant, so a method holding it must call only helpers that
 * take none, such as isSessionValid and changePinMode.
 */
#include "vemora/facade/ukey_manager.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "vemora/asn1/x509_certificate.h"
#include "vemora/exports/locks.h"
#include "vemora/exports/text_copy.h"
#include "vemora/token/vm_token_operations.h"
#include "vemora/ui/vemora_ui.h"

namespace vemora {

const char kAlertPinRule[] = "新密码必须是8-20位数字或字母或数字字母的组合";
const char kAlertPinLocked[] = "银钥匣密码连续输错10次已被锁定，需到网点进行更换。";
const char kAlertWrongPinFormat[] = "银钥匣密码错误，请重新输入。\r\n再输错%d次，银钥匣将被锁定。";

namespace {

const char kPinWindowTitle[] = "修改银钥匣密码";
const char kPinWindowNotice[] =
    "您将要修改银钥匣密码\r\n•点击“确认”按键将进行银钥匣密码的修改；\r\n•点击“取消”将撤销此次操作。";

// Guards both the shared instance and the factory below.
std::mutex sharedMutex;
VMUkeyManager *shared = nullptr;
VMUkeyManager::OperationsFactory &operationsFactory() {
  static VMUkeyManager::OperationsFactory *factory = new VMUkeyManager::OperationsFactory;
  return *factory;
}

// A null PIN becomes an empty one, so the token operations get a valid object.
ByteString pinText(const char *pin) { return pin ? ByteString(pin) : ByteString(); }

std::string asString(const ByteString &bytes) {
  return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.length());
}

// A certificate text: not empty, and UTF-8.
bool isUtf8Text(const ByteString &bytes) {
  // The converted text is thrown away; only the success of the conversion matters.
  ByteString units;
  return !bytes.isEmpty() && utf8ToUtf16Be(bytes, units);
}

std::string dateText(const DateTime &time) {
  // Year 2024, month 3, day 7 gives "2024-03-07".
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", time.year(), time.month(), time.day());
  return text;
}

}  // namespace

bool newPinFollowsRule(const char *pin) {
  if (!pin) return false;
  // Looks at 21 bytes at most: a longer PIN counts as 21 and fails the upper bound without being
  // read to its end.
  size_t n = strnlen(pin, 21);
  if (n < 8 || n > 20) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = pin[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

// The mutex covers creation and release, not later use of the pointer, so a caller must be done
// with the manager before anyone releases it.
VMUkeyManager *VMUkeyManager::sharedManager(bool release) {
  std::lock_guard<std::mutex> lock(sharedMutex);
  if (release) {
    delete shared;
    shared = nullptr;
    return nullptr;
  }
  if (!shared) {
    // An exception from the factory or the constructor must not reach the exports; shared stays
    // null and the next call tries again.
    try {
      std::unique_ptr<TokenOperations> operations =
          operationsFactory() ? operationsFactory()() : std::make_unique<VMTokenOperations>();
      if (operations) shared = new VMUkeyManager(std::move(operations));
    } catch (...) {
      shared = nullptr;
    }
  }
  return shared;
}

// Affects the next creation only: an existing shared instance keeps its operations until it is
// released.
void VMUkeyManager::setOperationsFactory(OperationsFactory factory) {
  std::lock_guard<std::mutex> lock(sharedMutex);
  operationsFactory() = std::move(factory);
}

VMUkeyManager::VMUkeyManager(std::unique_ptr<TokenOperations> operations)
    : tokenOperations_(std::move(operations)) {
  // When the lock file can't be opened, hLock_ stays -1 and the guards hold nothing.
  LockGuard::copeLockGuard(false, hLock_);
}

VMUkeyManager::~VMUkeyManager() {
  LockGuard::copeLockGuard(true, hLock_);
  if (hLock_ != -1) ::close(hLock_);  // the lock file's descriptor: a released facade leaks no descriptor
}

// The job may capture the caller's locals by reference because runSync returns only after it has
// run. The preset code is the answer if the job never assigns one.
int VMUkeyManager::runJob(const std::function<int()> &job) {
  int key = VM_ERR_FAILED;
  worker_.runSync([&] { key = job(); });
  return key;
}

// Takes no LockGuard itself: each step takes its own, and an outer one would make them wait for a
// turn this thread already holds.
int VMUkeyManager::connectFrame(const std::function<int()> &operation, int failure) {
  ByteString names;
  int count = 0;
  int result = failure;
  if (enumDevices(names, &count) && connectDevice(names) == VM_OK) result = operation();
  // Runs after a failed step too, and its own code is dropped so that the operation's result
  // survives.
  disconnectDevice();
  return result;
}

int VMUkeyManager::readTokenName(char *label) {
  ByteString value;
  bool haveValue = false;
  int key = runJob([&] {
    // Zeroed and far larger than the 33 bytes readLabel needs, so the strnlen below finds the end
    // of the label.
    char buffer[512] = {};
    int rc = connectFrame([&] { return getTokenName(buffer); }, VM_ERR_FAILED);
    if (rc != VM_OK) return static_cast<int>(VM_ERR_FAILED);
    value = ByteString(reinterpret_cast<const u8 *>(buffer), static_cast<u32>(strnlen(buffer, sizeof buffer)));
    haveValue = true;
    return static_cast<int>(VM_OK);
  });
  if (key != VM_OK) return key;
  if (!haveValue) return VM_ERR_FAILED;
  // The label is copied as raw bytes, since nothing here has checked that it is UTF-8.
  copyBytes(label, kTextBuffer, std::string_view(reinterpret_cast<const char *>(value.data()), value.length()));
  return VM_OK;
}

// Answers -1 on failure, so 0 means a token that was read and lists no certificates.
int VMUkeyManager::certCount() {
  return runJob([&] {
    std::vector<int> list;
    int rc = connectFrame([&] { return getCertIndexList(list); }, -1);
    return rc == VM_OK ? static_cast<int>(list.size()) : -1;
  });
}

// Answers 1 with all five texts, 0 when the token, the index or the certificate fails. The index
// counts in the order getCertIndexList builds, so that order must stay the same between certCount
// and this call.
int VMUkeyManager::getCertInfo(int index, char *issuer, char *subject, char *serial, char *notBefore,
                               char *notAfter) {
  std::string texts[5];  // issuer, subject, serial, notBefore, notAfter
  int key = runJob([&] {
    int parsed = -1;
    connectFrame(
        [&] {
          std::vector<int> list;
          int rc = getCertIndexList(list);
          // An index out of range returns VM_OK here, but parsed is still -1, so the job answers
          // 0.
          if (rc != VM_OK || index < 0 || index >= static_cast<int>(list.size())) return rc;
          ByteString der;
          rc = readCertificate(list[static_cast<size_t>(index)], der);
          // parseCert takes the subject first and the serial last, unlike texts, hence the crossed
          // indexes.
          if (rc == VM_OK) parsed = parseCert(der, texts[1], texts[0], texts[3], texts[4], texts[2]);
          return rc;
        },
        VM_ERR_FAILED);
    return parsed == VM_OK ? 1 : 0;
  });
  if (key != 1) return key;
  char *outs[5] = {issuer, subject, serial, notBefore, notAfter};
  for (int i = 0; i < 5; ++i) copyText(outs[i], kTextBuffer, texts[i]);
  return 1;
}

int VMUkeyManager::readSerialNumber(char *serial) {
  std::string value;
  int key = runJob([&] {
    int rc = connectFrame([&] { return getSerialNumber(value); }, VM_ERR_FAILED);
    // Every token error is folded into VM_ERR_FAILED; callers of this read see no finer code.
    return rc == VM_OK ? static_cast<int>(VM_OK) : static_cast<int>(VM_ERR_FAILED);
  });
  if (key == VM_OK) copyText(serial, kTextBuffer, value);
  return key;
}

int VMUkeyManager::keyType() {
  return runJob([&] { return tokenOperations_->deviceKeyType(); });
}

int VMUkeyManager::judgeExistService() {
  return runJob([&] { return tokenOperations_->judgeExistService() ? 1 : 0; });
}

bool VMUkeyManager::enumDevices(ByteString &names, int *count) {
  LockGuard guard(hLock_);
  return tokenOperations_->enumDevices(names, count);
}

int VMUkeyManager::connectDevice(const ByteString &names) {
  LockGuard guard(hLock_);
  return tokenOperations_->connect(names, &deviceHandle_);
}

// The handle is ignored: the token operations know their own session. No lock is taken because
// callers already hold it.
bool VMUkeyManager::isSessionValid(u64) { return tokenOperations_ && tokenOperations_->checkSession() == VM_OK; }

int VMUkeyManager::disconnectDevice() {
  LockGuard guard(hLock_);
  // Without a session there is nothing to close, which is the normal path after a failed connect
  // in connectFrame.
  if (!isSessionValid(deviceHandle_)) return VM_ERR_NO_SESSION;
  tokenOperations_->disconnect();
  // The session ends with the connection: later token methods must not pass the session check and send
  // commands over a closed handle.
  tokenOperations_->clearSession();
  return VM_OK;
}

// The guard precedes the session check here and in the methods below, so that one hold spans both
// the check and the command.
int VMUkeyManager::getPinRetries(int *tries) {
  LockGuard guard(hLock_);
  if (!isSessionValid(deviceHandle_)) return VM_ERR_NO_SESSION;
  return tokenOperations_->getPinRetries(tries);
}

int VMUkeyManager::getTokenName(char *label) {
  LockGuard guard(hLock_);
  if (!isSessionValid(deviceHandle_)) return VM_ERR_NO_SESSION;
  return tokenOperations_->readLabel(label);
}

int VMUkeyManager::setTokenName(const char *label) {
  LockGuard guard(hLock_);
  if (!isSessionValid(deviceHandle_)) return VM_ERR_NO_SESSION;
  return tokenOperations_->writeLabel(label);
}

int VMUkeyManager::getSerialNumber(std::string &serial) {
  LockGuard guard(hLock_);
  if (!isSessionValid(deviceHandle_)) return VM_ERR_NO_SESSION;
  std::string text;
  int rc = tokenOperations_->getSerialNumber(text);
  if (rc != VM_OK) return rc;
  // A serial of any other length is refused, and the caller's string stays unchanged.
  if (text.size() != 16) return VM_ERR_FAILED;
  serial = text;
  return VM_OK;
}

// Collects the key numbers of eight container records. Unreadable, short or unused records (first
// byte 0) are skipped without failing the list. A record starting 1, 3, 4 adds 4, then 3; a zero
// key number adds nothing.
int VMUkeyManager::getCertIndexList(std::vector<int> &keyNumbers) {
  LockGuard guard(hLock_);
  if (!isSessionValid(deviceHandle_)) return VM_ERR_NO_SESSION;
  keyNumbers.clear();
  for (int n = 0; n < 8; ++n) {
    ByteString record;
    if (tokenOperations_->readContainerRecord(n, record) != VM_OK || record.length() < 3 || record[0] == 0) continue;
    if (record[2] != 0) keyNumbers.push_back(record[2]);
    if (record[1] != 0) keyNumbers.push_back(record[1]);
  }
  return VM_OK;
}

int VMUkeyManager::readCertificate(int keyNumber, ByteString &der) {
  LockGuard guard(hLock_);
  if (!isSessionValid(deviceHandle_)) return VM_ERR_NO_SESSION;
  ByteString data;
  int rc = tokenOperations_->readCertificate(keyNumber, data);
  // An empty certificate counts as a failure even when the token reports success.
  if (rc != VM_OK || data.isEmpty()) return VM_ERR_FAILED;
  der = data;
  return VM_OK;
}

// Called back from the PIN window while changePin holds the token lock, so it must not take a
// LockGuard. The parameters are the old PIN, then the new one.
int VMUkeyManager::changePinMode(int mode, const std::vector<ByteString> &params) {
  if (mode != 1 || params.size() != 2) return VM_ERR_ARGUMENT;
  return tokenOperations_->changePin(params[0], params[1]);
}

// Checks the session, the new-PIN rule and the lock state before any window opens. Failures all
// answer VM_ERR_FAILED; triesLeft, which may be null, carries the detail.
int VMUkeyManager::changePin(const char *oldPin, const char *newPin, int *triesLeft) {
  LockGuard guard(hLock_);
  if (!isSessionValid(deviceHandle_)) return VM_ERR_FAILED;
  if (!newPinFollowsRule(newPin)) {
    showAlert(kAlertPinRule);
    return VM_ERR_FAILED;
  }
  // Starts at 0 because getPinRetries may write nothing when the token reports no count.
  int tries = 0;
  int rc = tokenOperations_->getPinRetries(&tries);
  if (rc != VM_OK) {
    if (rc == VM_ERR_PIN_LOCKED) {
      if (triesLeft) *triesLeft = tries;
      showAlert(kAlertPinLocked);
    }
    return VM_ERR_FAILED;
  }
  std::shared_ptr<VemoraUi> ui = currentUi();
  PinWindowRequest request;
  request.nibName = "tipDisplay";
  request.title = kPinWindowTitle;
  request.notice = kPinWindowNotice;
  request.position = ui->mainWindowFrame();
  request.params = {pinText(oldPin), pinText(newPin)};
  std::optional<int> result =
      ui->runPinWindow(request, [this](int mode, const std::vector<ByteString> &params) { return changePinMode(mode, params); });
  // No result means the window ended without an attempt to report, so triesLeft is left as it was.
  if (!result) return VM_ERR_FAILED;
  // Read again after the attempt, because a wrong old PIN changes the count.
  if (tokenOperations_->getPinRetries(&tries) == VM_OK && triesLeft) *triesLeft = tries;
  if (*result == VM_OK) return VM_OK;
  if (*result == VM_ERR_PIN_LOCKED) showAlert(kAlertPinLocked);
  return VM_ERR_FAILED;
}

// Asks for the retry state first, so a locked token gets the alert without being sent a PIN.
int VMUkeyManager::verifyPin(const char *pin) {
  LockGuard guard(hLock_);
  if (!isSessionValid(deviceHandle_)) return VM_ERR_FAILED;
  int tries = 0;
  int rc = tokenOperations_->getPinRetries(&tries);
  if (rc != VM_OK) {
    if (rc == VM_ERR_PIN_LOCKED) showAlert(kAlertPinLocked);
    return VM_ERR_FAILED;
  }
  rc = tokenOperations_->verifyPin(pinText(pin));
  if (rc == VM_OK) return VM_OK;
  if (rc == VM_ERR_PIN_LOCKED) {
    showAlert(kAlertPinLocked);
  } else if ((rc & ~0x0F) == VM_ERR_WRONG_PIN_BASE) {
    char text[256];
    std::snprintf(text, sizeof text, kAlertWrongPinFormat, rc & 0x0F);
    showAlert(text);
  }
  return VM_ERR_FAILED;
}

// Hands back the token's own code, tries included, where verifyPin folds it into VM_ERR_FAILED.
int VMUkeyManager::verifyPinSilently(const char *pin) {
  LockGuard guard(hLock_);
  if (!isSessionValid(deviceHandle_)) return VM_ERR_FAILED;
  return tokenOperations_->verifyPin(pinText(pin));
}

void VMUkeyManager::showAlert(const std::string &text) { currentUi()->showAlert(text); }

// The output strings are assigned only after both names pass, so a failure leaves them unchanged.
int VMUkeyManager::parseCert(const ByteString &der, std::string &subject, std::string &issuer,
                             std::string &notBefore, std::string &notAfter, std::string &serial) {
  X509Certificate certificate;
  if (!certificate.parse(der)) return VM_ERR_CERT_TEXT;
  X509Name subjectName = certificate.getSubject();
  X509Name issuerName = certificate.getIssuer();
  ByteString subjectText = subjectName.getCommonName();
  ByteString issuerText = issuerName.getCommonName();
  // Only the issuer falls back to its organization; a subject without a common name fails the
  // check below.
  if (issuerText.isEmpty()) issuerText = issuerName.getOrganization();
  if (!isUtf8Text(subjectText) || !isUtf8Text(issuerText)) return VM_ERR_CERT_TEXT;
  X509Validity validity = certificate.getValidity();
  subject = asString(subjectText);
  issuer = asString(issuerText);
  notBefore = dateText(validity.getNotBefore());
  notAfter = dateText(validity.getNotAfter());
  serial = asString(certificate.getSerialNumber().toHex());
  return VM_OK;
}

}  // namespace vemora
