// The byte-level pieces of the secure channel: wrapping a command and unwrapping an answer with the
// two-key triple-DES session key (ECB, PKCS#5 padding), the RSA key transport and signature check on the
// token's least-significant-byte-first values, and small byte helpers.
#pragma once

#include "vemora/foundation/byte_string.h"
#include "vemora/vm_types.h"

namespace vemora {

// Appends n = 8 - length mod 8 bytes of value n behind the data (the buffer needs the room); the new length.
u32 pkcs5PadInPlace(u8 *bytes, u32 length);

// Pads a copy of the command and enciphers it with K (K1 = bytes 0-7, K2 = bytes 8-15) into out; the
// enciphered length, or -1 when it does not fit outCapacity or the cipher fails.
int smWrap(const u8 *command, u32 length, u8 *out, u32 outCapacity, const u8 key[16]);
// Deciphers an answer (a non-empty multiple of 8 bytes) into out and strips its padding: the plain length;
// 0 when the padding bytes are not n bytes of value n (1 to 8); -1 for a bad length or a failed cipher.
int smUnwrap(const u8 *enciphered, u32 length, u8 *out, u32 outCapacity, const u8 key[16]);

// Hexadecimal text to bytes (an odd length reads as if a '0' stood in front); nothing for a non-hex digit.
ByteString hexToBytes(const char *text, u32 length);
void reverseBytes(u8 *bytes, u32 length);
// Copies count NUL-terminated names one after another, each with its NUL, from names (namesLength bytes);
// false when a name runs past the end.
bool copyNameList(const u8 *names, u32 namesLength, u32 count, ByteString &out);

// The key as a PKCS#1 v1.5 type-2 block of 128 bytes (padding octets 80), enciphered under the modulus
// (least significant byte first, exponent 65537); false when it cannot be made.
bool rsaWrapKey(const ByteString &key, const ByteString &modulus, ByteString &wrapped);
// The signature (least significant byte first) under the modulus is the PKCS#1 v1.5 type-1 block of the
// SHA-1 DigestInfo of data.
bool rsaVerifySha1(const ByteString &data, const ByteString &signature, const ByteString &modulus);

}  // namespace vemora
