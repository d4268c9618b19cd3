// The per-slot card-OS cache of the Fat family (kept by the device layer as DRV_PARAM_COS_CACHE) and the
// ability record taken from the card's global information.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

struct BlkCosAbilityTag {
  u32 version;        // always 1
  u8 capability[4];   // global information 1, data bytes 5-8; bit 7 of [3] also set by flag bit 7
  u32 b3Word1;        // global information 2, data words 0 and 1
  u32 b3Word2;        // sizes the shared block of an unformatted card
  u32 cardClass;      // data byte 10 of global information 1 when present, else 5
  u32 sm2OrderC1C3C2; // flag bit 0
  u32 flagBit6;
};
static_assert(sizeof(BlkCosAbilityTag) == 28);

constexpr u32 kCosCacheGlobalInfo = 1u << 0;
constexpr u32 kCosCacheIdentity = 1u << 1;
constexpr u32 kCosCacheMediaId = 1u << 2;

struct BlkCosCacheTag {
  u32 flags;
  u16 maxAnswer;   // the read chunk
  u16 maxCommand;  // the write chunk
  u8 further;
  BlkCosAbilityTag ability;
  u8 serial[32];
  u8 serialLen;
  u8 mediaId[32];
  u8 mediaIdLen;
  u16 version;     // 0 = not yet read
  u16 vid;
  u16 pid;
  u16 softwareSetting;  // bit 15: known
};
static_assert(sizeof(BlkCosCacheTag) == 116);

namespace qe::fat {

// The slot's cache, or the device layer's error when there is none.
u32 CosCache(u32 slot, BlkCosCacheTag **cache);

}  // namespace qe::fat
