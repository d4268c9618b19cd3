// The product configuration record as the GM family reads it: from entry [1] of the common hook table, or
// from a record a test installed.
#pragma once

#include "common/runtime/qe_types.h"

struct BlkPlatParamTag;

namespace qe::gm {

u32 ProductConfig(const BlkPlatParamTag **record);
// nullptr puts the common hook table back.
void SetProductConfigForTesting(const BlkPlatParamTag *record);

}  // namespace qe::gm
