// Records of token initialisation, remote authorisation, the card-OS features and the dialog verification of
// a PIN, as callers of the slot operations fill and read them.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"
#include "token/common/token_records.h"

// The remote-authorisation record of remote unblock and initialisation.
struct BlkRemoteAuthParamTag {
  u32 mode;  // 0 or 1
  u32 hashAlg;
  const u8 *data;
  u32 dataLen;
  const u8 *data2;
  u32 data2Len;
};

// The card-OS features of SlotGetCosFeatures; the caller sets the version (0: the short form, which ends
// after featureWord).
#pragma pack(push, 1)
struct BlkCosFeaturesTag {
  u32 version;
  u32 hashList1[16];
  u32 hashList2[16];
  u32 hashList4[16];
  u8 featureBytes[8];
  u32 featureWord;
  u32 hashList3[16];  // version not 0
  u8 capability;      // version not 0
};
#pragma pack(pop)
static_assert(offsetof(BlkCosFeaturesTag, featureWord) == 204 && sizeof(BlkCosFeaturesTag) == 273);

// The parameters of SlotUiVerifyPin.
struct BlkUiVerifyPinParamTag {
  u32 mode;             // 0 or 2: the PIN policy is consulted first; otherwise the dialog at once
  u32 policyOperation;  // the operation whose PIN policy applies
};
