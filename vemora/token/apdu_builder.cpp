/*
 * Builds token commands as raw bytes: a four-byte header, a length and, where there is one, the
 * data. Commands of variable length go through withData or withLe, which check and encode the
 * length; those with a set layout go through fixed, which checks nothing. The helpers append to
 * out, so callers pass an empty buffer unless they want the command behind bytes already there.
 * Nothing is sent or remembered here: selecting a key and using it are separate commands, which
 * the caller must send in that order.
 */
#include "vemora/token/apdu_builder.h"

#include <initializer_list>

namespace vemora {
namespace {

// Refusing negative lengths here matters because the callers then cast to u32, where -1 would
// become 0xFFFFFFFF.
bool fits(long length) { return length >= 0 && length <= static_cast<long>(VMApduBuilder::kMaxLength); }

// The cast keeps only the low eight bits, which is why callers can pass a whole offset or length
// for its low byte.
void put(ByteString &out, std::initializer_list<int> values) {
  for (int v : values) out.append(static_cast<u8>(v));
}

// Lengths up to 255 take one byte; longer ones take a zero byte and then two bytes, high byte
// first. So 16 gives 10, and 300 (0x012C) gives 00 01 2C.
void putLength(ByteString &out, u32 length) {
  if ((length & 0xFF00) == 0)
    put(out, {static_cast<int>(length)});
  else
    put(out, {0x00, static_cast<int>(length >> 8), static_cast<int>(length)});
}

// Header, then Lc(length) and data.
bool withData(ByteString &out, std::initializer_list<int> header, long length, const ByteString &data) {
  // Checked before anything is appended, so a refused length leaves out as it was. The length is
  // not compared with the data's real size; the two must agree.
  if (!fits(length)) return false;
  put(out, header);
  putLength(out, static_cast<u32>(length));
  out.append(data);
  return true;
}

// Header, then Le(length).
bool withLe(ByteString &out, std::initializer_list<int> header, long length) {
  if (!fits(length)) return false;
  put(out, header);
  putLength(out, static_cast<u32>(length));
  return true;
}

// The length byte is part of the bytes given, so data must have exactly the size that byte
// announces. The result is true in every case, which lets callers return it directly.
bool fixed(ByteString &out, std::initializer_list<int> bytes, const ByteString *data = nullptr) {
  put(out, bytes);
  if (data) out.append(*data);
  return true;
}

// Bits above the second byte survive the shift and are dropped later by put: offset 0x1234 gives
// 12 here and 34 from the plain offset.
int hi(int offset) { return offset >> 8; }

}  // namespace

bool VMApduBuilder::selectFile(const ByteString &fileId, ByteString &out) {
  return fixed(out, {0x00, 0xA4, 0x00, 0x00, 0x02}, &fileId);
}
bool VMApduBuilder::readBinary(int offset, int length, ByteString &out) {
  return withLe(out, {0x00, 0xB0, hi(offset), offset}, length);
}
bool VMApduBuilder::updateBinary(int offset, int length, const ByteString &data, ByteString &out) {
  return withData(out, {0x00, 0xD6, hi(offset), offset}, length, data);
}
bool VMApduBuilder::getChallenge(int length, ByteString &out) { return withLe(out, {0x00, 0x84, 0x00, 0x00}, length); }
// The length byte 0x80 is fixed, so the block must be 128 bytes; changePin and resetPin need the
// same size.
bool VMApduBuilder::verifyPin(int pinRef, const ByteString &block, ByteString &out) {
  return fixed(out, {0x80, 0x20, 0x00, pinRef, 0x80}, &block);
}
bool VMApduBuilder::changePin(int pinRef, const ByteString &block, ByteString &out) {
  return fixed(out, {0x80, 0x24, 0x00, pinRef, 0x80}, &block);
}
// The same header as verifyPin but with length zero, so no PIN block goes to the token.
bool VMApduBuilder::pinTries(int pinRef, ByteString &out) { return fixed(out, {0x80, 0x20, 0x00, pinRef, 0x00}); }
// Differs from changePin only in the third byte, 01 instead of 00.
bool VMApduBuilder::resetPin(int pinRef, const ByteString &block, ByteString &out) {
  return fixed(out, {0x80, 0x24, 0x01, pinRef, 0x80}, &block);
}
bool VMApduBuilder::genKeyPair(int keyId, int param, ByteString &out) {
  return fixed(out, {0x00, 0x46, 0x00, keyId, 0x01, param});
}
// The flag is sent inverted: true gives 00 and false gives 01. The overload without a flag leaves
// the byte out and announces one data byte instead of two.
bool VMApduBuilder::genKeyPair(int keyId, int param, ByteString &out, bool flag) {
  return fixed(out, {0x00, 0x46, 0x00, keyId, 0x02, param, flag ? 0x00 : 0x01});
}
bool VMApduBuilder::setEncipherKey(int keyId, ByteString &out) { return fixed(out, {0x80, 0x22, 0x81, 0xB8, 0x01, keyId}); }
bool VMApduBuilder::setEncryptKey(int keyId, ByteString &out) { return setEncipherKey(keyId, out); }
// The length 0x09 counts the key id and the value together, so value must be 8 bytes.
bool VMApduBuilder::setEncipherKey(int keyId, const ByteString &value, ByteString &out) {
  return fixed(out, {0x80, 0x22, 0x81, 0xB8, 0x09, keyId}, &value);
}
bool VMApduBuilder::setDecipherKey(int keyId, ByteString &out) { return fixed(out, {0x80, 0x22, 0x41, 0xB8, 0x01, keyId}); }
bool VMApduBuilder::setDecryptKey(int keyId, ByteString &out) { return setDecipherKey(keyId, out); }
bool VMApduBuilder::encipher(int length, const ByteString &data, ByteString &out) {
  return withData(out, {0x80, 0x2A, 0x86, 0x80}, length, data);
}
// Unlike encipher, this has no range check and no long form: lc goes out as a single byte, so it
// must lie between 0 and 255 and match the data.
bool VMApduBuilder::encipherShort(int lc, const ByteString &data, ByteString &out) {
  return fixed(out, {0x80, 0x2A, 0x86, 0x80, lc}, &data);
}
bool VMApduBuilder::encrypt(const ByteString &data, ByteString &out) {
  return withData(out, {0x80, 0x2A, 0x86, 0x80}, data.length(), data);
}
// The last two header bytes are those of encipher in reverse order, 80 86 against 86 80; swapping
// them would ask for the opposite operation.
bool VMApduBuilder::decipher(int length, const ByteString &data, ByteString &out) {
  return withData(out, {0x80, 0x2A, 0x80, 0x86}, length, data);
}
bool VMApduBuilder::decrypt(const ByteString &data, ByteString &out) {
  return withData(out, {0x80, 0x2A, 0x80, 0x86}, data.length(), data);
}
bool VMApduBuilder::setSignKey(int keyId, int algorithm, ByteString &out) {
  return fixed(out, {0x80, 0x22, 0x41, 0xB6, 0x02, keyId, algorithm});
}
bool VMApduBuilder::sign(const ByteString &data, ByteString &out) {
  return withData(out, {0x80, 0x2A, 0x9E, 0x9A}, data.length(), data);
}
bool VMApduBuilder::setVerifyKey(int keyId, ByteString &out) { return fixed(out, {0x80, 0x22, 0x81, 0xB6, 0x01, keyId}); }
bool VMApduBuilder::verifySignature(const ByteString &data, ByteString &out) {
  return withData(out, {0x80, 0x2A, 0x00, 0xA8}, data.length(), data);
}
// The length 0x21 is 33: one byte of key id and a 32-byte hash. Sending the hash here is what lets
// verifySignature64 carry the 64-byte signature alone.
bool VMApduBuilder::setVerifyHash(int keyId, const ByteString &hash, ByteString &out) {
  return fixed(out, {0x80, 0x22, 0x81, 0xB6, 0x21, keyId}, &hash);
}
bool VMApduBuilder::verifySignature64(const ByteString &signature, ByteString &out) {
  return fixed(out, {0x80, 0x2A, 0x00, 0xA8, 0x40}, &signature);
}
bool VMApduBuilder::setHashParams(int keyId, int algorithm, ByteString &out) {
  return fixed(out, {0x80, 0x22, 0x41, 0xAA, 0x02, keyId, algorithm});
}
bool VMApduBuilder::hashPart(int p2, const ByteString &data, ByteString &out) {
  return withData(out, {0x80, 0x2A, 0xFF, p2}, data.length(), data);
}
ByteString VMApduBuilder::setBlockKey(int keyId) {
  ByteString out;
  fixed(out, {0x80, 0x22, 0x81, 0xBB, 0x01, keyId});
  return out;
}
// The length byte 0x10 demands exactly one 16-byte block, under the key chosen with setBlockKey.
// Both return the bytes directly, as there is no failure to report.
ByteString VMApduBuilder::transformBlock(const ByteString &data) {
  ByteString out;
  fixed(out, {0x80, 0x2A, 0x9E, 0x8A, 0x10}, &data);
  return out;
}
// Clears out first, unlike the other builders, so anything the caller had gathered there is lost.
bool VMApduBuilder::signNoData(ByteString &out) {
  out.clear();
  return fixed(out, {0x80, 0x2A, 0x9E, 0xE8, 0x00});
}
bool VMApduBuilder::setPsoParamOn(int value, ByteString &out) {
  return fixed(out, {0x80, 0x2A, 0x00, 0x10, 0x02, 0x01, value});
}
bool VMApduBuilder::setPsoParamOff(int value, ByteString &out) {
  return fixed(out, {0x80, 0x2A, 0x00, 0x10, 0x02, 0x00, value});
}
bool VMApduBuilder::e4Command(int value, ByteString &out) { return fixed(out, {0x80, 0xE4, 0x00, 0x00, 0x01, value}); }
bool VMApduBuilder::submitPinBlock(const ByteString &data, ByteString &out) {
  return withData(out, {0x80, 0xF4, 0x00, 0x00}, data.length(), data);
}
bool VMApduBuilder::pollCompletion(ByteString &out) { return fixed(out, {0x80, 0x32, 0x00, 0x00, 0x00}); }
// keyTypeOverUsb and keyTypeOverScsi send these same five bytes from their own constant, so a
// change here does not reach them.
bool VMApduBuilder::getTokenInfo(ByteString &out) { return fixed(out, {0x80, 0x30, 0x00, 0x00, 0x00}); }
bool VMApduBuilder::getTokenInfoEx(ByteString &out) { return fixed(out, {0x80, 0x30, 0x00, 0x01, 0x00}); }
bool VMApduBuilder::getKeyInfo(int keyId, ByteString &out) { return fixed(out, {0x80, 0xB1, 0x01, keyId, 0x00}); }
bool VMApduBuilder::readPublicKey(int keyId, ByteString &out) { return fixed(out, {0x80, 0xB1, 0x02, keyId, 0x00}); }

bool VMApduBuilder::mse(int p1, int p2, int b0, int b1, bool isSym, const ByteString &iv, const ByteString &data,
                        ByteString &out) {
  put(out, {0x80, 0x22});
  // Masking lets values that arrive sign-extended match the comparisons below: -127 becomes 0x81.
  p1 &= 0xFF;
  p2 &= 0xFF;
  // The first two bytes are already in out, so the lists given to fixed from here on start at the
  // third header byte. The length 01 requires one byte of data.
  if (p1 == 0x01 && p2 == 0xAA) return fixed(out, {0x01, 0xAA, 0x01}, &data);
  if ((p1 == 0x41 && p2 == 0xAA) || (p1 == 0x81 && p2 == 0xB6) || (p1 == 0x41 && p2 == 0xE8))
    return fixed(out, {p1, p2, 0x02, b0, b1});
  if ((p1 == 0x41 || p1 == 0x81) && p2 == 0xB8) {
    if (!isSym) return fixed(out, {p1, 0xB8, 0x01, b0});
    // The key byte b0 counts towards the length, so a 16-byte iv gives 0x11 and the longest iv
    // that fits is 254 bytes. Without isSym the iv is ignored.
    if (iv.length() + 1 > 0xFF) return false;
    return fixed(out, {p1, 0xB8, static_cast<int>(iv.length() + 1), b0}, &iv);
  }
  return true;
}

}  // namespace vemora

// The mask keeps the result within 0 to 255 for negative input too: 0x1234 gives 0x12, and -1
// gives 0xFF.
VM_API int HIBYTE_(int v) { return (v >> 8) & 0xFF; }
VM_API int LOBYTE_(int v) { return v & 0xFF; }
