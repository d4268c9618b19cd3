// Key files, SM2 key agreement and erasure. Private key material only ever travels through the protected
// path.
#include <cstring>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"

using namespace qe::fat;

namespace {

// Builds card key blocks from key records, writes and reads them, and runs the SM2 key agreement
// and erase commands. Writing goes from PublicBlock or PrivateBlock to WriteKeyBlock, which
// selects the file, writes the block and wipes it; the wrapped flag sends private keys through
// SendWrapped for both steps. Answers that hold a public key are turned into a record by
// PubKeyFromCos. Sizes are checked before a command is built, because most of them carry a
// one-byte length.
constexpr u32 kSm2Coordinate = 32;

// A null key counts as not SM2, so the agreement functions need no separate null check for the
// peer keys.
bool IsSm2(const BlkAsymKeyTag *k) { return k != nullptr && k->type == ASYM_ALG_SM2; }

// Card key block of a public key: RSA kind 02 (modulus, 4-byte exponent), SM2 kind 00 (X, Y).
bool PublicBlock(const BlkAsymKeyTag *key, ApduBuilder &b) {
  if (key->type == ASYM_ALG_RSA) {
    const u32 l = key->length;
    // The exponent field is always four bytes, so a longer exponent would make the padding count
    // below wrap around.
    if (l < 128 || l > 512 || key->body.rsa.eLen == 0 || key->body.rsa.eLen > 4) return false;
    b.Byte(0x02).Be16(l).Byte(0x00).Bytes(key->body.rsa.n, l);
    // Short exponents are padded on the left: 01 00 01 is written as 00 01 00 01. PubKeyFromCos
    // strips the zeros again.
    b.Zeros(4 - key->body.rsa.eLen).Bytes(key->body.rsa.e, key->body.rsa.eLen);
    return true;
  }
  if (IsSm2(key)) {
    // The length field is in bits for SM2 but in bytes for RSA, and PubKeyFromCos expects the
    // same.
    b.Byte(0x00).Be16(256).Byte(0x01).Bytes(key->body.sm2.x, 32).Bytes(key->body.sm2.y, 32);
    return true;
  }
  return false;
}

bool PrivateBlock(const BlkAsymKeyTag *key, ApduBuilder &b) {
  if (key->type == ASYM_ALG_RSA) {
    const u32 l = key->length, h = l / 2;
    if (l < 128 || l > 512) return false;
    b.Byte(0x85).Be16(l).Byte(0x00);
    // Five parts of half the modulus length each: a 256-byte key gives 5 * 128 = 640 bytes behind
    // the header. The private exponent d is not written.
    b.Bytes(key->body.rsa.p, h).Bytes(key->body.rsa.q, h).Bytes(key->body.rsa.dp, h);
    b.Bytes(key->body.rsa.dq, h).Bytes(key->body.rsa.qinv, h);
    return true;
  }
  if (IsSm2(key)) {
    b.Byte(0x80).Be16(256).Byte(0x01).Bytes(key->body.sm2.d, 32);
    return true;
  }
  return false;
}

u32 Status(u32 slot, const ApduBuilder &a, bool wrapped) {
  u8 answer[16];
  u32 got = 0;
  u32 rc = wrapped ? SendWrapped(slot, a.Data(), a.Size(), answer, sizeof answer, &got)
                   : SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &got);
  // The answer itself is not used, so one that overflows the small buffer still counts as success.
  return rc == QE_ERR_BUFFER_TOO_SMALL ? 0u : rc;
}

u32 WriteKeyBlock(u32 slot, u16 fid, ApduBuilder &block, bool wrapped) {
  ApduBuilder select{0x00, 0xA4, 0x00, 0x00, 0x02};
  select.Be16(fid);
  // The file is selected over the same path as the write. A failed select skips the write but
  // still reaches the wipe of the block.
  u32 rc = Status(slot, select, wrapped);
  if (rc == 0) {
    ApduBuilder write{0x80, 0xD6, 0x00, 0x00};
    write.ExtLength(block.Size()).Bytes(block.Data(), block.Size());
    rc = Status(slot, write, wrapped);
    // The write command holds its own copy of the key block, so both buffers have to be wiped.
    QeMemSafeClear(write.Raw().data(), write.Size());
  }
  QeMemSafeClear(block.Raw().data(), block.Size());
  return rc;
}

