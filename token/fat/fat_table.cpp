/*
 * Stores files on the card as chains of equal-sized blocks and works through a copy of the table
 * and blocks held in ctx->block. A bitmap bit tells whether a block is in use, a 16-bit chain word
 * leads to the next block, and a loaded bit tells whether the cached bytes may stand in for a card
 * read. fatFileFind and fatFileCreate record the current file; fatFileRead and fatFileWrite take
 * no file id and act on that record, so a find or create has to come first. Card commands act on
 * the selected card file, so fatAssureCurrentCosFile precedes the transfers. A write goes to the
 * card first and into the cached copy after it succeeds.
 */
#include "token/fat/fat_table.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_result.h"

using namespace qe::fat;

namespace {

// Serves both as the end mark and as the mask that strips kChainFirst from a chain word.
constexpr u16 kChainEnd = 0x3FFF;
// Marks the word of a file's first block; a file of a single block therefore has the word 0xBFFF.
constexpr u16 kChainFirst = 0x8000;
constexpr u32 kZeroFillRoom = 1024;

u32 Get32(const BlkFatInfoTag *c, u32 off) {
  u32 v;
  std::memcpy(&v, c->block + off, 4);
  return v;
}
void Set32(BlkFatInfoTag *c, u32 off, u32 v) { std::memcpy(c->block + off, &v, 4); }
// Table words are put together byte by byte, low byte first, so their card format does not depend
// on the host's byte order.
u16 Get16(const u8 *p) { return static_cast<u16>(p[0] | p[1] << 8); }
void Put16(u8 *p, u32 v) { p[0] = static_cast<u8>(v), p[1] = static_cast<u8>(v >> 8); }
void Put32(u8 *p, u32 v) { Put16(p, v & 0xFFFF), Put16(p + 2, v >> 16); }

// Bits count from the low end of each byte: b = 10 is bit 2 of byte 1.
bool Bit(const u8 *map, u32 b) { return (map[b / 8] >> (b % 8)) & 1u; }
void SetBit(u8 *map, u32 b, bool on) {
  if (on)
    map[b / 8] |= static_cast<u8>(1u << (b % 8));
  else
    map[b / 8] &= static_cast<u8>(~(1u << (b % 8)));
}

// A half-open range of block numbers, end excluded, and the card file that holds those blocks.
struct Region {
  u32 first, end;
  u16 fid;
};

// Block numbers run on across both regions, so region 2 starts at l.b1. Any type other than 1
// means region 2.
Region RegionOf(const BlkFatInfoTag *c, u32 type) {
  const BlkFatLayoutTag &l = c->layout;
  return type == 1 ? Region{0, l.b1, kFatTableFile} : Region{l.b1, l.b1 + l.b2, kFatRegion2File};
}

u32 CardOffset(const BlkFatInfoTag *c, u32 b) {
  const BlkFatLayoutTag &l = c->layout;
  // Region 1 shares its card file with the table: bitmaps at 481 and 481 + n, the chain at 481 +
  // 2n, then the blocks after l.t more bytes. Region 2 has a file of its own that starts with its
  // first block: with b1 = 100 and e = 128, block 102 lies at offset 256.
  return b < l.b1 ? 481 + 2 * l.n + l.t + b * l.e : (b - l.b1) * l.e;
}

u8 *Loaded(BlkFatInfoTag *c) { return c->block + qe::fat::shm::kLoadedBlocks; }
// Blocks of both regions lie here in number order without gaps, so a run of consecutive blocks can
// be copied as one piece.
u8 *Cache(BlkFatInfoTag *c, u32 b) { return c->block + c->layout.region1 + b * c->layout.e; }
u8 *Bitmap(BlkFatInfoTag *c) { return c->block + c->layout.bitmap1; }
u8 *Chain(BlkFatInfoTag *c) { return c->block + c->layout.chain; }
u16 ChainAt(BlkFatInfoTag *c, u32 b) { return Get16(Chain(c) + 2 * b); }

bool Ready(const BlkFatInfoTag *c) { return c != nullptr && c->block != nullptr && c->hasTable; }

// Region 2 holds the private files: without the user's rights its entries and content are neither taken from
// the cache nor asked of the card.
bool Closed(const BlkFatInfoTag *c, u32 type) { return type != 1 && c->userRights == 0; }

// Both tests are needed: a freed block can keep an old chain word, and a used block without the
// flag is only a later part of some file.
bool StartsFile(BlkFatInfoTag *c, u32 b) { return Bit(Bitmap(c), b) && (ChainAt(c, b) & kChainFirst) != 0; }

u32 LoadBlock(BlkFatInfoTag *c, u32 b) {
  if (Bit(Loaded(c), b)) return 0;
  const Region r = RegionOf(c, b < c->layout.b1 ? 1 : 2);
  if (u32 rc = fatAssureCurrentCosFile(c, r.fid); rc != 0) return rc;
  if (u32 rc = CosReadFile(c->slot, CardOffset(c, b), c->layout.e, Cache(c, b)); rc != 0) return rc;
  // Set only after the read succeeded, so a failed read is tried again on the next call.
  SetBit(Loaded(c), b, true);
  return 0;
}

// Calls visit(b, entry) for each file of the region; stops on the first error or when visit answers true.
template <typename Visit>
u32 Walk(BlkFatInfoTag *c, u32 type, Visit visit) {
  const Region r = RegionOf(c, type);
  for (u32 b = r.first; b < r.end; ++b) {
    if (!StartsFile(c, b)) continue;
    if (u32 rc = LoadBlock(c, b); rc != 0) return rc;
    if (visit(b, Cache(c, b))) return 0;
  }
  return 0;
}

u32 FindBlock(BlkFatInfoTag *c, u16 fid, u32 type, const char *name, u32 *found) {
  // The limit is one above the maximum, so a name that is too long shows up as such without being
  // scanned to its end.
  const u32 nameLen = name != nullptr ? static_cast<u32>(strnlen(name, kFatMaxName + 1)) : 0;
  if (nameLen > kFatMaxName) return QE_ERR_INVALID_PARAM;
  // The fixed part of an entry is read from a single cached block, so a block has to be able to
  // hold it.
  if (c->layout.e < kFatEntrySize) return FAT_ERR_BAD_HEADER;
  if (Closed(c, type)) return qe::fat::kErrNoUserRights;
  *found = ~0u;
  // A given name decides alone and fid is then ignored. No match is not an error here: the result
  // is 0 with *found still ~0u, which callers must test.
  return Walk(c, type, [&](u32 b, const u8 *entry) {
    // The stored length is compared first and checked against the block size, so the comparison
    // stays inside this block's cache.
    bool match = name != nullptr ? entry[15] == nameLen && kFatEntrySize + nameLen <= c->layout.e &&
                                       std::memcmp(entry + kFatEntrySize, name, nameLen) == 0
                                 : Get16(entry + 8) == fid;
    if (match) *found = b;
    return match;
  });
}

// The blocks of a chain from its first block, bounded by the region: a chain that leaves it, loops or ends
// without the end mark is broken.
u32 ChainBlocks(BlkFatInfoTag *c, u32 type, u32 first, std::vector<u32> &blocks) {
  const Region r = RegionOf(c, type);
  u32 b = first;
  // The step limit ends a chain that loops inside the region; the range test alone would never
  // stop it.
  for (u32 steps = 0; steps <= c->layout.b1 + c->layout.b2; ++steps) {
    if (b < r.first || b >= r.end) return FAT_ERR_CHAIN;
    // Blocks seen before a break stay in the vector; RefuseSharedBlocks relies on that.
    blocks.push_back(b);
    const u32 next = ChainAt(c, b) & kChainEnd;
    if (next == kChainEnd) return 0;
    b = next;
  }
  return FAT_ERR_CHAIN;
}

// A damaged table can lead two entries' chains through the same block. Freeing such a chain would hand
// another file's blocks to the next allocation, so the deletion is refused as a broken chain.
u32 RefuseSharedBlocks(BlkFatInfoTag *c, u32 type, u32 first, const std::vector<u32> &blocks) {
  const Region r = RegionOf(c, type);
  // Indexed from the region's first block. ChainBlocks adds a block only after its range test, so
  // the indexes below stay within the vector.
  std::vector<bool> mine(r.end - r.first);
  for (u32 b : blocks) mine[b - r.first] = true;
  for (u32 b = r.first; b < r.end; ++b) {
    if (b == first || !StartsFile(c, b)) continue;
    std::vector<u32> other;
    ChainBlocks(c, type, b, other);  // a broken foreign chain still counts up to where it breaks
    for (u32 o : other)
      if (mine[o - r.first]) return FAT_ERR_CHAIN;
  }
  return 0;
}

// A chain entry that goes on to the next block in number order.
bool Consecutive(BlkFatInfoTag *c, u32 b) { return (ChainAt(c, b) & kChainEnd) == b + 1; }

struct Current {
  u32 first, type, size, nameLen;
};

// Decodes and checks the recorded file anew on each call, since it may have been deleted or the
// user's rights taken since it was recorded.
u32 CurrentFile(BlkFatInfoTag *c, Current *cur) {
  const u32 value = Get32(c, qe::fat::shm::kCurrentFile);
  if (value == 0) return FAT_ERR_NO_CURRENT;
  // The record holds the block number plus one, so that 0 can mean no current file while block 0
  // stays usable.
  const u32 b = value - 1;
  if (b >= c->layout.b1 + c->layout.b2 || !StartsFile(c, b)) return FAT_ERR_NO_CURRENT;
  if (Closed(c, b < c->layout.b1 ? 1 : 2)) return qe::fat::kErrNoUserRights;
  if (u32 rc = LoadBlock(c, b); rc != 0) return rc;
  const u8 *entry = Cache(c, b);
  u32 type;
  std::memcpy(&type, entry, 4);
  cur->first = b;
  cur->type = type == 1 ? 1 : 2;
  std::memcpy(&cur->size, entry + 4, 4);
  cur->nameLen = entry[15];
  // The type stored in the entry picks the region for the chain walk, so it has to agree with
  // where the entry lies.
  if ((cur->type == 1) != (b < c->layout.b1)) return FAT_ERR_CHAIN;
  return 0;
}

// Moves along the chain to the block holding content position p (p < E on return).
u32 Seek(BlkFatInfoTag *c, const Current &cur, u32 &b, u32 &p) {
  const Region r = RegionOf(c, cur.type);
  b = cur.first;
  // With e = 128 and p = 300 this takes two steps and leaves p = 44 in the file's third block.
  for (u32 steps = 0; p >= c->layout.e; ++steps) {
    const u32 next = ChainAt(c, b) & kChainEnd;
    if (next < r.first || next >= r.end || steps > c->layout.b1 + c->layout.b2) return FAT_ERR_CHAIN;
    b = next;
    p -= c->layout.e;
  }
  return 0;
}

// The next block after a run ending at last.
u32 NextRun(BlkFatInfoTag *c, const Current &cur, u32 last, u32 &b) {
  const Region r = RegionOf(c, cur.type);
  const u32 next = ChainAt(c, last) & kChainEnd;
  // Callers come here only while bytes remain to be moved, so a chain that leaves the region at
  // this point is too short for the size in the entry.
  if (next < r.first || next >= r.end) return FAT_ERR_CHAIN;
  b = next;
  return 0;
}

// Length of the run of consecutive blocks from b that covers at most `need` blocks and, with sameLoaded,
// keeps the first block's loaded state.
u32 RunLength(BlkFatInfoTag *c, const Current &cur, u32 b, u32 need, bool sameLoaded) {
  const Region r = RegionOf(c, cur.type);
  const bool loaded = Bit(Loaded(c), b);
  u32 n = 1;
  // For the chain 5, 6, 7, 12 and a need of 4 the run from 5 is 3 blocks long; the jump to 12
  // starts a new run. The result is at least 1.
  while (n < need && Consecutive(c, b + n - 1) && b + n < r.end &&
         (!sameLoaded || Bit(Loaded(c), b + n) == loaded))
    ++n;
  return n;
}

u32 CheckRange(const Current &cur, u32 offset, u32 length) {
  // Subtracting after the first test avoids both underflow and an overflowing offset + length.
  // With size 100 and offset 90, a length of 20 is refused because only 10 bytes are left. An
  // offset equal to the size is refused even for length 0.
  if (offset >= cur.size || length > cur.size - offset) return FAT_ERR_OUTSIDE;
  return 0;
}

}  // namespace

