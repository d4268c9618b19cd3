// Container records of file 0xF002 as the object operations need them: loaded once into the shared block's
// container cache, checked by index, and written back by their changed span only.
#pragma once

#include "token/fat/fat_context.h"

namespace qe::fat {

constexpr u32 kCntRecordSize = 112, kCntMaxRecords = 8;
// Offsets in a record: key information of key spec 2 and 1, object lengths of key spec 1 and 2.
constexpr u32 kCntInfoSpec2 = 64, kCntAttrSpec1 = 76, kCntAttrSpec2 = 88, kCntInfoSpec1 = 100;
constexpr u32 FAT_ERR_NO_CONTAINER = 0xE0603105;

// The record count n (at most 8) with the records cached in the shared block.
u32 LoadContainerRecords(BlkFatInfoTag *ctx, u32 *count);
// Container index 1..n of a record in use, its record copied to record; else 0xE0603105.
u32 CheckContainer(BlkFatInfoTag *ctx, u32 cnt, u8 record[kCntRecordSize]);
// Writes the changed span of record index (0-based) to the card, then to the cache.
u32 WriteContainerRecord(BlkFatInfoTag *ctx, u32 index, const u8 record[kCntRecordSize]);

}  // namespace qe::fat
