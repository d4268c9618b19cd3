// Envelope key import through the protected path; a 4096-bit RSA key takes three commands.
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/apdu_builder.h"
#include "token/fat/cos_commands.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_result.h"

using namespace qe::fat;

namespace {

// Packs a wrapped key and an encrypted key into tagged commands and sends them through
// SendWrapped. Header leaves two length bytes open, the tagged parts are appended behind it,
// Finish fills the length in, and Send transmits the command and then wipes it. Kind 2 is split
// over three commands that go out in order, and a failure ends the sequence; every other kind goes
// out as one command.
constexpr u32 kLongKind = 2, kSm2Kind = 128, kFirstPart = 1280;

u32 Send(u32 slot, ApduBuilder &a) {
  std::vector<u8> answer(2048);
  u32 got = 0;
  u32 rc = SendWrapped(slot, a.Data(), a.Size(), answer.data(), static_cast<u32>(answer.size()), &got);
  // The command bytes are wiped whatever the result, so a builder passed to Send cannot be sent
  // again.
  QeMemSafeClear(a.Raw().data(), a.Size());
  return rc;
}

// Header with an extended length to be filled once the data is known.
ApduBuilder Header(u8 p1) { return ApduBuilder{0x80, 0xFA, p1, 0x02, 0x00, 0x00, 0x00}; }

u32 Finish(ApduBuilder &a) {
  // The seven header bytes are not counted: 300 data bytes give 0x012C, stored as 01 2C.
  const u32 len = a.Size() - 7;
  if (len > 0xFFFF) return QE_ERR_INVALID_PARAM;
  a.Raw()[5] = static_cast<u8>(len >> 8);
  a.Raw()[6] = static_cast<u8>(len);
  return 0;
}

}  // namespace

QE_API u32 CosEnvImportAsymKey(u32 slot, u16 p1, u16 p2, u16 p3, const BlkCosEnvelopeTag *envelope,
                               const BlkAsymKeyTag *pubKey) {
  if (envelope == nullptr || (envelope->wrappedKey == nullptr && envelope->wrappedLen != 0) ||
      (envelope->encryptedKey == nullptr && envelope->encryptedLen != 0) || envelope->wrappedLen > 0xFFFF ||
      envelope->encryptedLen > 0xFFFF)
    return QE_ERR_INVALID_PARAM;
  const BlkCosEnvelopeTag &e = *envelope;
  if (e.kind == kLongKind) {
    if (e.encryptedLen < kFirstPart) return FAT_ERR_PARAM;
    ApduBuilder first = Header(0x01);
    first.Byte(0x03).Zeros(3).Byte(e.alg).Byte(static_cast<u8>(e.kind)).Be16(p1).Be16(p2).Be16(p3);
    first.Byte(0xC0).Be16(e.wrappedLen).Bytes(e.wrappedKey, e.wrappedLen);
    if (u32 rc = Finish(first); rc != 0) return rc;
    if (u32 rc = Send(slot, first); rc != 0) return rc;
    ApduBuilder second = Header(0x02);
    second.Byte(0xC1).Be16(0x0500).Bytes(e.encryptedKey, kFirstPart);
    // The result needs no check: the data is 3 + 1280 bytes here and at most 3 + 64255 in the
    // third command.
    Finish(second);
    if (u32 rc = Send(slot, second); rc != 0) return rc;
    ApduBuilder third = Header(0x03);
    third.Byte(0xC1).Be16(e.encryptedLen - kFirstPart).Bytes(e.encryptedKey + kFirstPart, e.encryptedLen - kFirstPart);
    Finish(third);
    return Send(slot, third);
  }
  // For kind 128, algorithm 8 gives 2 and algorithm 0 gives 1; everything else gives 0. Algorithm
  // 0 also leaves out the C0 part below.
  const u8 flag = e.kind == kSm2Kind && e.alg == 8 ? 2 : e.kind == kSm2Kind && e.alg == 0 ? 1 : 0;
  ApduBuilder a = Header(0x00);
  a.Byte(flag).Zeros(3).Byte(e.alg).Byte(static_cast<u8>(e.kind)).Be16(p1).Be16(p2).Be16(p3);
  if (e.alg != 0) a.Byte(0xC0).Be16(e.wrappedLen).Bytes(e.wrappedKey, e.wrappedLen);
  a.Byte(0xC1).Be16(e.encryptedLen).Bytes(e.encryptedKey, e.encryptedLen);
  if (e.kind == kSm2Kind && pubKey != nullptr) {
    if (pubKey->type != ASYM_ALG_SM2) return QE_ERR_INVALID_PARAM;
    a.Byte(0xC2).Be16(64).Bytes(pubKey->body.sm2.x, 32).Bytes(pubKey->body.sm2.y, 32);
  }
  if (u32 rc = Finish(a); rc != 0) return rc;
  return Send(slot, a);
}
