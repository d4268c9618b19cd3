/*
 * Turns a raw file-system header into a layout that has passed its bounds checks. Little-endian
 * fields are read at fixed offsets, then the areas are laid end to end, each starting where the
 * previous one stops. The caller's struct is written only on success.
 */
#include <cstring>

#include "token/fat/fat_context.h"
#include "token/fat/fat_result.h"

namespace qe::fat {

namespace {
u32 Le16(const u8 *p) { return p[0] | p[1] << 8; }
u32 Le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }
constexpr u32 kFileRoom = 0x10000;
}  // namespace

u32 LayoutFromHeader(const u8 *h, BlkFatLayoutTag *out) {
  BlkFatLayoutTag l{};
  l.s = h[0x39];
  l.n = h[0x3A];
  l.t = Le16(h + 0x3B);
  l.r1 = Le32(h + 0x3D);
  l.r2 = Le32(h + 0x41);
  l.e = Le16(h + 0x45);
  l.certSlots = h[0x99];
  l.units = h[0x9A];
  l.unitSize = Le16(h + 0x9B);
  // The zero test on e must come first, since the remainders divide by it.
  if (l.e == 0 || l.e > 256 || l.r1 % l.e != 0 || l.r2 % l.e != 0) return FAT_ERR_BAD_HEADER;
  if (l.r1 >= kFileRoom || l.r2 > kFileRoom) return FAT_ERR_BAD_HEADER;
  l.b1 = l.r1 / l.e;
  l.b2 = l.r2 / l.e;
  const u32 blocks = l.b1 + l.b2;
  if (blocks == 0 || blocks > shm::kMaxBlocks) return FAT_ERR_BAD_HEADER;
  // A block takes one bitmap bit and two chain bytes: 20 blocks need n >= 3 and t >= 40.
  if (l.n * 8 < blocks || l.t < 2 * blocks) return FAT_ERR_BAD_HEADER;
  if (481 + 2 * l.n + l.t + l.r1 > kFileRoom) return FAT_ERR_BAD_HEADER;
  if (l.certSlots > 8 || l.units > 32 || l.units * l.unitSize > kFileRoom) return FAT_ERR_BAD_HEADER;
  l.bitmap1 = shm::kAreasStart;
  l.bitmap2 = l.bitmap1 + l.n;
  l.chain = l.bitmap2 + l.n;
  l.region1 = l.chain + l.t;
  l.region2 = l.region1 + l.r1;
  l.cert = l.region2 + l.r2;
  l.end = l.cert + l.units * l.unitSize;
  // Room for 16 key records is the minimum, even when s is 5.
  l.total = l.end + (l.s > 16 ? l.s : 16) * shm::kKeyRecordSize;
  *out = l;
  return 0;
}

}  // namespace qe::fat
