// Steps shared by the file, object and session-key operations of the Fat family.
#pragma once

#include <cstring>

#include "token/fat/fat_connect.h"
#include "token/fat/fat_context.h"
#include "token/fat/fat_token.h"

namespace qe::fat {

// The slot's context with a valid allocation table, and the application index check.
inline u32 BeginFileOp(u32 slot, u32 app, BlkFatInfoTag **ctx) {
  if (u32 rc = fatGetInfoWithInit(slot, ctx); rc != 0) return rc;
  return CheckApp(app);
}

// Marks a cache of the shared block as stale for every process.
inline void DropSharedCache(BlkFatInfoTag *ctx, u32 bit) {
  u32 flags;
  std::memcpy(&flags, ctx->block + shm::kCacheFlags, 4);
  flags &= ~bit;
  std::memcpy(ctx->block + shm::kCacheFlags, &flags, 4);
}

}  // namespace qe::fat