QE_API u32 fatAssureCurrentCosFile(BlkFatInfoTag *ctx, u16 fid) {
  if (ctx == nullptr || ctx->block == nullptr) return QE_ERR_INVALID_PARAM;
  u16 selected;
  std::memcpy(&selected, ctx->block + qe::fat::shm::kSelectedFid, 2);
  if (selected == fid) return 0;
  u32 rc = CosSelectFile(ctx->slot, fid);
  // After a failed selection 0 is recorded, so the next call selects again instead of trusting the
  // old record.
  const u16 now = rc == 0 ? fid : 0;
  std::memcpy(ctx->block + qe::fat::shm::kSelectedFid, &now, 2);
  return rc;
}

// Makes the found file the current one for later reads and writes; a failed search leaves the
// earlier record in place. The returned entry points into the cache and is not a copy.
QE_API u32 fatFileFind(BlkFatInfoTag *ctx, u16 fid, u32 type, const char *name, u8 **entry) {
  if (!Ready(ctx)) return FAT_ERR_NO_TABLE;
  u32 b = 0;
  if (u32 rc = FindBlock(ctx, fid, type, name, &b); rc != 0) return rc;
  if (b == ~0u) return FAT_ERR_NOT_FOUND;
  Set32(ctx, qe::fat::shm::kCurrentFile, b + 1);
  if (entry != nullptr) *entry = Cache(ctx, b);
  return 0;
}

