// The slot's merged token configuration (DRV_PARAM_TOKEN_CFG, 312 bytes), filled from the card's token
// configuration record at connect. The token operations read it; the fields below are the ones the card
// record fills.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkTokenCfgTag {
  u32 record[3];            // record bytes 1, 2, 3
  u32 capability[3];        // record byte 4, bits 0, 1, 2
  u32 hashUse1[9];          // record u16 at 8, bit i = flag i
  u32 hashUse2[9];          // at 10
  u32 hashUse4[9];          // at 12
  u32 hashUse3[9];          // at 30
  u32 productWord;          // record bytes 15-18, big-endian
  u8 furtherBytes[4];       // record bytes 19-22
  u32 confirmMode;          // record byte 23; 1 when the card cannot confirm on the token
  u8 furtherPair[2];        // record bytes 24-25
  u8 pad[2];
  u32 featureWord;          // record bytes 26-29, big-endian
  u32 byte32;               // record byte 32
  u8 reserved[120];         // fields of the token operations
};
static_assert(sizeof(BlkTokenCfgTag) == 312);

constexpr u32 kTokenCfgRecordSize = 128;
constexpr u16 kTokenCfgTag = 0x868E;

// Rebuilds the slot's BlkTokenCfgTag; source 1 fills it from the card record (record as read from the card,
// 128 bytes). capabilityByte4 is the card's fourth capability byte.
QE_API u32 FatTokenMergeCfg(u32 slot, u32 source, const u8 *record, u8 capabilityByte4);
// The slot's merged record; the device layer's error when it has none.
QE_API u32 GetMergedTokenCfg(u32 slot, BlkTokenCfgTag **cfg);
