// What the Fat family needs of the slot layer's product configuration record (entry [1] of the common hook
// table) until that record is joined in: the few values the family reads. The slot layer installs a source;
// without one the family answers as for an empty table entry (0xE0600003).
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
};

namespace qe::fat {

using ProductConfigSource = u32 (*)(BlkFatProductCfgTag *out);

void SetProductConfigSource(ProductConfigSource source);
// 0xE0600003 when no source is installed.
u32 GetProductConfig(BlkFatProductCfgTag *out);

}  // namespace qe::fat
