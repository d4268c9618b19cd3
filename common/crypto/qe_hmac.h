// HMAC (RFC 2104) over every hash of the hash layer, one-shot and as a context.
#pragma once

#include "common/runtime/qe_types.h"

typedef struct BlkHmacTag BlkHmacTag;

QE_API u32 QeHmac(u32 alg, const u8 *key, u32 keyLen, const u8 *data, u32 dataLen, u8 *mac, u32 *macLen);
QE_API u32 QeHmacInit(u32 alg, const u8 *iv, const u8 *key, u32 keyLen, BlkHmacTag **ctx);
QE_API u32 QeHmacUpdate(BlkHmacTag *ctx, const u8 *data, u32 len);
QE_API u32 QeHmacFinal(BlkHmacTag *ctx, u8 *mac, u32 *macLen);
QE_API u32 QeHmacOperation(BlkHmacTag *ctx, const u8 *data, u32 len, u8 *mac, u32 *macLen);
QE_API u32 QeHmacRelease(BlkHmacTag *ctx);
