// Connecting a Fat token: the per-process context and the per-token block shared between processes
// ("FATTOKEN_630_<serial hex>" in the per-user IPC folder), with its event counters and access stamp.
#pragma once

#include "token/fat/fat_context.h"

#include "token/common/token_shared_block.h"

constexpr u32 kFatReuseWindowMs = static_cast<u32>(kTokenReuseWindowMs);

QE_API u32 fatConnect(u32 slot);
// Closes this process's handle of the shared block and frees the context.
u32 fatDisconnect(u32 slot);
QE_API u32 fatGetInfo(u32 slot, BlkFatInfoTag **ctx);
// As fatGetInfo, but 0xE0603100 when the token carries no allocation table.
QE_API u32 fatGetInfoWithInit(u32 slot, BlkFatInfoTag **ctx);
// Lays the context out again from the shared block after another process formatted the token.
QE_API u32 FatUpdateInfoAfterFormat(u32 slot);
// Reads the 225-byte header of file 0x3C71 and fills the control block (1304 bytes) from it.
QE_API u32 fatReadFatHeaderInfo(u32 slot, u8 *header, u8 *control);
// Loads the table areas of the card into the shared block and writes control block and header there.
QE_API u32 fatUpdateFatInfo(u32 slot, BlkFatInfoTag *ctx, const u8 *header, const u8 *control);
// Reads header and table again from the card (after a format or a resume), keeping the block's size word,
// stamps and event counters, and the shared PIN cache when keepPinCache is not 0. 0xE0600013 when the block
// is too small for what the card now holds.
u32 fatReloadTable(BlkFatInfoTag *ctx, u32 keepPinCache);
QE_API u32 fatSetEvent(BlkFatInfoTag *ctx, u32 events);
QE_API u32 fatUpdateLastAccessTime(BlkFatInfoTag *ctx);