QE_API u32 fatFileSelect(BlkFatInfoTag *ctx, u16 fid, const char *name, u32 where, u8 **entry) {
  u32 rc = FAT_ERR_NOT_FOUND;
  // where is a bit mask of regions: 1, 2, or 3 for both, with region 1 searched first. Only the
  // not-found answer moves on to the next region; any other error ends the search.
  for (u32 type : {1u, 2u}) {
    // The token's internal files live in region 1; a private region without the user's rights keeps the
    // answer not found.
    if ((where & type) == 0 || (Ready(ctx) && Closed(ctx, type))) continue;
    rc = fatFileFind(ctx, fid, type, name, entry);
    if (rc != FAT_ERR_NOT_FOUND) return rc;
  }
  return rc;
}

QE_API u32 fatFileGetAll(BlkFatInfoTag *ctx, u32 type, BlkFatEnumTag *records, u32 *count) {
  if (count == nullptr) return QE_ERR_INVALID_PARAM;
  if (!Ready(ctx)) return FAT_ERR_NO_TABLE;
  // Private files are not listed without the user's rights.
  if (Closed(ctx, type)) return *count = 0, 0u;
  // Without a records array the call only counts the files. With one, *count is the room on entry,
  // and files beyond it are left out without an error.
  const u32 room = records != nullptr ? *count : 0;
  u32 found = 0;
  u32 rc = Walk(ctx, type, [&](u32 b, const u8 *entry) {
    if (found < room) {
      BlkFatEnumTag r;
      r.firstBlock = b;
      r.fid = Get16(entry + 8);
      r.nameLen = entry[15];
      // Points into the cached block, so the name is good only as long as that block's cache is
      // unchanged.
      r.name = entry + kFatEntrySize;
      std::memcpy(&records[found], &r, sizeof r);
    }
    ++found;
    // Never ends the walk early, so files beyond the room are still counted.
    return false;
  });
  if (rc != 0) return rc;
  *count = records != nullptr ? std::min(found, room) : found;
  return 0;
}

