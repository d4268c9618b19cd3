/*
 * Serves container records out of the shared block, going to the card only while the
 * kCacheContainers flag is clear. CheckContainer and WriteContainerRecord both start with
 * LoadContainerRecords, so neither depends on an earlier load. CheckContainer counts from 1 and
 * WriteContainerRecord from 0: container 3 is index 2.
 */
#include "token/fat/fat_cnt_records.h"

#include <algorithm>
#include <cstring>

#include "token/fat/fat_table.h"
#include "token/fat/fat_token.h"

namespace qe::fat {

namespace {

constexpr u16 kContainerFile = 0xF002;
constexpr u32 kInfoContainers = 40;

u8 *Cached(BlkFatInfoTag *ctx, u32 index) { return ctx->block + shm::kContainerCache + index * kCntRecordSize; }

u32 Flags(const BlkFatInfoTag *ctx) {
  u32 v;
  std::memcpy(&v, ctx->block + shm::kCacheFlags, 4);
  return v;
}

}  // namespace

u32 LoadContainerRecords(BlkFatInfoTag *ctx, u32 *count) {
  u8 info[shm::kInfoFileCacheSize];
  if (u32 rc = ReadInfoFile(ctx, info); rc != 0) return rc;
  // The shared cache holds eight records; records past them are out of reach of every operation.
  const u32 n = std::min<u32>(info[kInfoContainers], kCntMaxRecords);
  *count = n;
  if ((Flags(ctx) & shm::kCacheContainers) != 0 || n == 0) return 0;
  // The read goes to a local buffer first, so a failed one leaves the shared cache and its flag as
  // they were.
  u8 records[kCntMaxRecords * kCntRecordSize];
  if (u32 rc = fatFileSelect(ctx, kContainerFile, nullptr, 1, nullptr); rc != 0) return rc;
  if (u32 rc = fatFileRead(ctx, 0, n * kCntRecordSize, records); rc != 0) return rc;
  std::memcpy(Cached(ctx, 0), records, n * kCntRecordSize);
  const u32 flags = Flags(ctx) | shm::kCacheContainers;
  std::memcpy(ctx->block + shm::kCacheFlags, &flags, 4);
  return 0;
}

u32 CheckContainer(BlkFatInfoTag *ctx, u32 cnt, u8 record[kCntRecordSize]) {
  u32 n = 0;
  if (u32 rc = LoadContainerRecords(ctx, &n); rc != 0) return rc;
  // The range test comes first because cnt - 1 would wrap for 0. A zero first byte means the
  // record is not in use.
  if (cnt == 0 || cnt > n || Cached(ctx, cnt - 1)[0] == 0) return FAT_ERR_NO_CONTAINER;
  if (record != nullptr) std::memcpy(record, Cached(ctx, cnt - 1), kCntRecordSize);
  return 0;
}

u32 WriteContainerRecord(BlkFatInfoTag *ctx, u32 index, const u8 record[kCntRecordSize]) {
  u32 n = 0;
  if (u32 rc = LoadContainerRecords(ctx, &n); rc != 0) return rc;
  if (index >= n) return FAT_ERR_NO_CONTAINER;
  u32 span = kCntRecordSize;
  // GetChangeOffset narrows span to the changed bytes, 0 for equal records. A change starting at
  // byte 76 of index 2 is written at 2 * 112 + 76 = 300.
  const u32 first = GetChangeOffset(record, Cached(ctx, index), &span);
  if (span == 0) return 0;
  if (u32 rc = fatFileSelect(ctx, kContainerFile, nullptr, 1, nullptr); rc != 0) return rc;
  if (u32 rc = fatFileWrite(ctx, index * kCntRecordSize + first, span, record + first); rc != 0) return rc;
  std::memcpy(Cached(ctx, index), record, kCntRecordSize);
  return 0;
}

}  // namespace qe::fat
