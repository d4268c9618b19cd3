// The end of every SKF operation: release the call's slot lock, let hook entry 5 decide the result when set,
// else map the library's internal code to the SAR code outside clients expect.
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::skf {

// The internal-to-SAR table alone.
u32 SkfMapResult(u32 code);

// operationName is the operation's own ("QeSKF_VerifyPIN").
u32 SkfEnd(const char *operationName, u32 code, u32 *lockWord);

}  // namespace qe::skf
