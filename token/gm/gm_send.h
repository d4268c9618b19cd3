// How a GM card command is laid out and travels: a 7-byte extended or 5-byte short header in front of its
// data, sent plain (device mode 0) or through entry [1] of the GM hook table, the answer received into a
// 4,096-byte buffer.
#pragma once

#include "common/runtime/qe_memory.h"
#include "token/common/apdu_builder.h"
#include "token/common/cos_exchange.h"

struct BlkAsymKeyTag;
struct BlkGMAppCreateTag;
struct BlkGMEnvelopedKeyTag;

namespace qe::gm {

using qe::cos::ApduBuilder;
using qe::cos::Be16At;
using qe::cos::Be32At;

constexpr u32 kAnswerRoom = 4096;

// Answers carry private data objects and secret keys read from the card: the room is wiped when it goes.
struct CardAnswer {
  u8 data[kAnswerRoom];
  u32 len = 0;
  ~CardAnswer() { QeMemSafeClear(data, sizeof data); }
};

enum class Lc {
  Extended,  // 00 and a two-byte length
  Short,     // one byte; longer data is refused
  Auto,      // one byte up to 255, else extended
};

// Header CLA INS P1 P2, the length of data in the given form, then data. false when the form cannot carry it.
bool Layout(ApduBuilder &out, u8 cla, u8 ins, u8 p1, u8 p2, const ApduBuilder &data, Lc form);

// A card answer longer than the room does not fit any layout of the family: 0xE0602001.
u32 Plain(u32 slot, const ApduBuilder &apdu, CardAnswer &answer);
u32 Sm(u32 slot, const ApduBuilder &apdu, CardAnswer &answer);

// Builds and sends; 0xE0602000 when the form cannot carry the data.
u32 Send(u32 slot, bool sm, u8 cla, u8 ins, u8 p1, u8 p2, const ApduBuilder &data, Lc form, CardAnswer &answer);
inline u32 SendPlain(u32 slot, u8 ins, u8 p1, u8 p2, const ApduBuilder &data, CardAnswer &answer) {
  return Send(slot, false, 0x80, ins, p1, p2, data, Lc::Extended, answer);
}
inline u32 SendSm(u32 slot, u8 ins, u8 p1, u8 p2, const ApduBuilder &data, CardAnswer &answer) {
  return Send(slot, true, 0x80, ins, p1, p2, data, Lc::Extended, answer);
}

// The size-query convention over an answer's bytes.
u32 ReturnBytes(const u8 *src, u32 n, u8 *out, u32 *olen);

// The largest data length of one command from the device information (0 when the card reports none).
u32 MaxCommandData(u32 slot, u32 *max);

// An RSA or SM2 key record from a card answer: modulus (exponent 00 01 00 01) or X and Y.
void RsaKeyFrom(const u8 *modulus, u32 bytes, BlkAsymKeyTag *key);
void Sm2KeyFrom(const u8 *x, const u8 *y, u32 bytes, BlkAsymKeyTag *key);

// Shared by the object-model commands and the vendor commands that carry the same records.
ApduBuilder AppCreateData(const BlkGMAppCreateTag &record);
bool EnvelopeSizes(const BlkGMEnvelopedKeyTag &e, u32 *cipherBytes, u32 *pubBytes);
void PutEnvelopeCipher(ApduBuilder &d, const BlkGMEnvelopedKeyTag &e, u32 cipherBytes);
void PutEnvelopePublic(ApduBuilder &d, const BlkGMEnvelopedKeyTag &e, u32 pubBytes);

// The fingerprint list of 80 57 00 into group records; *count: room in, groups out.
u32 ParseFpGroups(const u8 *answer, u32 len, u32 withAlias, struct BlkGMFpGroupTag *out, u32 *count);

}  // namespace qe::gm
