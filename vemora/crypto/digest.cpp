/*
 * Computes message digests into a local array and copies the result to out only on success, so a
 * failed call leaves out unchanged. The SHA and SM3 entries share digestInto, which selects the
 * length and the routine by Algorithm; md5Digest stands apart, as it hashes a prefix of its input
 * and fills a ByteString.
 */
#include "vemora/crypto/digest.h"

#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include "vemora/crypto/sm3.h"

namespace vemora {
namespace {

enum class Algorithm { Sha1, Sha256, Sha384, Sha512, Sm3 };

// Must equal the number of bytes compute writes for the same algorithm, because digestInto copies
// this many out of its array.
u32 digestLength(Algorithm a) {
  switch (a) {
    case Algorithm::Sha1: return 20;
    case Algorithm::Sha256: return 32;
    case Algorithm::Sha384: return 48;
    case Algorithm::Sha512: return 64;
    case Algorithm::Sm3: return 32;
  }
  return 0;
}

int compute(Algorithm a, const u8 *in, size_t n, u8 *out) {
  switch (a) {
    case Algorithm::Sha1: return mbedtls_sha1_ret(in, n, out);
    case Algorithm::Sha256: return mbedtls_sha256_ret(in, n, out, 0);
    // SHA-384 comes from the SHA-512 routine; the last argument, 1, selects it.
    case Algorithm::Sha384: return mbedtls_sha512_ret(in, n, out, 1);
    case Algorithm::Sha512: return mbedtls_sha512_ret(in, n, out, 0);
    case Algorithm::Sm3: {
      Sm3Context ctx;
      sm3Init(&ctx);
      sm3Update(&ctx, in, n);
      sm3Final(out, &ctx);
      return 0;
    }
  }
  return -1;
}

int digestInto(Algorithm a, ByteBuffer &out, const ByteString &in) {
  // Checked before the capacity, so an empty input gives -1 even when out is too small.
  if (in.isEmpty()) return -1;
  u32 length = digestLength(a);
  if (out.maxLength() < length) return -2;
  // Sized for SHA-512, the longest digest here.
  u8 digest[64];
  if (compute(a, in.data(), in.length(), digest) != 0) return -1;
  out.clear();
  out.append(digest, length);
  return 0;
}

}  // namespace

int md5Digest(ByteString &out, const ByteString &in, unsigned length) {
  if (in.length() < length) return -1;
  u8 digest[16];
  if (mbedtls_md5_ret(in.data(), length, digest) != 0) return -1;
  out = ByteString(digest, 16);
  return 0;
}

int sha1Digest(ByteBuffer &out, const ByteString &in) { return digestInto(Algorithm::Sha1, out, in); }
int sha256Digest(ByteBuffer &out, const ByteString &in) { return digestInto(Algorithm::Sha256, out, in); }
int sha384Digest(ByteBuffer &out, const ByteString &in) { return digestInto(Algorithm::Sha384, out, in); }
int sha512Digest(ByteBuffer &out, const ByteString &in) { return digestInto(Algorithm::Sha512, out, in); }
int sm3Digest(ByteBuffer &out, const ByteString &in) { return digestInto(Algorithm::Sm3, out, in); }

}  // namespace vemora
