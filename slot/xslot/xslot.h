// The XSlot layer: one process-wide copy of the slot function table, loaded and started with a reference
// count, and one exported forwarder per table entry (XSlot + the rest of the entry's name) with the entry's
// own arguments. The SKF interface, the EPS extension and the PKCS#11 back end reach the slot library here.
#pragma once

#include "slot/lib/slot_functions.h"

struct BlkUiVerifyPinParamTag;

QE_API u32 XSlotLibInit();
QE_API u32 XSlotLibFinal();

#define TALV_XSLOT_DECLARE_F(name, params) QE_API u32 X##name params;
#define TALV_XSLOT_DECLARE_S(name, params) QE_API u32 X##name params;
#define TALV_XSLOT_DECLARE_N(name, params)
#define TALV_XSLOT_DECLARE(index, name, params, args, xslot) TALV_XSLOT_DECLARE_##xslot(name, params)
TALV_SLOT_FUNCTIONS(TALV_XSLOT_DECLARE)
#undef TALV_XSLOT_DECLARE
#undef TALV_XSLOT_DECLARE_F
#undef TALV_XSLOT_DECLARE_S
#undef TALV_XSLOT_DECLARE_N

// SlotUiVerifyPin with the parameter record {mode 0, policyOperation}: the PIN policy of that operation is
// consulted first.
QE_API u32 XSlotUiVerifyPinDefaultMode(u32 app, u32 pinType, u32 policyOperation);
