/*
 * Turns library requests into token commands on one device session and maps the token's status
 * words to result codes. connect stores the session in cell_, and the methods that talk to an open
 * token work through that pointer, so it must be set before them. Reads and writes of file
 * contents go through inFile, which selects the file first, because the binary commands carry an
 * offset but no file name. The certificate and container label paths first ask getKeyPairInfo
 * which file belongs to a key. PIN commands end in finishPinCommand, which waits while the token
 * reports that it is still busy.
 */
#include "vemora/token/vm_token_operations.h"

#include <cstring>
#include <thread>

#include "vemora/crypto/digest.h"
#include "vemora/crypto/sm3.h"
#include "vemora/exports/key_helper_exports.h"
#include "vemora/foundation/byte_buffer.h"
#include "vemora/probe/device_key_type.h"
#include "vemora/settings.h"
#include "vemora/transport/secure_transport.h"

namespace vemora {
namespace {

constexpr int kUserPin = 1;
// The label takes bytes 127 to 158 of the file; writeLabel pads to this fixed size and readLabel
// stops at the first zero.
constexpr u32 kLabelOffset = 127, kLabelLength = 32;
// Records lie back to back from offset 256, so record 2 starts at 256 + 2 * 132 = 520.
constexpr u32 kRecordOffset = 256, kRecordLength = 132;
// The two statuses finishPinCommand does not map at once: the first means poll again, the second
// means the result must be fetched from the try counter.
constexpr int kPinPending = 0x6F00, kPinAskCounter = 0x6988;

const ByteString &fileP2() {
  // Built on first use, so it does not depend on the order in which static objects of other files
  // are initialised.
  static const ByteString id("P2");
  return id;
}

// Selects a file, then runs the operation on it; the mapped status of the first failing step.
template <typename Operation>
int inFile(VMDeviceSession *session, const ByteString &fileId, Operation operation) {
  int rc = VMTokenCommand::c_selectFile(session, fileId);
  if (rc != VM_SW_SUCCESS) return errorCodeForStatus(rc);
  // The operation must return the raw status word. Mapping happens here, and a lambda that
  // returned a library code would have it mapped a second time, mostly to VM_ERR_FAILED.
  return errorCodeForStatus(operation());
}

}  // namespace

// Statuses without an entry of their own end as VM_ERR_FAILED. Zero is not success here: it means
// no device, and only 0x9000 gives VM_OK.
int errorCodeForStatus(int status) {
  switch (status) {
    case 0x9000: return VM_OK;
    case 0: return VM_ERR_NO_DEVICE;
    case 0x63C0:
    case 0x6983: return VM_ERR_PIN_LOCKED;
    case 0x6985: return VM_ERR_CONDITIONS;
    case 0x6987: return VM_ERR_SM_DATA_MISSING;
    case 0x6A87: return VM_ERR_LC_INCONSISTENT;
    case 0x6A88: return VM_ERR_ARGUMENT;
    case 0x6F00: return VM_ERR_TOKEN_BUSY;
    case 0x7002: return VM_ERR_DEVICE_7002;
    case 0x70FE:
    case 0x9401: return VM_ERR_DEVICE_70FE;
    case 0x9201: return VM_ERR_DEVICE_9201;
    default: break;
  }
  // The value does not fit a positive int, so it arrives as a negative status and cannot be a case
  // label of the int switch; the comparison is made unsigned instead.
  if (static_cast<unsigned>(status) == 0x80100017u) return VM_ERR_NO_DEVICE;
  // The low digit is the number of tries left and is carried into the result: 0x63C3 gives
  // VM_ERR_WRONG_PIN_BASE with 3 in its low bits. 0x63C0 never gets here, since the switch has
  // already made it a locked PIN.
  if (status >= 0x63C1 && status <= 0x63C9) return VM_ERR_WRONG_PIN_BASE | (status & 0x0F);
  return VM_ERR_FAILED;
}

u32 derTotalLength(const ByteString &head) {
  // Five bytes are required whatever the length form, because the longest form handled reads
  // head[4]. A short-form length, below 0x80, falls to the default case and gives 0.
  if (head.length() <= 4 || head[0] != 0x30) return 0;
  switch (head[1]) {
    case 0x81: return head[2] + 3u;
    // The result counts the tag and length bytes too: 30 82 03 10 gives 0x0310 + 4 = 788.
    case 0x82: return (head[2] << 8 | head[3]) + 4u;
    case 0x83: return (static_cast<u32>(head[2]) << 16 | head[3] << 8 | head[4]) + 5u;
    default: return 0;
  }
}

VMTokenOperations::VMTokenOperations() : sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

bool VMTokenOperations::enumDevices(ByteString &names, int *count) { return VMTokenCommand::c_enumDevice(names, count); }

int VMTokenOperations::connect(const ByteString &names, u64 *handle) {
  // The names form a list separated by zero bytes and only the first is connected; a list without
  // a zero byte is taken as one name.
  u32 end = names.indexOf(static_cast<u8>(0));
  ByteString first = end == ByteString::kNotFound ? names : names.left(end);
  VMDeviceSession *session = nullptr;
  int rc = VMTokenCommand::c_connect(first, &session);
  // A failed connect also drops the earlier session pointer, so later calls answer
  // VM_ERR_NO_SESSION instead of working on the old one. The handle is written only on success.
  if (rc != VM_SW_SUCCESS) {
    cell_ = nullptr;
    return errorCodeForStatus(rc);
  }
  if (!session) {
    cell_ = nullptr;
    return VM_ERR_FAILED;
  }
  cell_ = session;
  if (handle) *handle = session->handle;
  return VM_OK;
}

int VMTokenOperations::disconnect() {
  // Without a session there is nothing to close, and that still counts as success.
  if (cell_) VMTokenCommand::c_disconnect(cell_);
  return VM_OK;
}

int VMTokenOperations::getSerialNumber(std::string &serial) {
  if (!cell_) return VM_ERR_NO_SESSION;
  VMTokenInfo info;
  int rc = VMTokenCommand::c_getTokenInfo(cell_, info);
  if (rc != VM_SW_SUCCESS) return errorCodeForStatus(rc);
  // VMTokenInfo::parse takes as many bytes as the reply holds, so a short reply shows up here as a
  // serial number of fewer than 16 bytes.
  if (info.serialNumber.length() != 16) return VM_ERR_FAILED;
  // The bytes are copied as they are, with the length given, so a zero byte among them does not
  // end the string.
  serial.assign(reinterpret_cast<const char *>(info.serialNumber.data()), 16);
  return VM_OK;
}

int VMTokenOperations::readLabel(char *label) {
  if (!cell_) return VM_ERR_NO_SESSION;
  if (!label) return VM_ERR_ARGUMENT;
  ByteString data;
  int rc = inFile(cell_, fileP2(), [&] { return VMTokenCommand::c_readBinary(cell_, kLabelOffset, kLabelLength, data); });
  if (rc != VM_OK) return rc;
  u32 n = data.indexOf(static_cast<u8>(0));
  // A label that fills its whole area has no terminating zero in the file. The caller's buffer
  // therefore needs 33 bytes: up to 32 of text and the zero added below.
  if (n == ByteString::kNotFound) n = data.length();
  std::memcpy(label, data.data(), n);
  label[n] = '\0';
  return VM_OK;
}

int VMTokenOperations::writeLabel(const char *label) {
  if (!cell_) return VM_ERR_NO_SESSION;
  // Looking one byte past the limit is enough to notice a label that is too long, without scanning
  // further. A null label gets the same count of 33 and so is refused by the same test.
  size_t n = label ? strnlen(label, kLabelLength + 1) : kLabelLength + 1;
  // The file holds 32 label bytes: a longer label is refused rather than cut inside a character.
  if (n > kLabelLength) return VM_ERR_ARGUMENT;
  // The whole area is written, zero-filled behind the text, so that nothing of a longer earlier
  // label remains.
  ByteString area(static_cast<u8>(0), kLabelLength);
  std::memcpy(area.data(), label, n);
  return inFile(cell_, fileP2(), [&] { return VMTokenCommand::c_updateBinary(cell_, kLabelOffset, kLabelLength, area); });
}

int VMTokenOperations::readContainerRecord(int n, ByteString &record) {
  if (!cell_) return VM_ERR_NO_SESSION;
  // The range check keeps the offset inside the eight records; the last one starts at 256 + 7 *
  // 132 = 1180.
  if (n < 0 || n > 7) return VM_ERR_ARGUMENT;
  return inFile(cell_, fileP2(), [&] {
    return VMTokenCommand::c_readBinary(cell_, static_cast<int>(kRecordOffset + kRecordLength * n), kRecordLength, record);
  });
}

int VMTokenOperations::getKeyPairInfo(int keyNumber, VMKeyPairInfo &info) {
  if (!cell_) return VM_ERR_NO_SESSION;
  ByteString reply;
  int rc = VMTokenCommand::c_getKeyInfo(cell_, keyNumber, reply);
  if (rc != VM_SW_SUCCESS) return errorCodeForStatus(rc);
  // One byte is the kind alone; five bytes are the kind followed by two file ids of two bytes
  // each. With the short form the ids are left empty, which readCertificate and readContainerLabel
  // take as no such file.
  if (reply.length() != 1 && reply.length() != 5) return VM_ERR_FAILED;
  info.kind = reply[0];
  info.publicFileId = reply.length() == 5 ? reply.sub(1, 2) : ByteString();
  info.certFileId = reply.length() == 5 ? reply.sub(3, 2) : ByteString();
  return VM_OK;
}

int VMTokenOperations::readCertificate(int keyNumber, ByteString &der) {
  if (!cell_) return VM_ERR_NO_SESSION;
  VMKeyPairInfo info;
  int rc = getKeyPairInfo(keyNumber, info);
  if (rc != VM_OK) return rc;
  if (info.certFileId.length() != 2) return VM_ERR_FAILED;
  ByteString head, body;
  // The certificate is read in two steps: five bytes are enough for derTotalLength to work out the
  // size, then the whole element is read again from offset 0.
  rc = inFile(cell_, info.certFileId, [&] { return VMTokenCommand::c_readBinary(cell_, 0, 5, head); });
  if (rc != VM_OK) return rc;
  u32 total = derTotalLength(head);
  // READ BINARY offsets have 15 bits: a stated length beyond them cannot be a certificate of this token.
  if (total == 0 || total > kMaxCertificate) return VM_ERR_CERT_LENGTH;
  // No second select is made: this read relies on the file selected by inFile still being the
  // current one, so no command that selects another file may come between.
  rc = VMTokenCommand::c_readBinary(cell_, 0, static_cast<int>(total), body);
  if (rc != VM_SW_SUCCESS) return errorCodeForStatus(rc);
  if (body.length() != total) return VM_ERR_CERT_TEXT;
  // The caller's der is assigned only after the length check, so a failed or partial read leaves
  // it unchanged.
  der = body;
  return VM_OK;
}

int VMTokenOperations::getPinRetries(int *tries) {
  if (!cell_) return VM_ERR_NO_SESSION;
  int rc = VMTokenCommand::c_getPinTries(cell_, kUserPin);
  // The try counter comes back inside the status word, so what looks like an error status is the
  // normal answer: 0x63C5 sets tries to 5 and returns VM_OK. For other statuses tries is not
  // written.
  if (rc == 0x63C0 || rc == 0x6983) return VM_ERR_PIN_LOCKED;
  if (rc >= 0x63C1 && rc <= 0x63CA) {
    if (tries) *tries = rc & 0x0F;
    return VM_OK;
  }
  return errorCodeForStatus(rc);
}

int VMTokenOperations::finishPinCommand(int status) {
  if (status == kPinPending) {
    // The token waits for the user to confirm on the device. The wait has a bound: a token that never
    // stops answering "busy" ends as busy, and nothing blocks the caller for longer than the limit.
    VemoraSettings settings = loadSettings();
    long long interval = settings.pinPollInterval.count();
    // The limit is turned into a number of polls: an interval of 500 ms and a limit of 60000 ms
    // give 120. An interval of zero or less would divide by zero, so the limit's own count is used
    // then.
    long long polls = interval > 0 ? settings.pinPollLimit.count() / interval : settings.pinPollLimit.count();
    // At least one poll is made even when the limit is shorter than the interval; otherwise a
    // pending command would be reported busy without asking again.
    if (polls < 1) polls = 1;
    ByteString reply;
    for (long long i = 0; i < polls; ++i) {
      // The first poll goes out at once, so a command that has already finished costs no wait.
      if (i > 0) sleep_(settings.pinPollInterval);
      status = VMTokenCommand::c_pollCompletion(cell_, reply);
      // If the polls run out, status still holds the pending value and the map below turns it into
      // VM_ERR_TOKEN_BUSY.
      if (status != kPinPending) break;
    }
  }
  // This test follows the loop because a poll can also end in this status. The counter's answer
  // then becomes the result, so 0x63C4 reports a wrong PIN with 4 tries left.
  if (status == kPinAskCounter) return errorCodeForStatus(VMTokenCommand::c_getPinTries(cell_, kUserPin));
  return errorCodeForStatus(status);
}

int VMTokenOperations::verifyPin(const ByteString &pin) {
  if (!cell_) return VM_ERR_NO_SESSION;
  VMPinRecord record;
  record.pin = pin;
  return finishPinCommand(VMTokenCommand::c_verifyPin(cell_, kUserPin, record));
}

int VMTokenOperations::changePin(const ByteString &oldPin, const ByteString &newPin) {
  if (!cell_) return VM_ERR_NO_SESSION;
  VMPinRecord oldRecord, newRecord;
  oldRecord.pin = oldPin;
  newRecord.pin = newPin;
  // Both PINs travel in one command, so the old one needs no verifyPin call first, and the status
  // is followed the same way as for verifyPin.
  return finishPinCommand(VMTokenCommand::c_changePin(cell_, kUserPin, oldRecord, newRecord));
}

bool VMTokenOperations::judgeExistService() { return VMTokenCommand::c_judgeExistService(); }

int VMTokenOperations::deviceKeyType() { return GetDeviceKeyType(); }

int VMTokenOperations::getKeyKind(int *kind) {
  if (!cell_) return VM_ERR_NO_SESSION;
  int value = 0;
  int rc = VMTokenCommand::c_getTokenKind(cell_, &value);
  if (rc == VM_SW_SUCCESS && kind) *kind = value;
  return errorCodeForStatus(rc);
}

int VMTokenOperations::checkPinState() {
  if (!cell_) return VM_ERR_NO_SESSION;
  int rc = VMTokenCommand::c_getPinTries(cell_, kUserPin);
  // Tries left mean a usable PIN here; the map alone would turn the same status into a wrong-PIN
  // code although no PIN was presented.
  if (rc >= 0x63C1 && rc <= 0x63C6) return VM_OK;
  return errorCodeForStatus(rc);
}

int VMTokenOperations::checkTokenFlag() {
  if (!cell_) return VM_ERR_FAILED;
  bool flag = false;
  VMTokenCommand::c_getPinFlag(cell_, &flag);
  return flag ? static_cast<int>(VM_ERR_TOKEN_FLAG) : static_cast<int>(VM_OK);
}

int VMTokenOperations::getChallenge(ByteString &challenge) {
  if (!cell_) return VM_ERR_NO_SESSION;
  return errorCodeForStatus(VMTokenCommand::c_getRandom(cell_, 16, challenge));
}

int VMTokenOperations::readPublicKey(int keyNumber, ByteString &key) {
  if (!cell_) return VM_ERR_NO_SESSION;
  ByteString reply;
  int rc = VMTokenCommand::c_readPublicKey(cell_, keyNumber, reply);
  if (rc != VM_SW_SUCCESS) return errorCodeForStatus(rc);
  // Replies of 132 and 260 bytes lose their last four bytes, leaving 128 or 256, and these are
  // then put in reverse byte order. This must come before the reversal, or the wrong end would be
  // cut. A 64-byte key passes through both lines unchanged.
  if (reply.length() == 132 || reply.length() == 260) reply = reply.left(reply.length() - 4);
  if (reply.length() == 128 || reply.length() == 256) reply.reverse();
  key = reply;
  return VM_OK;
}

int VMTokenOperations::getKeyPairKind(int keyNumber, int *kind) {
  // The session check is left to getKeyPairInfo, which answers VM_ERR_NO_SESSION itself.
  VMKeyPairInfo info;
  int rc = getKeyPairInfo(keyNumber, info);
  if (rc == VM_OK && kind) *kind = info.kind;
  return rc;
}

int VMTokenOperations::getPublicKeyLength(int keyNumber, int *length) {
  if (!cell_) return VM_ERR_NO_SESSION;
  ByteString reply;
  int rc = VMTokenCommand::c_readPublicKey(cell_, keyNumber, reply);
  if (rc != VM_SW_SUCCESS) return errorCodeForStatus(rc);
  u32 n = reply.length();
  if (n != 132 && n != 260 && n != 64) return VM_ERR_CERT_TEXT;
  if (length) *length = static_cast<int>(n == 64 ? 64 : n - 4);
  return VM_OK;
}

int VMTokenOperations::readContainerLabel(int keyNumber, std::string &name, std::string &label) {
  VMKeyPairInfo info;
  int rc = getKeyPairInfo(keyNumber, info);
  if (rc != VM_OK) return rc;
  if (info.publicFileId.length() != 2) return VM_ERR_FAILED;
  ByteString data;
  rc = inFile(cell_, info.publicFileId, [&] { return VMTokenCommand::c_readBinary(cell_, 7, 128, data); });
  if (rc != VM_OK) return rc;
  u32 n = data.indexOf(static_cast<u8>(0));
  if (n == ByteString::kNotFound) n = data.length();
  // A file text of "abc" gives the label "VEMO_abc" and the name "TALV_VEMO_abc", since the name
  // is built on the finished label.
  label = "VEMO_" + std::string(reinterpret_cast<const char *>(data.data()), n);
  name = "TALV_" + label;
  return VM_OK;
}

int VMTokenOperations::getInitFlag(u8 *flag) {
  if (!cell_) return VM_ERR_NO_SESSION;
  VMTokenInfo info;
  int rc = VMTokenCommand::c_getTokenInfo(cell_, info);
  if (rc != VM_SW_SUCCESS) return errorCodeForStatus(rc);
  bool recent = info.header.length() > 2 && info.header[2] >= 2;
  if (flag) *flag = recent ? (info.infoFlag.length() == 1 && info.infoFlag[0] == 0x01) : 1;
  return VM_OK;
}

int VMTokenOperations::pollStatus(ByteString &reply) {
  if (!cell_) return VM_ERR_NO_SESSION;
  return errorCodeForStatus(VMTokenCommand::c_pollCompletion(cell_, reply));
}

int VMTokenOperations::setPsoParams(int value) {
  if (!cell_) return VM_ERR_NO_SESSION;
  // Only the low byte is sent, so 0x1E7 goes out as 0xE7.
  return errorCodeForStatus(VMTokenCommand::c_setPsoParams(cell_, value & 0xFF, 32));
}

int VMTokenOperations::hashOnToken(const ByteString &data, int keyNumber, int digestType) {
  if (!cell_) return VM_ERR_NO_SESSION;
  int algorithm = digestType == 257 ? 0xE1 : digestType == 259 ? 0xE7 : digestType == 261 ? 0xE2 : 0;
  // Zero marks a type without an algorithm, so it is refused before any command is sent.
  if (!algorithm) return VM_ERR_DIGEST_TYPE;
  return errorCodeForStatus(VMTokenCommand::c_hashData(cell_, keyNumber, algorithm, data));
}

int VMTokenOperations::digest(const ByteString &data, int type, ByteString &result) {
  ByteBuffer out(65);
  // The start value makes an unknown type take the same failure path as a digest that could not be
  // computed, with result emptied.
  int rc = -1;
  switch (type) {
    case 257: rc = sha1Digest(out, data); break;
    case 258: {
      ByteString md5;
      rc = md5Digest(md5, data, data.length());
      // The MD5 function fills a ByteString, unlike the others, so its result is copied into the
      // common buffer.
      if (rc == 0) out.assign(md5);
      break;
    }
    case 259: rc = sm3Digest(out, data); break;
    case 261: rc = sha256Digest(out, data); break;
    default: break;
  }
  if (rc != 0) {
    result.clear();
    return VM_ERR_FAILED;
  }
  result = out.toByteString();
  return VM_OK;
}

int VMTokenOperations::signData(const ByteString &data, int keySize, int keyNumber, int digestType,
                                ByteString &signature) {
  if (!cell_) return VM_ERR_NO_SESSION;
  // Emptied first, so that on every later failure the caller finds no signature left from an
  // earlier call.
  signature.clear();
  ByteString hash, reply;
  int algorithm = 0;
  switch (digestType) {
    case 256: {
      static const u32 kSizes[] = {128, 256, 64};
      // keySize is an index and not a length: 0, 1 and 2 stand for 128, 256 and 64 bytes. The data
      // must already have exactly that size, because it goes to the key as it is.
      u32 size = keySize >= 0 && keySize < 3 ? kSizes[keySize] : 0;
      if (data.length() != size) return VM_ERR_ARGUMENT;
      int rc = VMTokenCommand::c_keyDecipher(cell_, keyNumber, data, reply);
      if (rc == VM_SW_SUCCESS) signature = reply;
      return errorCodeForStatus(rc);
    }
    case 257: algorithm = 0xE1; break;
    case 258: algorithm = 0xE0; break;
    case 261: algorithm = 0xE2; break;
    case 259: {
      ByteString key;
      int rc = VMTokenCommand::c_readPublicKey(cell_, keyNumber, key);
      if (rc != VM_SW_SUCCESS) return errorCodeForStatus(rc);
      u8 z[32], e[32];
      // The length test comes first and stops the evaluation, so the two 32-byte halves of the
      // public key are read only when they are there. Z binds the user id and the key to the
      // message digest.
      if (key.length() < 64 || sm2ComputeZ(reinterpret_cast<const u8 *>(kSm2DefaultUserId), 16, key.data(),
                                           key.data() + 32, z) != 0 ||
          sm2ComputeE(z, data.data(), data.length(), e) != 0)
        return VM_ERR_FAILED;
      hash = ByteString(e, 32);
      algorithm = 0xE7;
      break;
    }
    default:
      // An unknown digest type is a bad argument, not a missing device.
      return VM_ERR_DIGEST_TYPE;
  }
  // For type 259 the hash is already set above; calling digest would replace it with a plain SM3
  // value without Z, and the signature would not verify.
  if (digestType != 259 && digest(data, digestType, hash) != VM_OK) return VM_ERR_FAILED;
  int rc = VMTokenCommand::c_sign(cell_, keyNumber, algorithm, hash, reply);
  if (rc == VM_SW_SUCCESS) signature = reply;
  return errorCodeForStatus(rc);
}

}  // namespace vemora