namespace {

u16 EnumFid(const BlkFatEnumTag &record) {
  u16 id;
  std::memcpy(&id, reinterpret_cast<const u8 *>(&record) + 4, 2);
  return id;
}

// Kind 1: key and certificate files (0x2000-0x25FF); any other kind: the files of the token operations.
bool KindKeeps(u32 kind, u16 id) {
  // Some ids belong to no kind: 0x2600 is above the first range and is excluded from the second,
  // as are 0x5000 to 0x7FFF and 0xF000 upwards.
  return kind == 1 ? id >= 0x2000 && id <= 0x25FF
                   : (id < 0x5000 && !(id >= 0x2000 && id <= 0x2FFF)) || (id >= 0x8000 && id <= 0xEFFF);
}

// The whole records of the files the kind keeps, at most 512.
u32 FilteredRecords(BlkFatInfoTag *ctx, u32 type, u32 kind, std::vector<BlkFatEnumTag> &kept) {
  std::vector<BlkFatEnumTag> all(512);
  u32 n = 512;
  // n goes in as the room of 512 and comes back as the number of records filled.
  if (u32 rc = fatFileGetAll(ctx, type, all.data(), &n); rc != 0) return rc;
  kept.clear();
  for (u32 i = 0; i < n; ++i)
    if (KindKeeps(kind, EnumFid(all[i]))) kept.push_back(all[i]);
  return 0;
}

}  // namespace

// *count is output only and its incoming value is not looked at, so ids needs room for 512
// entries.
QE_API u32 fatFileEnum(BlkFatInfoTag *ctx, u32 type, u32 kind, u16 *ids, u32 *count) {
  if (ids == nullptr || count == nullptr) return QE_ERR_INVALID_PARAM;
  std::vector<BlkFatEnumTag> kept;
  if (u32 rc = FilteredRecords(ctx, type, kind, kept); rc != 0) return rc;
  for (size_t i = 0; i < kept.size(); ++i) ids[i] = EnumFid(kept[i]);
  *count = static_cast<u32>(kept.size());
  return 0;
}

