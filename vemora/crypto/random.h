// Random bytes: the system generator XORed with a CTR_DRBG freshly seeded from the kernel, as the secure channel and the
// monitor session key draw them.
#pragma once

#include "vemora/foundation/byte_buffer.h"

namespace vemora {

// Fills the buffer from the system generator; every byte value 0 to 255 can occur.
void arc4Bytes(unsigned char *buffer, int length);
// out's content becomes length random bytes; -1 for a length of 0 or less, or one that does not fit out
// (out unchanged), -2 when the generator cannot be seeded.
int randomBytes(int length, ByteBuffer &out);

}  // namespace vemora
