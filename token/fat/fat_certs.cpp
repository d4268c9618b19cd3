// Certificates kept in fixed units of card file 0x5555, cached in the shared block unit by unit.
#include <algorithm>
#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"

namespace {

constexpr u32 kStoreOffset = 0x99;

u32 Le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24; }

u32 LoadedUnits(const BlkFatInfoTag *c) { return Le32(c->block + qe::fat::shm::kLoadedCerts); }
void SetLoadedUnits(BlkFatInfoTag *c, u32 v) { std::memcpy(c->block + qe::fat::shm::kLoadedCerts, &v, 4); }

// The slot's unit bitmap and length from a store record, checked against the table's certificate area.
u32 SlotOf(const BlkFatInfoTag *c, const u8 *record, u32 slot, u32 length, u32 *units) {
  const BlkFatLayoutTag &l = c->layout;
  if (slot == 0 || slot > record[0] || slot > 8) return FAT_ERR_CERT;
  if (length > Le32(record + 8 * slot + 4)) return FAT_ERR_CERT;
  *units = Le32(record + 8 * slot);
  if (l.units < 32 && (*units >> l.units) != 0) return FAT_ERR_CERT;  // a unit outside the area
  return 0;
}

// Runs of set units: calls step(first unit, unit count, bytes) until length bytes are covered.
template <typename Step>
u32 Runs(const BlkFatInfoTag *c, u32 units, u32 length, bool sameLoaded, Step step) {
  const u32 unitSize = c->layout.unitSize, loaded = LoadedUnits(c);
  u32 done = 0, unit = 0;
  while (done < length) {
    while (unit < 32 && ((units >> unit) & 1u) == 0) ++unit;
    if (unit >= 32 || unitSize == 0) return FAT_ERR_CERT;
    u32 n = 1;
    while (unit + n < 32 && ((units >> (unit + n)) & 1u) &&
           (!sameLoaded || ((loaded >> (unit + n)) & 1u) == ((loaded >> unit) & 1u)))
      ++n;
    const u32 bytes = std::min(length - done, n * unitSize);
    if (u32 rc = step(unit, n, done, bytes); rc != 0) return rc;
    done += bytes;
    unit += n;
  }
  return 0;
}

// Units whose part of the certificate the run covers: whole units, and the last one when the run reaches the
// certificate's end.
u32 CoveredUnits(u32 first, u32 bytes, u32 unitSize, bool reachesEnd) {
  u32 mask = 0;
  for (u32 k = 0; k * unitSize < bytes; ++k)
    if ((k + 1) * unitSize <= bytes || reachesEnd) mask |= 1u << (first + k);
  return mask;
}

}  // namespace

QE_API u32 fatReadCert(BlkFatInfoTag *ctx, u32 slot, u8 *buffer, u32 length) {
  if (ctx == nullptr || ctx->block == nullptr || !ctx->hasTable) return FAT_ERR_NO_TABLE;
  if (buffer == nullptr && length != 0) return QE_ERR_INVALID_PARAM;
  const u8 *record = ctx->block + qe::fat::shm::kHeaderCopy + kStoreOffset;
  u32 units = 0;
  if (u32 rc = SlotOf(ctx, record, slot, length, &units); rc != 0) return rc;
  const u32 unitSize = ctx->layout.unitSize, stored = Le32(record + 8 * slot + 4);
  // Only the requested bytes are read; a unit is marked loaded only when all of its part of the certificate
  // came in, so a later longer read fetches the rest.
  return Runs(ctx, units, length, true, [&](u32 unit, u32, u32 done, u32 bytes) -> u32 {
    u8 *cache = ctx->block + ctx->layout.cert + unit * unitSize;
    if (((LoadedUnits(ctx) >> unit) & 1u) == 0) {
      if (u32 r = fatAssureCurrentCosFile(ctx, kFatCertFile); r != 0) return r;
      if (u32 r = CosReadFile(ctx->slot, unit * unitSize, bytes, cache); r != 0) return r;
      SetLoadedUnits(ctx, LoadedUnits(ctx) | CoveredUnits(unit, bytes, unitSize, done + bytes == stored));
    }
    std::memcpy(buffer + done, cache, bytes);
    return 0;
  });
}

QE_API u32 fatWriteCert(BlkFatInfoTag *ctx, const u8 *record, u32 slot, const u8 *data, u32 length) {
  if (ctx == nullptr || ctx->block == nullptr || !ctx->hasTable) return FAT_ERR_NO_TABLE;
  if (record == nullptr || (data == nullptr && length != 0)) return QE_ERR_INVALID_PARAM;
  u8 *header = ctx->block + qe::fat::shm::kHeaderCopy;
  // The record may move units and lengths, not the shape of the certificate area.
  if (std::memcmp(record, header + kStoreOffset, 4) != 0) return FAT_ERR_CERT;
  u32 units = 0;
  if (u32 rc = SlotOf(ctx, record, slot, length, &units); rc != 0) return rc;
  const u32 unitSize = ctx->layout.unitSize, stored = Le32(record + 8 * slot + 4);
  u32 rc = Runs(ctx, units, length, false, [&](u32 unit, u32, u32 done, u32 bytes) -> u32 {
    if (u32 r = fatAssureCurrentCosFile(ctx, kFatCertFile); r != 0) return r;
    if (u32 r = CosWriteFile(ctx->slot, data + done, unit * unitSize, bytes); r != 0) return r;
    std::memcpy(ctx->block + ctx->layout.cert + unit * unitSize, data + done, bytes);
    SetLoadedUnits(ctx, LoadedUnits(ctx) | CoveredUnits(unit, bytes, unitSize, done + bytes == stored));
    return 0;
  });
  if (rc != 0) return rc;
  if (u32 r = fatAssureCurrentCosFile(ctx, kFatTableFile); r != 0) return r;
  if (u32 r = CosWriteFile(ctx->slot, record, kStoreOffset, kFatCertStoreSize); r != 0) return r;
  std::memcpy(header + kStoreOffset, record, kFatCertStoreSize);
  return 0;
}