QE_API u32 fatFileEnumInfo(BlkFatInfoTag *ctx, u32 type, u32 kind, BlkFatEnumTag *records, u32 *count) {
  if (records == nullptr || count == nullptr) return QE_ERR_INVALID_PARAM;
  std::vector<BlkFatEnumTag> kept;
  if (u32 rc = FilteredRecords(ctx, type, kind, kept); rc != 0) return rc;
  // An empty vector may give a null pointer, which memcpy must not receive even for zero bytes.
  if (!kept.empty()) std::memcpy(records, kept.data(), kept.size() * sizeof(BlkFatEnumTag));
  *count = static_cast<u32>(kept.size());
  return 0;
}

// Answers the lowest unused id of a 256-wide range, 0xAA00 to 0xAAFF for type 1 and 0xAC00 to
// 0xACFF otherwise. If 0xAA00 and 0xAA02 are taken, the answer is 0xAA01. Nothing is reserved: the
// id stays free until a file is created with it.
QE_API u32 fatGetUserFileFreeId(BlkFatInfoTag *ctx, u32 type, u16 *fid) {
  if (fid == nullptr) return QE_ERR_INVALID_PARAM;
  std::vector<BlkFatEnumTag> all(512);
  u32 n = 512;
  if (u32 rc = fatFileGetAll(ctx, type, all.data(), &n); rc != 0) return rc;
  const u16 base = type == 1 ? 0xAA00 : 0xAC00;
  std::vector<bool> used(256);
  for (u32 i = 0; i < n; ++i) {
    u16 id;
    std::memcpy(&id, reinterpret_cast<const u8 *>(&all[i]) + 4, 2);
    if (id >= base && id <= base + 0xFF) used[id - base] = true;
  }
  for (u32 i = 0; i < 256; ++i)
    if (!used[i]) return *fid = static_cast<u16>(base + i), 0u;
  return FAT_ERR_NO_FREE_ID;
}

// Equal bytes between the first and last difference count as part of the span. For 11 22 33 44 55
// against 11 22 99 44 66 the offset is 2 and the length 3.
QE_API u32 GetChangeOffset(const u8 *next, const u8 *previous, u32 *length) {
  if (next == nullptr || previous == nullptr || length == nullptr) return 0;
  const u32 n = *length;
  u32 first = 0;
  while (first < n && next[first] == previous[first]) ++first;
  if (first == n) return *length = 0, n;
  // The scan back needs no lower bound because the byte at first is known to differ.
  u32 last = n - 1;
  while (next[last] == previous[last]) --last;
  *length = last - first + 1;
  return first;
}

QE_API u32 updateBitmap(BlkFatInfoTag *ctx, const u8 *bitmap) {
  if (bitmap == nullptr) return QE_ERR_INVALID_PARAM;
  if (!Ready(ctx)) return FAT_ERR_NO_TABLE;
  const u32 n = ctx->layout.n;
  u32 span = n;
  // Compares with the cached bitmap so that only the changed span is sent to the card, at the same
  // offset in each of the two copies.
  const u32 start = GetChangeOffset(bitmap, Bitmap(ctx), &span);
  if (span == 0) return 0;
  if (u32 rc = fatAssureCurrentCosFile(ctx, kFatTableFile); rc != 0) return rc;
  if (u32 rc = CosWriteFile(ctx->slot, bitmap + start, 481 + start, span); rc != 0) return rc;
  // The cached copy follows only after the card took the bytes, since the next call measures its
  // changes against it.
  std::memcpy(Bitmap(ctx), bitmap, n);
  if (u32 rc = CosWriteFile(ctx->slot, bitmap + start, 481 + n + start, span); rc != 0) return rc;
  std::memcpy(ctx->block + ctx->layout.bitmap2, bitmap, n);
  return 0;
}

