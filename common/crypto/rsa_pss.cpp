// EMSA-PSS encoding and verification (RFC 8017, 9.1) with MGF1 over the same hash.
#include <openssl/crypto.h>

#include <cstring>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace qecrypto {

// Builds and checks RSA-PSS encoded blocks of the modulus length; the RSA operation itself is left
// to the caller. Layout first turns the modulus and the salt rule into lengths and positions for
// both directions. The encoder then hashes message and salt and masks the data block, while the
// verifier unmasks it to recover the salt, hashes again and compares. The mask comes from hashing
// the seed with a big-endian counter, the last digest being cut: 223 bytes under SHA-256 take
// seven digests, the last giving 31 bytes.
u32 PKCS1_MGF1(u32 hashAlg, const u8 *seed, u32 seedLen, u8 *mask, u32 maskLen) {
  u32 block, mid, hLen;
  if (!HashSizes(hashAlg, &block, &mid, &hLen) || hashAlg == HASH_ALG_MD5_SHA1) return QE_ERR_INVALID_PARAM;
  std::vector<u8> input(seedLen + 4);
  if (seedLen != 0) std::memcpy(input.data(), seed, seedLen);
  u8 digest[kHashMaxDigest];
  for (u32 done = 0, counter = 0; done < maskLen; ++counter) {
    StoreBe32(input.data() + seedLen, counter);
    HashBytes(hashAlg, input.data(), input.size(), digest);
    u32 take = maskLen - done < hLen ? maskLen - done : hLen;
    std::memcpy(mask + done, digest, take);
    done += take;
  }
  Wipe(digest, sizeof(digest));
  return QE_OK;
}

}  // namespace qecrypto

using namespace qecrypto;

namespace {

struct PssLayout {
  u32 hLen = 0;
  u32 emBits = 0;
  u32 offset = 0;  // 1 when the first byte of em lies outside EM
  u32 emLen = 0;
  u32 saltLen = 0;
};

// Works from the bit length of the modulus value, not from nLen alone: 2048 bits give emBits 2047,
// emLen 256 and offset 0, while 2041 bits in 256 bytes give 2040, 255 and 1.
u32 Layout(const u8 *n, u32 nLen, u32 hashAlg, u32 mode, i32 saltLen, PssLayout *l) {
  if (n == nullptr || mode != 1 || saltLen < -2 || !IsRsaModLen(nLen)) return QE_ERR_INVALID_PARAM;
  u32 block, mid;
  if (!HashSizes(hashAlg, &block, &mid, &l->hLen) || hashAlg == HASH_ALG_MD5_SHA1) return QE_ERR_INVALID_PARAM;
  Bn nb = BnFromBytes(n, nLen);
  if (!nb) return QE_ERR_NO_MEMORY;
  u32 modBits = u32(BN_num_bits(nb.get()));
  // A modulus of 0 would make emBits wrap around, and 1 would leave no bits for EM.
  if (modBits <= 1) return QE_ERR_INVALID_PARAM;
  l->emBits = modBits - 1;
  // EM spans the bytes that hold emBits; the leading bytes of the modulus length before it stay zero.
  u32 emLen = (l->emBits + 7) / 8;
  l->offset = nLen - emLen;
  l->emLen = emLen;
  // -1 means a salt as long as the hash, -2 the longest that fits: 256 - 32 - 2 = 222 for 2048
  // bits and SHA-256. Signed 64-bit arithmetic lets a modulus too short for the hash show up as a
  // negative length.
  i64 s = saltLen == -1 ? i64(l->hLen) : saltLen == -2 ? i64(emLen) - l->hLen - 2 : saltLen;
  if (s < 0 || i64(emLen) < i64(l->hLen) + s + 2) return QE_ERR_INVALID_PARAM;
  l->saltLen = u32(s);
  return QE_OK;
}

// H = Hash(8 zero bytes || mHash || salt).
u32 HashOfPrime(u32 hashAlg, u32 hLen, const u8 *msg, u32 msgLen, const u8 *salt, u32 saltLen, u8 *h) {
  // The fill value supplies the 8 leading zero bytes. The message arrives unhashed and its digest
  // goes right behind them.
  std::vector<u8> mPrime(8 + hLen + saltLen, 0);
  if (HashBytes(hashAlg, msg, msgLen, mPrime.data() + 8) != hLen) return QE_ERR_INVALID_PARAM;
  if (saltLen != 0) std::memcpy(mPrime.data() + 8 + hLen, salt, saltLen);
  return HashBytes(hashAlg, mPrime.data(), mPrime.size(), h) == hLen ? QE_OK : QE_ERR_INVALID_PARAM;
}

}  // namespace

