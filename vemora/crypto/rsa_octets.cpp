/*
 * Adapts the big-endian RSA operation to values with the least significant byte first. Inputs are
 * copied and reversed, so the caller's key and data stay untouched, and the result is reversed on
 * the way out. The ByteString form checks sizes, builds a key block and goes through the same
 * path.
 */
#include "vemora/crypto/rsa_octets.h"

#include <algorithm>
#include <new>
#include <vector>

#include "vemora/crypto/rsa.h"
#include "vemora/foundation/wipe.h"

namespace vemora {

void reverseInPlace(u8 *bytes, u32 length) {
  if (bytes) std::reverse(bytes, bytes + length);
}

int rsaPublicOperation(const RsaKeyBlock *key, const char *input, unsigned length, char *output,
                       unsigned *outputLength) {
  if (!key || !input || !outputLength) return RSA_ERR_NULL_ARGUMENT;
  if (key->bits < 1 || key->bits > 2048) return RSA_ERR_KEY_SIZE;
  if (!key->modulus || !key->exponent) return RSA_ERR_KEY_MISSING;
  u32 modulusLength = key->bits / 8;
  if (length != modulusLength) return RSA_ERR_LENGTH;
  // The length query is answered only after the key and input length have passed their checks.
  if (!output) {
    *outputLength = length;
    return 0;
  }
  std::vector<u8> in, modulus, result;
  u8 exponent[4];
  try {
    in.assign(input, input + length);
    modulus.assign(key->modulus, key->modulus + modulusLength);
    result.resize(length ? length : 1);
  } catch (const std::bad_alloc &) {
    return RSA_ERR_NO_MEMORY;
  }
  std::reverse_copy(key->exponent, key->exponent + 4, exponent);
  reverseInPlace(in.data(), length);
  reverseInPlace(modulus.data(), modulusLength);
  int rc = RSA::Encrypt(key->bits, exponent, modulus.data(), in.data(), length, result.data(), length);
  wipeMemory(in.data(), in.size());
  if (rc != 0) return RSA_ERR_OPERATION;
  // outputLength carries the available room in and the needed length out, so it is updated even
  // when the area proves too short.
  unsigned room = *outputLength;
  *outputLength = length;
  if (room < length) return RSA_ERR_LENGTH;
  reverseInPlace(result.data(), length);
  std::copy(result.begin(), result.begin() + length, reinterpret_cast<u8 *>(output));
  return 0;
}

int rsaPublicEncrypt(const ByteString &modulus, const ByteString &data, ByteString &output) {
  u32 size = modulus.length();
  if ((size != 128 && size != 256) || data.length() != size) return -1;
  // Least significant byte first, this is 0x00010001 = 65537.
  static const u8 kExponent[4] = {0x01, 0x00, 0x01, 0x00};
  RsaKeyBlock key{size * 8, modulus.data(), kExponent};
  // A separate result leaves output unchanged when the operation fails.
  ByteString result(static_cast<u8>(0), size);
  unsigned resultLength = size;
  int rc = rsaPublicOperation(&key, reinterpret_cast<const char *>(data.data()), size,
                              reinterpret_cast<char *>(result.data()), &resultLength);
  if (rc != 0) return rc;
  output = result;
  return 0;
}

}  // namespace vemora