// The order of writes matters: directory entry, chain, then bitmap. StartsFile needs the bitmap
// bit, so until the last step the blocks still count as free and a half-made file is not listed.
QE_API u32 fatFileCreate(BlkFatInfoTag *ctx, u16 fid, u32 size, u32 type, const char *name) {
  if (!Ready(ctx)) return FAT_ERR_NO_TABLE;
  const u32 nameLen = name != nullptr ? static_cast<u32>(strnlen(name, kFatMaxName + 1)) : 0;
  const u32 e = ctx->layout.e;
  if (nameLen > kFatMaxName || kFatEntrySize + nameLen > e) return QE_ERR_INVALID_PARAM;
  u32 existing = 0;
  if (u32 rc = FindBlock(ctx, fid, type, nullptr, &existing); rc != 0) return rc;
  if (existing != ~0u) return FAT_ERR_EXISTS;
  const Region r = RegionOf(ctx, type);
  // Entry, name and content share the blocks, rounded up; 64-bit arithmetic keeps a huge size from
  // wrapping. With 20 bytes of entry and name, size 300 and e = 128, the result is 447 / 128 = 3
  // blocks.
  const u64 needed = (u64{kFatEntrySize} + nameLen + size + e - 1) / e;
  std::vector<u8> bitmap(Bitmap(ctx), Bitmap(ctx) + ctx->layout.n);
  std::vector<u32> taken;
  // Takes the lowest free blocks, which need not be neighbours. Only a copy of the bitmap is
  // changed, so an early return leaves the table as it was.
  for (u32 b = r.first; b < r.end && taken.size() < needed; ++b)
    if (!Bit(bitmap.data(), b)) taken.push_back(b);
  if (taken.size() < needed) return FAT_ERR_FULL;
  const u32 first = taken.front(), last = taken.back();
  // Spans every word from the first to the last taken block. Words of other files in between are
  // copied too and go back unchanged, which lets one command write the whole stretch.
  std::vector<u8> chain(Chain(ctx) + 2 * first, Chain(ctx) + 2 * (last + 1));
  for (size_t i = 0; i < taken.size(); ++i) {
    SetBit(bitmap.data(), taken[i], true);
    const u32 value = i + 1 < taken.size() ? taken[i + 1] : kChainEnd;  // the end is set, not ored
    // For taken blocks 4, 7 and 9 the words are 0x8007, 0x0009 and 0x3FFF, placed at word
    // positions 0, 3 and 5 of the copy.
    Put16(chain.data() + 2 * (taken[i] - first), value | (i == 0 ? kChainFirst : 0));
  }
  u8 entry[256] = {};
  // FindBlock, CurrentFile and fatFileGetAll read these same positions, so a change of layout has
  // to be made in all of them.
  Put32(entry, type);
  Put32(entry + 4, size);
  Put16(entry + 8, fid);
  Put32(entry + 10, first);
  entry[14] = 0x5A;
  entry[15] = static_cast<u8>(nameLen);
  if (nameLen != 0) std::memcpy(entry + kFatEntrySize, name, nameLen);
  // The cache may still hold bytes from an earlier use of these blocks; clearing the marks forces
  // the next read to fetch them from the card.
  for (u32 b : taken) SetBit(Loaded(ctx), b, false);
  if (u32 rc = fatAssureCurrentCosFile(ctx, r.fid); rc != 0) return rc;
  if (u32 rc = CosWriteFile(ctx->slot, entry, CardOffset(ctx, first), e); rc != 0) return rc;
  std::memcpy(Cache(ctx, first), entry, e);
  SetBit(Loaded(ctx), first, true);
  if (u32 rc = fatAssureCurrentCosFile(ctx, kFatTableFile); rc != 0) return rc;
  const u32 chainBytes = static_cast<u32>(chain.size());
  if (u32 rc = CosWriteFile(ctx->slot, chain.data(), 481 + 2 * ctx->layout.n + 2 * first, chainBytes); rc != 0)
    return rc;
  std::memcpy(Chain(ctx) + 2 * first, chain.data(), chainBytes);
  if (u32 rc = updateBitmap(ctx, bitmap.data()); rc != 0) return rc;
  Set32(ctx, qe::fat::shm::kCurrentFile, first + 1);
  return 0;
}

