// What a card family's Connect reports about the token it connected, in the layout the slot layer keeps it
// in its slot record. Shared by the slot layer and every family.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

struct BlkTokenConnectInfoTag {
  u16 cosVersion;
  u16 reserved;  // 0; a family may write the version as a u32 (little-endian: the same bytes)
  u8 serial[32];
  u32 serialLen;
  u8 mediaId[64];
  u32 mediaIdLen;
  u32 sm2CipherOrder;  // 1: the token takes SM2 ciphertext as C1 C3 C2
};
static_assert(sizeof(BlkTokenConnectInfoTag) == 112);
static_assert(offsetof(BlkTokenConnectInfoTag, serial) == 4 && offsetof(BlkTokenConnectInfoTag, serialLen) == 36);
static_assert(offsetof(BlkTokenConnectInfoTag, mediaId) == 40 && offsetof(BlkTokenConnectInfoTag, mediaIdLen) == 104);
static_assert(offsetof(BlkTokenConnectInfoTag, sm2CipherOrder) == 108);

// The first 16 bytes of a token's shared block as Connect hands them out.
struct BlkTokenShmHeadTag {
  u32 size;
  u32 tokenType;
  u32 flags;
  u32 slot;
};
static_assert(sizeof(BlkTokenShmHeadTag) == 16);
