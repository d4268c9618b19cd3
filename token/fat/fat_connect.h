// Connecting a Fat token: the per-process context and the per-token block shared between processes
// ("FATTOKEN_630_<serial hex>" in the per-user IPC folder), with its event counters and access stamp.
#pragma once

#include "token/fat/fat_context.h"

constexpr u32 kFatReuseWindowMs = 801;

QE_API u32 fatConnect(u32 slot);
// Closes this process's handle of the shared block and frees the context.
QE_API u32 fatDisconnect(u32 slot);
QE_API u32 fatGetInfo(u32 slot, BlkFatInfoTag **ctx);
// As fatGetInfo, but 0xE0603100 when the token carries no allocation table.
QE_API u32 fatGetInfoWithInit(u32 slot, BlkFatInfoTag **ctx);
// Lays the context out again from the shared block after another process formatted the token.
QE_API u32 FatUpdateInfoAfterFormat(u32 slot);
// Reads the 225-byte header of file 0x3C71 and fills the control block (1304 bytes) from it.
QE_API u32 fatReadFatHeaderInfo(u32 slot, u8 *header, u8 *control);
QE_API u32 fatSetEvent(BlkFatInfoTag *ctx, u32 events);
QE_API u32 fatUpdateLastAccessTime(BlkFatInfoTag *ctx);