QE_API u32 fatFileDelete(BlkFatInfoTag *ctx, u16 fid, u32 type) {
  if (!Ready(ctx)) return FAT_ERR_NO_TABLE;
  u32 first = 0;
  if (u32 rc = FindBlock(ctx, fid, type, nullptr, &first); rc != 0) return rc;
  if (first == ~0u) return FAT_ERR_NOT_FOUND;
  Set32(ctx, qe::fat::shm::kCurrentFile, first + 1);
  std::vector<u32> blocks;
  // The whole chain is checked before the first write, so a broken one is refused with the card
  // unchanged.
  if (u32 rc = ChainBlocks(ctx, type, first, blocks); rc != 0) return rc;
  if (u32 rc = RefuseSharedBlocks(ctx, type, first, blocks); rc != 0) return rc;
  std::vector<u8> bitmap(Bitmap(ctx), Bitmap(ctx) + ctx->layout.n);
  for (u32 b : blocks) SetBit(bitmap.data(), b, false);
  // Unlink first, then wipe: an interruption leaves free blocks with old bytes, never a file whose blocks
  // are half zero.
  if (u32 rc = fatAssureCurrentCosFile(ctx, kFatTableFile); rc != 0) return rc;
  u8 zero2[2] = {0, 0};
  // Clearing the first word removes kChainFirst, so the file stops being found even before its
  // blocks are freed. The later words may stay: fatFileCreate writes new ones when it takes the
  // blocks again.
  if (u32 rc = CosWriteFile(ctx->slot, zero2, 481 + 2 * ctx->layout.n + 2 * first, 2); rc != 0) return rc;
  Put16(Chain(ctx) + 2 * first, 0);
  if (u32 rc = updateBitmap(ctx, bitmap.data()); rc != 0) return rc;
  const u32 e = ctx->layout.e;
  // With e = 128 one command clears 8 blocks; a block larger than the limit still gets a command
  // of its own.
  const u32 perCommand = std::max<u32>(1, kZeroFillRoom / e);
  std::vector<u8> zeros(perCommand * e);
  if (u32 rc = fatAssureCurrentCosFile(ctx, RegionOf(ctx, type).fid); rc != 0) return rc;
  // Groups neighbouring blocks into one write: 5, 6, 7, 12 takes two commands.
  for (size_t i = 0; i < blocks.size();) {
    size_t n = 1;
    while (i + n < blocks.size() && blocks[i + n] == blocks[i + n - 1] + 1 && n < perCommand) ++n;
    if (u32 rc = CosWriteFile(ctx->slot, zeros.data(), CardOffset(ctx, blocks[i]), static_cast<u32>(n) * e); rc != 0)
      return rc;
    for (size_t k = 0; k < n; ++k) {
      // The card now holds zeros here, so the cache can be set to match and marked loaded without
      // a read.
      std::memset(Cache(ctx, blocks[i + k]), 0, e);
      SetBit(Loaded(ctx), blocks[i + k], true);
    }
    i += n;
  }
  return 0;
}

namespace {

// The common start of a read or write of the current file: the range is checked, the first block b and the
// position p inside it are found, and the card file of the file's region is selected. *empty: nothing to do.
u32 StartTransfer(BlkFatInfoTag *ctx, u32 offset, u32 length, const void *buffer, Current *cur, u32 *b, u32 *p,
                  bool *empty) {
  *empty = false;
  if (!Ready(ctx)) return FAT_ERR_NO_TABLE;
  if (u32 rc = CurrentFile(ctx, cur); rc != 0) return rc;
  if (u32 rc = CheckRange(*cur, offset, length); rc != 0) return rc;
  // An empty transfer still needs a current file and an offset inside it, but its buffer may be
  // null.
  if (length == 0) {
    *empty = true;
    return 0;
  }
  if (buffer == nullptr) return QE_ERR_INVALID_PARAM;
  *p = offset + cur->nameLen + kFatEntrySize;
  *b = 0;
  // *p counts from the start of the entry, since the content follows the entry and name in the
  // same block. With 20 bytes of those, e = 128 and offset 250, it is 270, which becomes position
  // 14 of the third block.
  if (u32 rc = Seek(ctx, *cur, *b, *p); rc != 0) return rc;
  // One selection is enough for the whole transfer because a chain stays within its region.
  return fatAssureCurrentCosFile(ctx, RegionOf(ctx, cur->type).fid);
}

}  // namespace

