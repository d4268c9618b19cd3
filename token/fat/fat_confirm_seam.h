// What second-generation signing needs of the slot layer's confirmation window until that layer is joined
// in: show a tip, refresh it, ask whether the user cancelled it, end it. Without an installed window the
// signing waits for the token's button alone (no display), bounded by the same deadline.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkFatConfirmTipTag {
  u32 kind;            // 1: second-generation signing
  u32 enabled;
  u32 timeoutSeconds;
  u32 hasText;
  char text[2048];
  u64 deadlineMs;      // wall clock, milliseconds since 1970
  u64 limitMs;         // no renewal moves the deadline past this
};

struct BlkFatConfirmUiTag {
  u32 (*Show)(u32 slot, const BlkFatConfirmTipTag *tip);    // shows without waiting
  u32 (*Update)(u32 slot, const BlkFatConfirmTipTag *tip);  // the deadline moved
  u32 (*Cancelled)(u32 slot);                                // non-zero once the user cancelled the tip
  void (*End)(u32 slot);
};

namespace qe::fat {

// nullptr: no window.
void SetConfirmUi(const BlkFatConfirmUiTag *ui);
const BlkFatConfirmUiTag *ConfirmUi();

}  // namespace qe::fat
