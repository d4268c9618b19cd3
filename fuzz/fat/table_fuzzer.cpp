// The allocation table over card files taken from the input: listing, reading, creating, writing and
// deleting must end with a result code on any table a card may hold (loops, chains out of range, stray
// bits), never hang or touch memory outside the shared block.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "token/driver/drv_api.h"
#include "token/fat/cos_send.h"
#include "token/fat/fat_table.h"

namespace {

constexpr u32 kSlot = 1;
// The emulated card's files by file id. They are rebuilt for each input, and writes and deletes
// made through Card change them in place.
std::map<u16, std::vector<u8>> g_files;
u16 g_selected = 0;

// Stands in for the card with three commands: select (A4), read (B0) and update (D6). A select
// stores the id even when no such file exists, so later reads and updates get 6986 until an
// existing file is selected.
u32 Card(u32, u32, const u8 *apdu, u32 len, u8 *answer, u32 capacity, u32 *answerLen) {
  *answerLen = 0;
  if (len >= 7 && apdu[0] == 0x00 && apdu[1] == 0xA4) {
    g_selected = static_cast<u16>(apdu[5] << 8 | apdu[6]);
    return g_files.count(g_selected) ? 0u : 0xE0616A82u;
  }
  if (len < 7 || !g_files.count(g_selected)) return 0xE0616986u;
  std::vector<u8> &file = g_files[g_selected];
  // Offset and length are big-endian, the length taken from the two bytes after a fifth byte that
  // is not checked. 00 B0 01 00 00 00 10 reads 16 bytes at offset 256. Both are at most 65,535, so
  // their sum cannot wrap.
  const u32 offset = apdu[2] << 8 | apdu[3], n = apdu[5] << 8 | apdu[6];
  if (offset + n > file.size()) return 0xE0616B00u;
  if (apdu[1] == 0xB0) {
    if (n > capacity) return 0xE0600005u;
    std::memcpy(answer, file.data() + offset, n);
    *answerLen = n;
    return 0;
  }
  // The exact length keeps the copy within the command the caller passed.
  if (apdu[1] == 0xD6 && len == 7 + n) {
    std::memcpy(file.data() + offset, apdu + 7, n);
    return 0;
  }
  return 0xE0616D00u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 225) return 0;
  BlkFatLayoutTag layout;
  // The layout comes from the input, so its total is capped at 4 MB before a block of that size is
  // allocated.
  if (qe::fat::LayoutFromHeader(data, &layout) != 0 || layout.total > (4u << 20)) return 0;
  g_files.clear();
  g_files[kFatTableFile].assign(0x10000, 0);
  g_files[kFatRegion2File].assign(0x10000, 0);
  g_files[kFatCertFile].assign(0x10000, 0);
  // Only the table file takes input bytes; what the input does not reach, and both other files,
  // stay zero.
  std::memcpy(g_files[kFatTableFile].data(), data, size < 0x10000 ? size : 0x10000);
  qe::fat::SetApduExchangeForTesting(Card);
  BlkCosCacheTag cache{};
  cache.flags = 1;
  cache.maxAnswer = cache.maxCommand = 1024;
  cache.version = 0x0205;
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, &cache, sizeof cache);

  std::vector<u8> block(layout.total, 0);
  // The context is filled by hand instead of by a connect. It borrows the vector's memory, so
  // block must outlive every call below.
  BlkFatInfoTag ctx{};
  ctx.slot = kSlot;
  ctx.block = block.data();
  ctx.blockSize = layout.total;
  ctx.hasTable = 1;
  ctx.layout = layout;
  std::memcpy(block.data() + qe::fat::shm::kHeaderCopy, data, 225);
  const std::vector<u8> &t = g_files[kFatTableFile];
  // The records follow the 225-byte header in the card file but have their own offset in the
  // block. Copying both makes the block agree with the card at the start.
  std::memcpy(block.data() + qe::fat::shm::kRecordArea, t.data() + 225, 256 + 2 * layout.n + layout.t);

  for (u32 type : {1u, 2u}) {
    BlkFatEnumTag records[64];
    u32 count = 64;
    // A type whose listing fails also skips the create test below.
    if (fatFileGetAll(&ctx, type, records, &count) != 0) continue;
    for (u32 i = 0; i < count; ++i) {
      u16 fid;
      std::memcpy(&fid, reinterpret_cast<const u8 *>(&records[i]) + 4, 2);
      u8 *entry = nullptr;
      // Records were listed before any delete, so a later one may no longer be found. The reads
      // and the write name no file, only the context, and therefore come after a successful find.
      if (fatFileFind(&ctx, fid, type, nullptr, &entry) != 0) continue;
      std::vector<u8> buffer(4096);
      fatFileRead(&ctx, 0, 4096, buffer.data());
      fatFileRead(&ctx, 1, 100, buffer.data());
      fatFileWrite(&ctx, 3, 200, buffer.data());
      fatFileDelete(&ctx, fid, type);
    }
    // Writes exactly the 300 bytes the file was created with, then deletes it so that the next
    // type can use the same id.
    if (fatFileCreate(&ctx, 0x1234, 300, type, "fuzz") == 0) {
      std::vector<u8> content(300, 0x5A);
      fatFileWrite(&ctx, 0, 300, content.data());
      fatFileDelete(&ctx, 0x1234, type);
    }
  }
  u8 cert[256];
  fatReadCert(&ctx, 1, cert, sizeof cert);
  qe::fat::SetApduExchangeForTesting(nullptr);
  DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
  return 0;
}
