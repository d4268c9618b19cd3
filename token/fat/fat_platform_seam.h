// The few values of the product configuration record (entry [1] of the common hook table) that the Fat
// family reads. By default they come from that record (an empty entry answers 0xE0600003); tests install a
// source of their own.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkFatProductCfgTag {
  u32 productCode;
  u8 defaultUserPin[64];
  u32 defaultUserPinLen;
  u32 initWithPinChange;  // initialise a token with the user's PIN
  u32 keySpecSwitch;      // 1 puts generated keys into key spec 2
  struct {
    u32 timeoutSeconds;
    u32 enabled;
  } confirm[7];           // kinds 2, 3, 4, 1, 5, 12, 11 in that order
  char manufacturer[65];  // texts, NUL-terminated
  char caName[65];
  u32 algorithmWord;      // algorithm capability of the token information
  u32 serialFromMediaId;  // 1: the media id is reported as the serial text
  u32 pinCacheLocation;   // 1 in this process, 2 in the token's shared block, other values: no caching
  u32 uiMode;
  u32 sleepCheckOff;      // 0: ask whether the computer slept
  u32 remoteAuthAlg;      // 1 RSA, 2 SM2
  u32 userPinMin, userPinMax, adminPinMin, adminPinMax, labelMin, labelMax;
};

namespace qe::fat {

using ProductConfigSource = u32 (*)(BlkFatProductCfgTag *out);

// nullptr puts the common hook table back.
void SetProductConfigSource(ProductConfigSource source);
u32 GetProductConfig(BlkFatProductCfgTag *out);

}  // namespace qe::fat