QE_API u32 QeRsaPadding_PKCS1_PSS(const u8 *n, u32 nLen, u32 hashAlg, u32 mode, i32 saltLen, const u8 *msg,
                                  u32 msgLen, u8 *em) {
  if (msg == nullptr || msgLen == 0 || em == nullptr) return QE_ERR_INVALID_PARAM;
  PssLayout l;
  u32 rc = Layout(n, nLen, hashAlg, mode, saltLen, &l);
  if (rc != QE_OK) return rc;
  std::memset(em, 0, nLen);
  u8 *EM = em + l.offset;
  std::vector<u8> salt(l.saltLen);
  if (l.saltLen != 0 && QeGetRand(salt.data(), l.saltLen) != QE_OK) return QE_ERR_RANDOM;
  u8 h[kHashMaxDigest];
  rc = HashOfPrime(hashAlg, l.hLen, msg, msgLen, salt.data(), l.saltLen, h);
  if (rc != QE_OK) return rc;
  u32 dbLen = l.emLen - l.hLen - 1;
  // The mask is written straight into EM, so XORing the data block into it needs only the 0x01 and
  // the salt; the zero padding changes nothing.
  rc = PKCS1_MGF1(hashAlg, h, l.hLen, EM, dbLen);
  if (rc != QE_OK) return rc;
  // With emLen 256 and 32-byte hash and salt, dbLen is 223, the 0x01 lands at index 190 and the
  // salt at 191 to 222.
  EM[dbLen - l.saltLen - 1] ^= 0x01;
  for (u32 i = 0; i < l.saltLen; ++i) EM[dbLen - l.saltLen + i] ^= salt[i];
  // Clears the bits above emBits so that the number stays below the modulus; 2047 bits give the
  // mask 0x7F.
  if (l.emBits % 8 != 0) EM[0] &= u8(0xFF >> (8 - l.emBits % 8));
  std::memcpy(EM + dbLen, h, l.hLen);
  EM[l.emLen - 1] = 0xBC;
  return QE_OK;
}

QE_API u32 QeRsaVerify_PKCS1_PSS(const u8 *n, u32 nLen, u32 hashAlg, u32 mode, i32 saltLen, const u8 *msg,
                                 u32 msgLen, const u8 *em) {
  if (msg == nullptr || msgLen == 0 || em == nullptr) return QE_ERR_INVALID_PARAM;
  PssLayout l;
  u32 rc = Layout(n, nLen, hashAlg, mode, saltLen, &l);
  if (rc != QE_OK) return rc;
  for (u32 i = 0; i < l.offset; ++i)
    if (em[i] != 0) return QE_ERR_VERIFY;
  const u8 *EM = em + l.offset;
  // The bits the encoder cleared must be zero here as well; for emBits 2047 this tests 0x80.
  if (l.emBits % 8 != 0 && (EM[0] & u8(0xFF << (l.emBits % 8))) != 0) return QE_ERR_VERIFY;
  if (EM[l.emLen - 1] != 0xBC) return QE_ERR_VERIFY;
  u32 dbLen = l.emLen - l.hLen - 1;
  const u8 *h = EM + dbLen;
  std::vector<u8> db(dbLen);
  rc = PKCS1_MGF1(hashAlg, h, l.hLen, db.data(), dbLen);
  if (rc != QE_OK) return rc;
  for (u32 i = 0; i < dbLen; ++i) db[i] ^= EM[i];
  if (l.emBits % 8 != 0) db[0] &= u8(0xFF >> (8 - l.emBits % 8));
  u32 i = 0;
  while (i < dbLen && db[i] == 0) ++i;
  // The salt length must match exactly, so -2 demands the maximum length and does not accept
  // whatever length is found.
  if (i == dbLen || db[i] != 0x01 || dbLen - i - 1 != l.saltLen) return QE_ERR_VERIFY;
  u8 expected[kHashMaxDigest];
  rc = HashOfPrime(hashAlg, l.hLen, msg, msgLen, db.data() + i + 1, l.saltLen, expected);
  if (rc != QE_OK) return rc;
  return CRYPTO_memcmp(expected, h, l.hLen) == 0 ? QE_OK : QE_ERR_VERIFY;
}
