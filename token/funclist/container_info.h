// The container information a family's CntGetInfo fills: one record for the slot layer and every family.
#pragma once

#include <cstddef>

#include "common/asn1/qe_p7.h"
#include "common/runtime/qe_types.h"

// One key of a container.
struct BlkCntAttrTag {
  u32 flags;          // 0x1 public key, 0x2 private key, 0x4 certificate present
  u32 algorithm;      // 0 RSA, 1 SM2
  u32 bits;
  u32 certLen;
  u32 publicAttr;     // not 0 when the token holds a stored attribute object for the item
  u32 privateAttr;
  u32 certAttr;
};

struct BlkCntInfoTag {
  char name[64];
  u32 zero;
  u32 nameLen;
  u32 index;
  BlkCntAttrTag sign;      // key spec 2
  BlkCntAttrTag exchange;  // key spec 1
};
static_assert(sizeof(BlkCntAttrTag) == 28);

// The longest certificate a container holds (64 KiB, the library's bound on a certificate it handles). A
// certificate length read from a token, or from a shared copy of its records, above it is bad card data: the
// card family that reads it answers its card failure before anything is allocated for it, so no caller above
// sizes a buffer by a length the token made up.
constexpr u32 kContainerCertMax = kP7CertMax;
inline bool ContainerCertLengthFits(u32 length) { return length <= kContainerCertMax; }

// The largest object a token holds (1 MiB, far above the memory of any token of the families): a file, a data
// object, or the stored attribute object of a container item. An object size read from a card answer, or from a
// shared copy of the token's records, above it is bad card data, and so is a total the slot layer would size by
// it: each reader answers its family's card failure (kTokenBadCardData) before anything is allocated, so no
// caller sizes a room by a length the token made up.
constexpr u32 kTokenObjectMax = 0x100000;
constexpr u32 kTokenBadCardData = 0xE0602001;  // the card answer does not fit its layout or any object
inline bool TokenObjectLengthFits(u64 length) { return length <= kTokenObjectMax; }
// The Fat family's codes for the same judgements: a certificate length or slot no container can hold, and an
// object size or region no object can have.
constexpr u32 kFatBadCertData = 0xE0603106, kFatBadObjectSize = 0xE0603103;
// A failure that says the token's data is bad, not that the token could not be read: the record will read the
// same the next time, so a caller may pass over what it describes.
inline bool IsBadCardData(u32 rc) { return rc == kTokenBadCardData || rc == kFatBadCertData || rc == kFatBadObjectSize; }
static_assert(sizeof(BlkCntInfoTag) == 132 && offsetof(BlkCntInfoTag, sign) == 76);
static_assert(offsetof(BlkCntInfoTag, exchange) == 104);

// Container-deletion selectors: key specs (0x1 exchange, 0x2 signature) | 0x10 their certificates | 0x20
// their key pairs; 0x33 is the whole container.
enum : u32 {
  CNT_DELETE_EXCHANGE_PAIR = 0x31,
  CNT_DELETE_SIGN_PAIR = 0x32,
  CNT_DELETE_WHOLE = 0x33,
};
enum : u32 { CNT_ATTR_CERTIFICATE = 0x4 };