void Coordinates(ApduBuilder &a, u8 tag, const BlkAsymKeyTag *key) {
  a.Byte(tag).Byte(2 * kSm2Coordinate).Bytes(key->body.sm2.x, 32).Bytes(key->body.sm2.y, 32);
}

u32 TempKeyAnswer(u32 slot, const ApduBuilder &a, BlkAsymKeyTag *tempKey) {
  u8 answer[256];
  u32 got = 0;
  if (u32 rc = SendPlain(slot, a.Data(), a.Size(), answer, sizeof answer, &got); rc != 0) return rc;
  // A caller that passes no record still gets the command's result, but the answer is not parsed.
  return tempKey != nullptr ? PubKeyFromCos(answer, got, tempKey) : 0u;
}

}  // namespace

QE_API u32 CosReadPubKey(u32 slot, u32 keyBytes, BlkAsymKeyTag *key) {
  if (key == nullptr) return QE_ERR_INVALID_PARAM;
  u32 size;
  switch (keyBytes) {
    // A block is a 4-byte header, the modulus and a 4-byte exponent: 256 + 8 = 264 and 512 + 8 =
    // 520. Shorter keys are read at 264 too, as the parser goes by the length inside the block.
    case 32: case 128: case 256: size = 264; break;
    case 512: size = 520; break;
    default: return FAT_ERR_PARAM;
  }
  std::vector<u8> block(size);
  // Reads from the start of whichever file is currently selected, so the caller has to select the
  // key file first.
  if (u32 rc = CosReadFile(slot, 0, size, block.data()); rc != 0) return rc;
  return PubKeyFromCos(block.data(), size, key);
}

QE_API u32 CosWritePubKey(u32 slot, u16 fid, const BlkAsymKeyTag *key) {
  if (key == nullptr) return QE_ERR_INVALID_PARAM;
  ApduBuilder block{};
  if (!PublicBlock(key, block)) return FAT_ERR_PARAM;
  return WriteKeyBlock(slot, fid, block, false);
}

QE_API u32 CosWritePriKey(u32 slot, u16 fid, const BlkAsymKeyTag *key) {
  if (key == nullptr) return QE_ERR_INVALID_PARAM;
  ApduBuilder block{};
  if (!PrivateBlock(key, block)) return FAT_ERR_PARAM;
  return WriteKeyBlock(slot, fid, block, true);
}

QE_API u32 CosSm2KAGenData(u32 slot, u16 keyId, u8 p2, const u8 *data, u32 len, BlkAsymKeyTag *tempKey) {
  // The key id adds two bytes, and 253 + 2 = 255 is the most a one-byte length can hold.
  if ((data == nullptr && len != 0) || len > 253) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x83, 0x00, p2, static_cast<u8>(len + 2)};
  a.Be16(keyId).Bytes(data, len);
  return TempKeyAnswer(slot, a, tempKey);
}

QE_API u32 CosSm2KAGenDataAndKey(u32 slot, u16 keyId, u8 p2, const u8 *id, u32 idLen, const u8 *ownId, u32 ownIdLen,
                                 const BlkAsymKeyTag *peerKey, const BlkAsymKeyTag *peerTempKey,
                                 BlkAsymKeyTag *tempKey) {
  if (!IsSm2(peerKey) || !IsSm2(peerTempKey) || (id == nullptr && idLen != 0) || (ownId == nullptr && ownIdLen != 0))
    return QE_ERR_INVALID_PARAM;
  // The fixed parts add up to 140, so the two ids may share 115 bytes: 16 and 16 give 172, while
  // 64 and 64 give 268 and are refused. The separate limits on each id also catch lengths so large
  // that this sum would wrap.
  const u32 lc = 4 + 2 + idLen + 2 * (2 + 64) + 2 + ownIdLen;
  if (idLen > 64 || ownIdLen > 64 || lc > 255) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x85, 0x00, p2, static_cast<u8>(lc), 0xC0, 0x02};
  a.Be16(keyId).Byte(0xC1).Byte(static_cast<u8>(idLen)).Bytes(id, idLen);
  Coordinates(a, 0xC2, peerKey);
  Coordinates(a, 0xC3, peerTempKey);
  a.Byte(0xC4).Byte(static_cast<u8>(ownIdLen)).Bytes(ownId, ownIdLen);
  return TempKeyAnswer(slot, a, tempKey);
}

