// The allocation table the library keeps on the Fat card: files as chains of fixed-size blocks in two
// regions, each led by a directory entry, cached in the per-token shared block.
#pragma once

#include "token/fat/fat_context.h"

QE_API u32 fatAssureCurrentCosFile(BlkFatInfoTag *ctx, u16 fid);
// 0 and the cached entry when found; 0xE060310A when not found; a card error when an entry could not be
// read (a file is never reported missing because its entry failed to load).
QE_API u32 fatFileFind(BlkFatInfoTag *ctx, u16 fid, u32 type, const char *name, u8 **entry);
QE_API u32 fatFileSelect(BlkFatInfoTag *ctx, u16 fid, const char *name, u32 where, u8 **entry);
QE_API u32 fatFileGetAll(BlkFatInfoTag *ctx, u32 type, BlkFatEnumTag *records, u32 *count);
QE_API u32 fatFileEnum(BlkFatInfoTag *ctx, u32 type, u32 kind, u16 *ids, u32 *count);
// As fatFileEnum, with the whole enumeration records (room for 512).
QE_API u32 fatFileEnumInfo(BlkFatInfoTag *ctx, u32 type, u32 kind, BlkFatEnumTag *records, u32 *count);
QE_API u32 fatGetUserFileFreeId(BlkFatInfoTag *ctx, u32 type, u16 *fid);
QE_API u32 fatFileCreate(BlkFatInfoTag *ctx, u16 fid, u32 size, u32 type, const char *name);
QE_API u32 fatFileDelete(BlkFatInfoTag *ctx, u16 fid, u32 type);
QE_API u32 fatFileRead(BlkFatInfoTag *ctx, u32 offset, u32 length, u8 *buffer);
QE_API u32 fatFileWrite(BlkFatInfoTag *ctx, u32 offset, u32 length, const u8 *buffer);
QE_API u32 fatGetFreeSpaceInfo(BlkFatInfoTag *ctx, u32 *free1, u32 *free2);
QE_API u32 updateBitmap(BlkFatInfoTag *ctx, const u8 *bitmap);
// Offset of the first differing byte; *length becomes the span up to the last differing byte (0 when equal,
// the offset then equals the length).
QE_API u32 GetChangeOffset(const u8 *next, const u8 *previous, u32 *length);

// Certificates in units of file 0x5555, described by the certificate-store record at header offset 0x99.
constexpr u32 kFatCertStoreSize = 72;
QE_API u32 fatReadCert(BlkFatInfoTag *ctx, u32 slot, u8 *buffer, u32 length);
// record: the caller's changed copy of the certificate-store record, written after the units.
QE_API u32 fatWriteCert(BlkFatInfoTag *ctx, const u8 *record, u32 slot, const u8 *data, u32 length);

namespace qe::fat {
// The code the card answers for a private file without the user's rights (status 6982).
constexpr u32 kErrNoUserRights = 0xE0616982;
// Forgets every cached block of region 2 (marked not loaded and zeroed), so no private content outlives the
// user's rights in the shared block.
void DropPrivateBlocks(BlkFatInfoTag *ctx);
}  // namespace qe::fat