QE_API u32 fatFileRead(BlkFatInfoTag *ctx, u32 offset, u32 length, u8 *buffer) {
  Current cur;
  u32 b = 0, p = 0;
  bool empty = false;
  if (u32 rc = StartTransfer(ctx, offset, length, buffer, &cur, &b, &p, &empty); rc != 0 || empty) return rc;
  const u32 e = ctx->layout.e;
  for (u32 done = 0, steps = 0;; ++steps) {
    // Stops a looping chain when the size in the entry is larger than the chain can supply.
    if (steps > ctx->layout.b1 + ctx->layout.b2) return FAT_ERR_CHAIN;
    // Blocks touched by the rest of the transfer, rounded up: p = 14 and 300 bytes left with e =
    // 128 give 441 / 128 = 3.
    const u32 need = (p + (length - done) + e - 1) / e;
    // The run keeps a single loaded state, so it is either fetched whole with one command or taken
    // whole from the cache.
    const u32 run = RunLength(ctx, cur, b, need, true);
    if (!Bit(Loaded(ctx), b)) {
      // Reads whole blocks even when fewer bytes are wanted, which is what allows all of them to
      // be marked loaded.
      if (u32 rc = CosReadFile(ctx->slot, CardOffset(ctx, b), run * e, Cache(ctx, b)); rc != 0) return rc;
      for (u32 k = 0; k < run; ++k) SetBit(Loaded(ctx), b + k, true);
    }
    const u32 take = std::min(length - done, run * e - p);
    std::memcpy(buffer + done, Cache(ctx, b) + p, take);
    done += take;
    if (done == length) return 0;
    if (u32 rc = NextRun(ctx, cur, b + run - 1, b); rc != 0) return rc;
    // Only the first run can start in the middle of a block; later ones begin at their block's
    // first byte.
    p = 0;
  }
}

QE_API u32 fatFileWrite(BlkFatInfoTag *ctx, u32 offset, u32 length, const u8 *buffer) {
  Current cur;
  u32 b = 0, p = 0;
  bool empty = false;
  if (u32 rc = StartTransfer(ctx, offset, length, buffer, &cur, &b, &p, &empty); rc != 0 || empty) return rc;
  const u32 e = ctx->layout.e;
  for (u32 done = 0, steps = 0;; ++steps) {
    if (steps > ctx->layout.b1 + ctx->layout.b2) return FAT_ERR_CHAIN;
    const u32 need = (p + (length - done) + e - 1) / e;
    // The loaded state does not matter here, because a write sends only the caller's bytes and
    // never needs the old content.
    const u32 run = RunLength(ctx, cur, b, need, false);
    const u32 take = std::min(length - done, run * e - p);
    if (u32 rc = CosWriteFile(ctx->slot, buffer + done, CardOffset(ctx, b) + p, take); rc != 0) return rc;
    // The cache now holds the written bytes; a partly covered block keeps its loaded state (its other bytes
    // are valid only when it was loaded), a fully covered one becomes loaded.
    std::memcpy(Cache(ctx, b) + p, buffer + done, take);
    for (u32 k = 0; k < run; ++k) {
      // With e = 128, p = 14 and take = 300, block 0 covers 14 to 128, block 1 covers 0 to 128 and
      // block 2 covers 0 to 58, so only block 1 becomes loaded.
      const u32 from = k == 0 ? p : 0, to = std::min(e, p + take - k * e);
      if (from == 0 && to == e) SetBit(Loaded(ctx), b + k, true);
    }
    done += take;
    if (done == length) return 0;
    if (u32 rc = NextRun(ctx, cur, b + run - 1, b); rc != 0) return rc;
    p = 0;
  }
}

// Counts from the cached bitmap alone, with no card access and no need for the user's rights. The
// result is whole free blocks in bytes, from which a new file's entry and name also take their
// share: 10 free blocks of 128 give 1280.
QE_API u32 fatGetFreeSpaceInfo(BlkFatInfoTag *ctx, u32 *free1, u32 *free2) {
  if (!Ready(ctx)) return FAT_ERR_NO_TABLE;
  u32 counts[2] = {0, 0};
  for (u32 type : {1u, 2u}) {
    const Region r = RegionOf(ctx, type);
    for (u32 b = r.first; b < r.end; ++b)
      if (!Bit(Bitmap(ctx), b)) ++counts[type - 1];
  }
  if (free1 != nullptr) *free1 = counts[0] * ctx->layout.e;
  if (free2 != nullptr) *free2 = counts[1] * ctx->layout.e;
  return 0;
}

// Changes only the cache and the loaded marks, never the card, so the blocks can be read again
// once the rights return. Region 1 is left as it is.
void qe::fat::DropPrivateBlocks(BlkFatInfoTag *ctx) {
  if (!Ready(ctx)) return;
  const Region r = RegionOf(ctx, 2);
  for (u32 b = r.first; b < r.end; ++b) {
    if (!Bit(Loaded(ctx), b)) continue;
    SetBit(Loaded(ctx), b, false);
    QeMemSafeClear(Cache(ctx, b), ctx->layout.e);
  }
}