QE_API u32 CosSm2KAGenKey(u32 slot, const u8 *id, u32 idLen, const BlkAsymKeyTag *peerKey,
                          const BlkAsymKeyTag *peerTempKey) {
  if (!IsSm2(peerKey) || !IsSm2(peerTempKey) || (id == nullptr && idLen != 0) || idLen > 64)
    return QE_ERR_INVALID_PARAM;
  // With the longest id of 64 bytes this is 2 + 64 + 132 = 198, so no further length check is
  // needed.
  ApduBuilder a{0x80, 0x87, 0x00, 0x00, static_cast<u8>(2 + idLen + 2 * 66), 0xC0, static_cast<u8>(idLen)};
  a.Bytes(id, idLen);
  Coordinates(a, 0xC1, peerKey);
  Coordinates(a, 0xC2, peerTempKey);
  return Status(slot, a, false);
}

QE_API u32 CosEraseCert(u32 slot, u16 ref1, u16 ref2, const u16 *pairs, u32 n, u8 *answer, u32 *answerLen) {
  // Computed in 64 bits so that a huge n cannot wrap to a small value. The largest n accepted is
  // 62, giving 252.
  if ((pairs == nullptr && n != 0) || 4 * u64{n} + 4 > 255) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x39, 0x00, 0x00, static_cast<u8>(4 * n + 4)};
  a.Be16(ref1).Be16(ref2);
  // Here n counts pairs, so the array must hold 2 * n values.
  for (u32 i = 0; i < 2 * n; ++i) a.Be16(pairs[i]);
  u8 local[100];
  u32 got = 0;
  u32 rc = SendWrapped(slot, a.Data(), a.Size(), local, sizeof local, &got);
  if (rc != 0) return rc;
  if (answerLen == nullptr) return 0;
  return QeGetReturnData(local, got, answer, answerLen);
}

QE_API u32 CosReadEncryptedPubKey(u32 slot, u32 n, const u16 *fids, const u8 *spec, u32 specLen, u8 *out,
                                  u32 *outLen) {
  if (outLen == nullptr || (fids == nullptr && n != 0) || (spec == nullptr && specLen != 0)) return QE_ERR_INVALID_PARAM;
  // P1 01: a spec with its length and 15 bytes; 02: a spec without length; 00: none.
  const u8 p1 = spec == nullptr ? 0x00 : specLen != 0 ? 0x01 : 0x02;
  // A spec always takes 17 bytes, two for its length and 15 for its padded text, which leaves room
  // for 119 file ids; without one there is room for 127.
  const u32 lc = (p1 == 0x01 ? 2 + 15 : 0) + 2 * n;
  if (lc > 255 || specLen > 15) return QE_ERR_INVALID_PARAM;
  ApduBuilder a{0x80, 0x37, p1, 0x00, static_cast<u8>(lc)};
  if (p1 == 0x01) {
    a.Be16(specLen).Bytes(spec, specLen).Zeros(15 - specLen);
  }
  for (u32 i = 0; i < n; ++i) a.Be16(fids[i]);
  std::vector<u8> answer(4096);
  u32 got = 0;
  if (u32 rc = SendPlain(slot, a.Data(), a.Size(), answer.data(), static_cast<u32>(answer.size()), &got); rc != 0)
    return rc == QE_ERR_BUFFER_TOO_SMALL ? COS_ERR_ANSWER : rc;
  // A null or short buffer gets the needed size and an error. The card has already been asked by
  // then, so a size query followed by a fetch runs the command twice.
  if (out == nullptr || *outLen < got) return *outLen = got, COS_ERR_BUFFER;
  std::memcpy(out, answer.data(), got);
  *outLen = got;
  return 0;
}
