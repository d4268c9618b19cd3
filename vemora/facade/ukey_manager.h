// The one object through which every export reaches the token. Read jobs (label, certificates, serial
// number, key type, service check) run on its worker thread while the caller waits; label and PIN changes
// run on the calling thread. Every method that talks to the token holds a LockGuard on the token lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vemora/facade/token_operations.h"
#include "vemora/facade/worker_thread.h"
#include "vemora/foundation/byte_string.h"

namespace vemora {

// The alert texts of the PIN flows.
extern const char kAlertPinRule[];
extern const char kAlertPinLocked[];
extern const char kAlertWrongPinFormat[];  // "%d": tries left

class VMUkeyManager {
 public:
  using OperationsFactory = std::function<std::unique_ptr<TokenOperations>()>;

  // release false: the shared instance, created on first use (nullptr when that fails; the next call
  // tries again). release true: destroys it and answers nullptr.
  static VMUkeyManager *sharedManager(bool release);
  // What creates the token-operations object (tests put a fake here); null restores the default.
  static void setOperationsFactory(OperationsFactory factory);

  ~VMUkeyManager();

  // Export side: each runs its job on the worker thread and waits.
  int readTokenName(char *label);  // label: 256 bytes
  int certCount();
  int getCertInfo(int index, char *issuer, char *subject, char *serial, char *notBefore, char *notAfter);
  int readSerialNumber(char *serial);
  int keyType();
  int judgeExistService();

  // Token methods, callable on any thread.
  bool enumDevices(ByteString &names, int *count);
  int connectDevice(const ByteString &names);
  bool isSessionValid(u64 handle);
  int disconnectDevice();
  int getPinRetries(int *tries);
  int getTokenName(char *label);
  int setTokenName(const char *label);
  int getSerialNumber(std::string &serial);
  int getCertIndexList(std::vector<int> &keyNumbers);
  int readCertificate(int keyNumber, ByteString &der);
  int changePinMode(int mode, const std::vector<ByteString> &params);
  int changePin(const char *oldPin, const char *newPin, int *triesLeft);
  int verifyPin(const char *pin);
  // PIN verification without alerts, for the label change.
  int verifyPinSilently(const char *pin);
  void showAlert(const std::string &text);
  // The five certificate texts; VM_ERR_CERT_TEXT when they cannot be made.
  static int parseCert(const ByteString &der, std::string &subject, std::string &issuer, std::string &notBefore,
                std::string &notAfter, std::string &serial);

 private:
  explicit VMUkeyManager(std::unique_ptr<TokenOperations> operations);
  // enumDevices, connectDevice, the operation when both succeed, then disconnectDevice in every case.
  int connectFrame(const std::function<int()> &operation, int failure);
  int runJob(const std::function<int()> &job);

  std::unique_ptr<TokenOperations> tokenOperations_;
  u64 deviceHandle_ = 0;
  int hLock_ = -1;
  WorkerThread worker_;
};

// The new-PIN rule: 8 to 20 ASCII letters and digits.
bool newPinFollowsRule(const char *pin);

}  // namespace vemora
