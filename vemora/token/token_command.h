// The token command set: each operation builds its APDU (or a short series of them), sends each through the
// secure transport and answers the status word (0x9000 success), a transport failure passed through, or a
// code of this layer. Replies land in the caller's output only on 0x9000.
#pragma once

#include "vemora/foundation/byte_string.h"
#include "vemora/transport/device_session.h"

namespace vemora {

enum : int {
  VM_CMD_NEGATIVE_LENGTH = 0x0201,  // READ or UPDATE BINARY with a negative length
  VM_CMD_BAD_ARGUMENT = 0x0301,     // random bytes with a negative length; PIN reference other than 1 or 2
  VM_CMD_BAD_REPLY = -1,            // 0xFFFFFFFF: a reply of the wrong form, or no PIN block could be made
  VM_CMD_HASH_REFUSED = 0x9201,     // the token refused the SM3 hash environment
};

// A PIN as the token operations hand it over: the bytes of its text, wiped when the record goes.
struct VMPinRecord {
  u8 reserved = 0;
  ByteString pin;
};

// The token-information record (reply to 80 30 00 00 00).
struct VMTokenInfo {
  ByteString header;        // bytes 0-7, starting 03 92 01
  ByteString kindByte;      // byte 8
  ByteString pinFlag;       // byte 41
  ByteString serialNumber;  // bytes 9-24
  ByteString idHex;         // bytes 25-40 as 32 lower-case hexadecimal characters
  ByteString infoFlag;      // 01, set by the parser
  // Fills the record from a reply; false (record untouched) when it does not begin 03 92 01.
  bool parse(const ByteString &reply);
};

class VMTokenCommand {
 public:
  static bool c_enumDevice(ByteString &names, int *count);
  static int c_connect(const ByteString &name, VMDeviceSession **session);
  static int c_disconnect(VMDeviceSession *session);
  static int c_getTokenKind(VMDeviceSession *session, int *kind);
  static int c_getTokenInfo(VMDeviceSession *session, VMTokenInfo &info);
  static int c_getTokenInfoEx(VMDeviceSession *session, ByteString &response);
  static int c_getPinFlag(VMDeviceSession *session, bool *flag);
  static int c_selectFile(VMDeviceSession *session, const ByteString &fileId);
  // Length 0 reads (and asks) nothing.
  static int c_readBinary(VMDeviceSession *session, int offset, int length, ByteString &data);
  static int c_updateBinary(VMDeviceSession *session, int offset, int length, const ByteString &data);
  static int c_getRandom(VMDeviceSession *session, int length, ByteString &random);
  static int c_verifyPin(VMDeviceSession *session, int pinRef, const VMPinRecord &pin);
  static int c_getPinTries(VMDeviceSession *session, int pinRef);
  static int c_changePin(VMDeviceSession *session, int pinRef, const VMPinRecord &oldPin, const VMPinRecord &newPin);
  static int c_resetPin(VMDeviceSession *session, int pinRef, int attribute, const ByteString &newPin);
  // The record's PIN becomes PIN pinRef (1 or 2): the structured block with the parameter bytes pinRef and
  // attribute 00, and the record's PIN as its PIN. The token takes it after the administrator PIN.
  static int c_resetPin(VMDeviceSession *session, int pinRef, const VMPinRecord &pin);
  static int c_submitPinBlock(VMDeviceSession *session, const VMPinRecord &pin);
  static int c_pollCompletion(VMDeviceSession *session, ByteString &response);
  static int c_getKeyInfo(VMDeviceSession *session, int keyId, ByteString &output);
  static int c_readPublicKey(VMDeviceSession *session, int keyId, ByteString &output);
  static int c_transmit(VMDeviceSession *session, const ByteString &apdu, ByteString &response);
  static int c_nullCommand(VMDeviceSession *session);
  static bool c_judgeExistService();

  // Keys and cryptographic operations.
  static int c_genKeyPair(VMDeviceSession *session, int keyId, int param);
  static int c_genKeyPair(VMDeviceSession *session, int keyId, int param, bool flag);
  static int c_encipher(VMDeviceSession *session, int keyId, bool isSym, const ByteString &data, const ByteString &iv,
                        ByteString &output);
  static int c_decipher(VMDeviceSession *session, int keyId, bool isSym, const ByteString &data, const ByteString &iv,
                        ByteString &output);
  static int c_keyEncipher(VMDeviceSession *session, int keyId, const ByteString &data, ByteString &output);
  static int c_keyDecipher(VMDeviceSession *session, int keyId, const ByteString &data, ByteString &output);
  static int c_sign(VMDeviceSession *session, int keyId, int algorithm, const ByteString &data, ByteString &output);
  static int c_verifySignature(VMDeviceSession *session, int keyId, const ByteString &data, ByteString &output);
  static int c_verifyHashSignature(VMDeviceSession *session, int keyId, const ByteString &hash,
                                   const ByteString &signature, ByteString &output);
  static int c_transformBlock(VMDeviceSession *session, int keyId, const ByteString &data, ByteString &output);
  static int c_hashData(VMDeviceSession *session, int keyId, int algorithm, const ByteString &data);
  static int c_setPsoParams(VMDeviceSession *session, int first, int second);
};

}  // namespace vemora
