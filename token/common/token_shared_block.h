// What both card families do with their per-token shared blocks ("FATTOKEN_630_<serial>" and
// "GMTOKEN_630_<serial>"): name the block after the token's serial, stamp it when a process used it, and
// decide whether a block another process left behind is recent enough to be trusted without reading the card.
#pragma once

#include "common/runtime/qe_types.h"

// A shared block is reused as it stands only when its stamp is younger than this.
constexpr u64 kTokenReuseWindowMs = 801;
constexpr u64 kTokenNoStamp = ~u64{0};

// Upper-case hex of id after the family's prefix ("FATTOKEN_630_" for type 1, "GMTOKEN_630_" for type 2),
// zero-filled to outSize. Other types 0xE0600013; an id of more than 256 bytes or a name that does not fit
// 0xE0600005.
QE_API u32 tokenFormatShmName(u32 tokenType, const u8 *id, u32 idLen, char *out, u32 outSize);
// Non-zero when lastAccess lies within the reuse window before the current tick. A stamp in the future is
// never recent: another user or an earlier boot could have left it there, and trusting it would trust the
// block for ever.
QE_API u32 tokenCheckLastAccessTime(u64 lastAccess);
// Stores this process's id in *pid and the current tick in *lastAccess; a stamp is never moved backwards
// unless it is all ones (never stamped) or lies implausibly far ahead (left by an earlier boot).
QE_API void tokenUpdateLastAccessTime(u64 *lastAccess, u64 *pid);
// Writes 1 to *stamp and answers 0: this system does not report sleep and resume to the families.
QE_API u32 tokenCheckSleepResume(u64 *stamp);

namespace qe::token {

// Gives every family's shared block this name in place of its serial's (nullptr puts the serial's name
// back). A fuzz target that connects made-up tokens so joins one block of its own instead of creating a
// file per serial, and never joins the block of a token that is really plugged in.
void SetSharedBlockNameForTesting(const char *name);

}  // namespace qe::token
