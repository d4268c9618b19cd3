// The byte forms of the token's command APDUs (ISO/IEC 7816-4: CLA INS P1 P2, then Lc and data, then Le).
// Each builder appends to the caller's string; the commands check ranges before they build. A length
// field is one byte below 256, else 00 hi lo; a length above 65535 cannot be encoded and the builder then
// appends nothing and answers false.
#pragma once

#include "vemora/foundation/byte_string.h"
#include "vemora/vm_types.h"

namespace vemora {

class VMApduBuilder {
 public:
  static constexpr u32 kMaxLength = 0xFFFF;

  static bool selectFile(const ByteString &fileId, ByteString &out);
  static bool readBinary(int offset, int length, ByteString &out);
  static bool updateBinary(int offset, int length, const ByteString &data, ByteString &out);
  static bool getChallenge(int length, ByteString &out);
  static bool verifyPin(int pinRef, const ByteString &block, ByteString &out);
  static bool changePin(int pinRef, const ByteString &block, ByteString &out);
  static bool pinTries(int pinRef, ByteString &out);
  static bool resetPin(int pinRef, const ByteString &block, ByteString &out);
  static bool genKeyPair(int keyId, int param, ByteString &out);
  static bool genKeyPair(int keyId, int param, ByteString &out, bool flag);
  static bool setEncipherKey(int keyId, ByteString &out);
  static bool setEncryptKey(int keyId, ByteString &out);
  static bool setEncipherKey(int keyId, const ByteString &value, ByteString &out);
  static bool setDecipherKey(int keyId, ByteString &out);
  static bool setDecryptKey(int keyId, ByteString &out);
  static bool encipher(int length, const ByteString &data, ByteString &out);
  static bool encipherShort(int lc, const ByteString &data, ByteString &out);
  static bool encrypt(const ByteString &data, ByteString &out);
  static bool decipher(int length, const ByteString &data, ByteString &out);
  static bool decrypt(const ByteString &data, ByteString &out);
  static bool setSignKey(int keyId, int algorithm, ByteString &out);
  static bool sign(const ByteString &data, ByteString &out);
  static bool setVerifyKey(int keyId, ByteString &out);
  static bool verifySignature(const ByteString &data, ByteString &out);
  static bool setVerifyHash(int keyId, const ByteString &hash, ByteString &out);
  static bool verifySignature64(const ByteString &signature, ByteString &out);
  static bool setHashParams(int keyId, int algorithm, ByteString &out);
  static bool hashPart(int p2, const ByteString &data, ByteString &out);
  static ByteString setBlockKey(int keyId);
  static ByteString transformBlock(const ByteString &data);
  // Unlike the others, clears out first.
  static bool signNoData(ByteString &out);
  static bool setPsoParamOn(int value, ByteString &out);
  static bool setPsoParamOff(int value, ByteString &out);
  static bool e4Command(int value, ByteString &out);
  static bool submitPinBlock(const ByteString &data, ByteString &out);
  static bool pollCompletion(ByteString &out);
  static bool getTokenInfo(ByteString &out);
  static bool getTokenInfoEx(ByteString &out);
  static bool getKeyInfo(int keyId, ByteString &out);
  static bool readPublicKey(int keyId, ByteString &out);
  // The general MSE (80 22) by the pair p1 p2; an unknown pair leaves only 80 22.
  static bool mse(int p1, int p2, int b0, int b1, bool isSym, const ByteString &iv, const ByteString &data,
                  ByteString &out);
};

}  // namespace vemora

// The exported byte helpers: bits 8-15 and bits 0-7 of v.
VM_API int HIBYTE_(int v);
VM_API int LOBYTE_(int v);
