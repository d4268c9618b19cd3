// Helpers the card families call back into (access stamps, shared-block names, public-key records).
#pragma once

#include "common/runtime/qe_types.h"

struct BlkAsymKeyTag;

// Stores this process's id and now (milliseconds since boot).
QE_API u32 tokenUpdateLastAccessTime(u64 *lastAccessMs, u64 *lastPid);
// 1 when the stamp is less than 801 ms old, else 0.
QE_API u32 tokenCheckLastAccessTime(u64 lastAccessMs);
// No sleep and resume is ever reported on this platform: stores 1, answers 0.
QE_API u32 tokenCheckSleepResume(u64 *wakeStamp);
// "FATTOKEN_630_<id hex>" (type 1) or "GMTOKEN_630_<id hex>" (type 2), cut to outSize; other types 0xE0600013.
QE_API u32 tokenFormatShmName(u32 tokenType, const u8 *id, u32 idLen, char *out, u32 outSize);
// The 1,036-byte public-key record (the leading part of BlkAsymKeyTag) holding only the public fields.
QE_API u32 tokenAsymKey2PubKey(const BlkAsymKeyTag *key, u8 *pub);
QE_API u32 tokenPubKey2AsymPubKey(const u8 *pub, BlkAsymKeyTag *key);
