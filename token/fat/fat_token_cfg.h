// The slot's merged token configuration (DRV_PARAM_TOKEN_CFG, 312 bytes), filled from the card's token
// configuration record at connect. The token operations read it; the fields below are the ones the card
// record fills.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkFatInfoTag;

struct BlkTokenCfgTag {
  u32 hashList1[16];        // signing use 1: record u16 at 8, entry i = bit i (0..8)
  u32 hashList2[16];        // use 2: at 10
  u32 hashList3[16];        // use 3: at 30
  u32 hashList4[16];        // use 4: at 12
  u32 productWord;          // configuration bytes: record bytes 15-18 read big-endian,
  u8 furtherBytes[4];       //   record bytes 19-22,
  u8 furtherPair[2];        //   record bytes 24-25,
  u8 pad[2];                //   two zero bytes
  u32 byte32;               // record byte 32
  u32 confirmMode;          // record byte 23; 1 when the card cannot confirm on the token
  u32 reserved[2];
  u32 capability1;          // record byte 4, bit 1
  u32 capability0;          // bit 0
  u32 capability2;          // bit 2
  u32 byte1, byte2, byte3;  // record bytes 1, 2, 3
  u32 featureWord;          // record bytes 26-29, big-endian
};
static_assert(sizeof(BlkTokenCfgTag) == 312);

constexpr u32 kTokenCfgRecordSize = 128;
constexpr u16 kTokenCfgTag = 0x868E;

// Rebuilds the slot's BlkTokenCfgTag (the context's slot); mode 1 fills it from the card record (as read from
// the card, 128 bytes). The product configuration must be reachable (0xE0600003 otherwise).
QE_API u32 FatTokenMergeCfg(BlkFatInfoTag *ctx, u32 mode, const u8 *record);
// The slot's merged record; the device layer's error when it has none.
QE_API u32 GetMergedTokenCfg(u32 slot, BlkTokenCfgTag **cfg);
