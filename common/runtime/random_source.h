// The random bytes that runtime helpers draw (new list ids, UUID text). One function: it draws from the
// library's generator (tinyRandBytesEx) when the crypto layer is linked in, else from getrandom(2).
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

namespace qe {

// Fills out with len random bytes: QE_OK or QE_ERR_RANDOM.
u32 DrawRandomBytes(void *out, size_t len);

// Test hook: replaces the source (nullptr restores the system one) and answers the previous replacement.
using RandomSourceFn = u32 (*)(void *out, size_t len);
RandomSourceFn InstallRandomSource(RandomSourceFn source);

}  // namespace qe
