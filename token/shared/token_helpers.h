// Public-key records: the leading 1,036 bytes of BlkAsymKeyTag, holding only the public fields.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkAsymKeyTag;

// The 1,036-byte public-key record (the leading part of BlkAsymKeyTag) holding only the public fields.
QE_API u32 tokenAsymKey2PubKey(const BlkAsymKeyTag *key, u8 *pub);
QE_API u32 tokenPubKey2AsymPubKey(const u8 *pub, BlkAsymKeyTag *key);
