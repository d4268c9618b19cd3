// The token operations over the monitor service: each facade request becomes a short sequence of token
// commands (through the secure channel), and the token's status words become the library's result codes.
// This object knows the token's data layout: the label and container records in the file "P2", the
// key-pair information records, the certificate files, the token information with the serial number, and
// the user PIN with its try counter.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "vemora/facade/token_operations.h"
#include "vemora/token/token_command.h"

namespace vemora {

enum : int {
  VM_ERR_NO_DEVICE = 0x1100,
  VM_ERR_DEVICE_70FE = 0x1003,
  VM_ERR_SM_DATA_MISSING = 0x2002,
  VM_ERR_LC_INCONSISTENT = 0x2003,
  VM_ERR_TOKEN_FLAG = 0x3001,
  VM_ERR_TOKEN_BUSY = 0x3003,
  VM_ERR_CERT_LENGTH = 0x4001,
  VM_ERR_CONDITIONS = 0x5003,
  VM_ERR_DIGEST_TYPE = 0x5002,
  VM_ERR_DEVICE_7002 = 0x6001,
  VM_ERR_DEVICE_9201 = 0x7101,
};

// The status-word map: a token status word or transport value to the library's result code.
int errorCodeForStatus(int status);

// The total length of the DER element whose first bytes are given (a SEQUENCE with a long-form length of
// one to three bytes); 0 when it cannot be read.
u32 derTotalLength(const ByteString &head);

struct VMKeyPairInfo {
  int kind = 0;
  ByteString publicFileId;
  ByteString certFileId;
};

class VMTokenOperations : public TokenOperations {
 public:
  // Longest certificate read from a token file: longer stated lengths are refused before any read.
  static constexpr u32 kMaxCertificate = 0x7FFF;
  // Waiting between completion polls of a PIN command; tests replace it.
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  VMTokenOperations();
  explicit VMTokenOperations(Sleep sleep) : sleep_(std::move(sleep)) {}

  bool enumDevices(ByteString &names, int *count) override;
  int connect(const ByteString &names, u64 *handle) override;
  int disconnect() override;
  void clearSession() override { cell_ = nullptr; }
  int checkSession() override { return cell_ ? VM_OK : VM_ERR_NO_SESSION; }
  // The device session the token methods work in: set by connect, null after clearSession or a failed connect.
  VMDeviceSession *cell() const { return cell_; }
  void setCell(VMDeviceSession *cell) { cell_ = cell; }
  int getSerialNumber(std::string &serial) override;
  int readLabel(char *label) override;
  int writeLabel(const char *label) override;
  int readContainerRecord(int n, ByteString &record) override;
  int readCertificate(int keyNumber, ByteString &der) override;
  int getPinRetries(int *tries) override;
  int verifyPin(const ByteString &pin) override;
  int changePin(const ByteString &oldPin, const ByteString &newPin) override;
  bool judgeExistService() override;
  int deviceKeyType() override;

  int getKeyPairInfo(int keyNumber, VMKeyPairInfo &info);
  int getKeyKind(int *kind);
  int checkPinState();
  int checkTokenFlag();
  int getChallenge(ByteString &challenge);
  int readPublicKey(int keyNumber, ByteString &key);
  int getKeyPairKind(int keyNumber, int *kind);
  // 0 with the public key's length: an RSA modulus (128 or 256) or an SM2 point (64); 0x4002 otherwise.
  int getPublicKeyLength(int keyNumber, int *length);
  // The label of the key pair's file (128 bytes at offset 7): label "VEMO_<text>", name "TALV_<label>".
  int readContainerLabel(int keyNumber, std::string &name, std::string &label);
  int getInitFlag(u8 *flag);
  int pollStatus(ByteString &reply);
  int setPsoParams(int value);
  // Hash on the token with the key for digest types 257 (E1), 259 (E7) and 261 (E2); 0x5002 for others.
  int hashOnToken(const ByteString &data, int keyNumber, int digestType);
  // Signature by digest type: 256 a caller's digest (deciphered with the key), 257 SHA-1, 258 MD5,
  // 259 SM3 with the SM2 user value Z, 261 SHA-256.
  int signData(const ByteString &data, int keySize, int keyNumber, int digestType, ByteString &signature);
  // Host-side digest by type (257, 258, 259 without Z, 261); empty for another type.
  static int digest(const ByteString &data, int type, ByteString &result);
  // The key's text in the bundle's Chinese ("zh-Hans") strings table, or the key itself when there is none
  // (localized_strings.h; the library's own bundle is libraryBundle()).
  static std::string localizedString(const std::string &bundle, const std::string &key);

 private:
  // The PIN command's status, followed through the completion polls and the try counter.
  int finishPinCommand(int status);

  VMDeviceSession *cell_ = nullptr;
  Sleep sleep_;
};

}  // namespace vemora
