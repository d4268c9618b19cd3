// The GM container cache: certificates and object contents that a GM token operation read or wrote, kept in
// the second area of the token's shared block so that every process of the user finds them. Records are
// tagged (u32 tag, u32 length, value; host order): application records (0x80000000 | card application id)
// hold certificate records (0x10000000 | type << 16 | card container id) and object records
// (0x20000000 | kind << 20 | sub-type << 16 | file id). The area starts with the byte count of its records
// (at most 0x1FFFC).
//
// It only accelerates: a missing entry sends the caller to the card. Objects of kind 3 (private-key
// attributes) are never stored, so nothing private is served without the card's own access check, and
// every change on the card is followed by the matching delete here.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkGMTokenMngInfoTag;

constexpr u32 kGMCntCacheLimit = 0x1FFFC;
constexpr u32 kGMObjectKindPrivate = 3;

// Finders answer by the size-query convention; 0xE0603107 when nothing is cached, 0xE0603004 for a NULL len.
QE_API u32 gmCntCacheCertFind(BlkGMTokenMngInfoTag *ctx, u32 app, u32 cnt, u32 certType, u8 *out, u32 *len);
// Stores or replaces; an entry that does not fit drops the key's old value (never a stale one) and answers 0.
QE_API u32 gmCntCacheCertAdd(BlkGMTokenMngInfoTag *ctx, u32 app, u32 cnt, u32 certType, const u8 *data, u32 len);
QE_API u32 gmCntCacheCertDel(BlkGMTokenMngInfoTag *ctx, u32 app, u32 cnt, u32 certType);
QE_API u32 gmCntCacheCntObjFind(BlkGMTokenMngInfoTag *ctx, u32 app, u32 fileId, u32 subType, u32 kind, u8 *out,
                                u32 *len);
// Kind 3 is refused silently (answers 0, stores nothing).
QE_API u32 gmCntCacheCntObjAdd(BlkGMTokenMngInfoTag *ctx, u32 app, u32 fileId, u32 subType, u32 kind,
                               const u8 *data, u32 len);
QE_API u32 gmCntCacheCntObjDel(BlkGMTokenMngInfoTag *ctx, u32 app, u32 fileId, u32 subType, u32 kind);
QE_API u32 gmCntCacheDeleteWithApp(BlkGMTokenMngInfoTag *ctx, u32 app);
QE_API u32 gmCntCacheDeleteAll(BlkGMTokenMngInfoTag *ctx);
// Drops every object record of kind 3 (left by an older block); called whenever the PIN is cleared.
u32 gmCntCacheDeletePrivate(BlkGMTokenMngInfoTag *ctx);

namespace qe::gm {
// The tags of the records.
constexpr u32 CacheAppTag(u32 app) { return 0x80000000u | (app & 0xFFFF); }
constexpr u32 CacheCertTag(u32 cnt, u32 certType) { return 0x10000000u | (certType & 0xF) << 16 | (cnt & 0xFFFF); }
constexpr u32 CacheObjTag(u32 fileId, u32 subType, u32 kind) {
  return 0x20000000u | (kind & 0xF) << 20 | (subType & 0xF) << 16 | (fileId & 0xFFFF);
}
}  // namespace qe::gm
