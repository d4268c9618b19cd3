// Digest wrappers: MD5, SHA-1 and the SHA-2 family over mbed TLS, SM3 over the library's own code.
#pragma once

#include "vemora/foundation/byte_buffer.h"
#include "vemora/foundation/byte_string.h"

namespace vemora {

// MD5 of the first length bytes of in into out (16 bytes); -1 when in is shorter than length.
int md5Digest(ByteString &out, const ByteString &in, unsigned length);
// Each: 0 with out's content replaced by the digest; -1 for an empty input; -2 when out cannot hold the
// digest.
int sha1Digest(ByteBuffer &out, const ByteString &in);
int sha256Digest(ByteBuffer &out, const ByteString &in);
int sha384Digest(ByteBuffer &out, const ByteString &in);
int sha512Digest(ByteBuffer &out, const ByteString &in);
int sm3Digest(ByteBuffer &out, const ByteString &in);

}  // namespace vemora
