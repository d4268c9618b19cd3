// What the key, hashing, session-key and parameter operations of the slot library share inside the library.
#pragma once

#include <vector>

#include "token/shared/slot_key_records.h"
#include "slot/lib/slot_record.h"

struct BlkCntInfoTag;
struct BlkCntAttrTag;

// Key records between the compact form of the older entry points and the full form; an unknown key type
// gives 0xE0603004 (the destination is left alone).
u32 ConvertToSmallAsymKey(const BlkAsymKeyTag *from, BlkSmallAsymKeyTag *to);
u32 ConvertToBigAsymKey(const BlkSmallAsymKeyTag *from, BlkAsymKeyTag *to);

// Sign-data preparation of a hash context (see slot_sign_data.cpp).
u32 ParseSlotHashData(u32 slot, BlkSlotHashDataTag *context);
u32 UpdateSlotSignData(u32 slot, BlkSlotHashDataTag *context, const BlkAsymKeyTag *key, u32 usage, u32 derToToken);

namespace qe::slot {

// The context of a hash handle in the slot record's hash list; 0xE0603005 when the list has none.
u32 FindHashContext(BlkSlotRecordTag &record, u32 handle, BlkSlotHashDataTag **context);

// The key block of a key spec in a container's information (2 signature, else exchange).
const BlkCntAttrTag &AttrOf(const BlkCntInfoTag &info, u32 keySpec);

// An SM2 ciphertext read in the order the token does not take, copied into the order it takes: with the slot
// record's order word 1 the input is C1 || C2 || C3 and the copy C1 || C3 || C2, otherwise the reverse.
// The caller checks the length (at least 96 bytes).
std::vector<u8> Sm2OtherOrder(const BlkSlotRecordTag &record, const u8 *in, u32 len);

// Whether the slot may sign only digests (first generation), and whether DER data of SM2 keys still go to
// the token, from the slot's merged token configuration.
struct SignAbility {
  bool firstGenerationOnly;
  bool sm2DerToToken;
};
u32 ReadSignAbility(const BlkSlotRecordTag &record, SignAbility *ability);

inline bool KeySpecValid(u32 keySpec) { return keySpec == 1 || keySpec == 2; }

// Token-side hash ids 1..6 name the runtime hash 0x80000000 | id; the parse hook, the sign data and the
// families always see the runtime id.
inline u32 RuntimeHashId(u32 id) { return id >= 1 && id <= 6 ? 0x80000000u | id : id; }

}  // namespace qe::slot
