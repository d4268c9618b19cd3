// The process-wide random generator (an MD5-stirred pool seeded from the system's random source) and the
// framing modes that RSA blocks, PIN blocks and secure-messaging blocks use.
#pragma once

#include <cstddef>

#include "common/runtime/qe_types.h"

enum EnPaddingMode : u32 {
  PADDING_ZERO = 0,
  PADDING_PKCS1_TYPE1 = 1,
  PADDING_PKCS1_TYPE2 = 2,
  PADDING_PKCS5 = 5,
  PADDING_TYPE9 = 9,
  PADDING_ISO7816 = 128,
};

QE_API u32 tinyRandSeed(const u8 *buf, u32 len);
QE_API u32 tinyRandBytes(u8 *out, u32 len);
QE_API u32 tinyRandBytesEx(u8 *out, u32 len);
// These three report QE_ERR_RANDOM when the generator fails (callers that ignore the result keep working).
QE_API u32 QeGetRand(u8 *out, u32 len);
QE_API u32 QeGetRandNoZero(u8 *out, u32 len);
QE_API u32 QeGetRandCount(u8 *out, u32 count);

QE_API u32 QePadding(const u8 *in, u32 inLen, u32 mode, u32 size, u8 *out, u32 *outLen);
QE_API u32 QePaddingRemove(const u8 *in, u32 inLen, u32 mode, u32 size, u8 *out, u32 *outLen);

namespace qecrypto {

QE_CXX_API void RAND_seed(const void *buf, int num);
QE_CXX_API void RAND_add(const void *buf, int num, int randomness);
QE_CXX_API int RAND_bytes(u8 *buf, int num);
QE_CXX_API int RAND_priv_bytes(u8 *buf, int num);
QE_CXX_API int RAND_pseudo_bytes(u8 *buf, int num);
QE_CXX_API int RAND_status();

// Random bytes for keys and nonces, drawn the way the big-number, RSA and curve code draws them (through
// RAND_priv_bytes, without the runtime API's reseed); false, with out wiped, when the generator fails.
bool RandomBytes(u8 *out, size_t len);

// Test seam: the 32-byte seed source (default: the kernel's getrandom). Returns false on failure.
using RandSeedSource = bool (*)(u8 *buf, size_t len);
void RandSetSeedSourceForTesting(RandSeedSource source);
// Drops all generator state, as at process start.
void RandResetForTesting();
// Output requests served so far (counter word 0).
u64 RandOutputRequests();

}  // namespace qecrypto
