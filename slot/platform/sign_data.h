// What the sign-data parse hook (slot hook 9) makes of the data to be signed: plain data, or data with a
// text the token shows for confirmation.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

constexpr u32 kSignDataTextRoom = 2048;

struct BlkSignDataParseTag {
  u32 hashId;
  const u8 *message;
  u32 messageLen;
  u32 type;               // 1 plain data, 2 data with a text to show on the token
  u32 charset;            // 0xFFFFFFFF none, else the XML declaration's encoding (0 or 1)
  u32 hostHashableLen;    // how many leading message bytes the host may hash itself
  u32 zaFlag;
  u8 signerId[64];
  u32 signerIdLen;
  char text[kSignDataTextRoom];  // NUL-terminated, lines separated by "<BR>"
};
static_assert(sizeof(void *) != 8 || sizeof(BlkSignDataParseTag) == 2152);
static_assert(sizeof(void *) != 8 || offsetof(BlkSignDataParseTag, type) == 20);
static_assert(sizeof(void *) != 8 || offsetof(BlkSignDataParseTag, signerId) == 36);
static_assert(sizeof(void *) != 8 || offsetof(BlkSignDataParseTag, text) == 104);

// Slot hook 9: fills the record for the data; only SM3 data is looked into.
QE_API u32 CustParseSignDataType(u32 slot, u32 hashAlg, const u8 *data, u32 len, BlkSignDataParseTag *record);
