// What the facade asks of the token: the token-operations object of the library, one per process. The
// library's own is VMTokenOperations (vemora/token), over the secure channel and the monitor service;
// UnavailableTokenOperations answers as a token that cannot be listed, and its service check asks the
// monitor service for a session key.
#pragma once

#include <memory>
#include <string>

#include "vemora/foundation/byte_string.h"
#include "vemora/vm_types.h"

namespace vemora {

// Result codes of the library (16-bit values in an int).
enum : int {
  VM_OK = 0,
  VM_ERR_NO_SESSION = 0x1001,
  VM_ERR_PIN_LOCKED = 0x3002,
  VM_ERR_WRONG_PIN_BASE = 0x30C0,  // low four bits: tries left
  VM_ERR_CERT_TEXT = 0x4002,
  VM_ERR_ARGUMENT = 0x5001,
  VM_ERR_FAILED = 0xFFF0,
};

class TokenOperations {
 public:
  virtual ~TokenOperations() = default;
  // Names of the tokens the monitor lists (NUL-ended, one after another) and their count.
  virtual bool enumDevices(ByteString &names, int *count) = 0;
  // Opens the first name of the list and starts a session; 0 with the handle, else a result code.
  virtual int connect(const ByteString &names, u64 *handle) = 0;
  // Closes the transport handle.
  virtual int disconnect() = 0;
  // Forgets the device session, so that checkSession answers VM_ERR_NO_SESSION until the next connect.
  virtual void clearSession() = 0;
  virtual int checkSession() = 0;
  // 0 with the 16-character serial number.
  virtual int getSerialNumber(std::string &serial) = 0;
  // 0 with the label (up to 32 bytes) and a NUL in label (at least 33 bytes).
  virtual int readLabel(char *label) = 0;
  virtual int writeLabel(const char *label) = 0;
  // Container record n (132 bytes) of the file "P2".
  virtual int readContainerRecord(int n, ByteString &record) = 0;
  // 0 with the DER certificate of the key number.
  virtual int readCertificate(int keyNumber, ByteString &der) = 0;
  // 0 with the tries left written (or nothing written when the token reports no count).
  virtual int getPinRetries(int *tries) = 0;
  virtual int verifyPin(const ByteString &pin) = 0;
  virtual int changePin(const ByteString &oldPin, const ByteString &newPin) = 0;
  // The monitor service answers a session-key request.
  virtual bool judgeExistService() = 0;
  // Key type of the plugged token: 1 corporate, 0 personal, -1 none.
  virtual int deviceKeyType() = 0;
};

class UnavailableTokenOperations : public TokenOperations {
 public:
  bool enumDevices(ByteString &, int *) override { return false; }
  int connect(const ByteString &, u64 *) override { return VM_ERR_FAILED; }
  int disconnect() override { return VM_OK; }
  void clearSession() override {}
  int checkSession() override { return VM_ERR_NO_SESSION; }
  int getSerialNumber(std::string &) override { return VM_ERR_NO_SESSION; }
  int readLabel(char *) override { return VM_ERR_NO_SESSION; }
  int writeLabel(const char *) override { return VM_ERR_NO_SESSION; }
  int readContainerRecord(int, ByteString &) override { return VM_ERR_NO_SESSION; }
  int readCertificate(int, ByteString &) override { return VM_ERR_NO_SESSION; }
  int getPinRetries(int *) override { return VM_ERR_NO_SESSION; }
  int verifyPin(const ByteString &) override { return VM_ERR_NO_SESSION; }
  int changePin(const ByteString &, const ByteString &) override { return VM_ERR_NO_SESSION; }
  bool judgeExistService() override;
  int deviceKeyType() override { return -1; }
};

}  // namespace vemora
