/*
 * Tests the buffer-level wrappers for random bytes, digests, triple DES and SM4. Random input goes
 * through a wrapper and through OpenSSL, and both results must match. The rest of the checks pin
 * down the contract: return codes for bad arguments, how the capacity of the output buffer limits
 * a call, and that a successful call replaces old content. The small helpers convert between the
 * library's byte types and the reference's vector.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/vemora/crypto/openssl_reference.h"
#include "vemora/crypto/cipher.h"
#include "vemora/crypto/digest.h"
#include "vemora/crypto/random.h"

namespace vemora {
namespace {

using reference::Bytes;

ByteString bs(const Bytes &b) { return ByteString(b.data(), static_cast<u32>(b.size())); }
Bytes bytes(const ByteBuffer &b) { return Bytes(b.data(), b.data() + b.length()); }
Bytes bytes(const ByteString &b) { return Bytes(b.data(), b.data() + b.length()); }

TEST(RandomBytes, LengthsAndRefusals) {
  ByteBuffer out(16);
  // Four bytes already in the buffer show two things: refused calls leave them alone, and a
  // successful one replaces them, giving a length of 16 and not 20.
  out.append(ByteString("keep"));
  EXPECT_EQ(-1, randomBytes(0, out));
  EXPECT_EQ(-1, randomBytes(-5, out));
  EXPECT_EQ(-1, randomBytes(17, out)) << "does not fit";
  EXPECT_EQ(ByteString("keep"), out.toByteString());
  ASSERT_EQ(0, randomBytes(16, out));
  EXPECT_EQ(16u, out.length());
  ByteBuffer other(16);
  ASSERT_EQ(0, randomBytes(16, other));
  // Two honest 16-byte draws are equal with a probability of 2^-128, so a failure here means
  // repeated output.
  EXPECT_NE(out.toByteString(), other.toByteString());
  ByteBuffer large(5000);
  ASSERT_EQ(0, randomBytes(5000, large)) << "longer than one generator request";
  EXPECT_EQ(5000u, large.length());
}

TEST(RandomBytes, EveryByteValueOccurs) {
  // 64 KiB from an unbiased source miss a given value with a probability of about e^-256.
  Bytes drawn(65536);
  arc4Bytes(drawn.data(), static_cast<int>(drawn.size()));
  // 0xFF is the value to look for because a generator that reduces its output modulo 255 yields 0
  // to 254 and misses it.
  EXPECT_NE(drawn.end(), std::find(drawn.begin(), drawn.end(), 0xFF));
  ByteBuffer mixed(65536);
  ASSERT_EQ(0, randomBytes(65536, mixed));
  Bytes m = bytes(mixed);
  EXPECT_NE(m.end(), std::find(m.begin(), m.end(), 0xFF));
}

TEST(Digests, AgreeWithOpenSsl) {
  struct Case { const char *name; int (*fn)(ByteBuffer &, const ByteString &); u32 size; } cases[] = {
      {"SHA1", sha1Digest, 20}, {"SHA256", sha256Digest, 32}, {"SHA384", sha384Digest, 48},
      {"SHA512", sha512Digest, 64}, {"SM3", sm3Digest, 32}};
  for (auto &c : cases) {
    for (size_t n : {1, 3, 200}) {
      Bytes in = reference::random(n);
      ByteBuffer out(64);
      // The digest must replace this text; if it were appended, the hex comparison below would
      // fail.
      out.append(ByteString("old"));
      ASSERT_EQ(0, c.fn(out, bs(in))) << c.name;
      EXPECT_EQ(reference::toHex(reference::digest(c.name, in)), reference::toHex(bytes(out))) << c.name;
    }
    // Empty input and a short output buffer have different codes, -1 and -2. For SHA1 a capacity
    // of 19 fails and 20 is enough.
    ByteBuffer out(64), tooSmall(c.size - 1), exact(c.size);
    EXPECT_EQ(-1, c.fn(out, ByteString())) << c.name;
    EXPECT_EQ(-2, c.fn(tooSmall, ByteString("x"))) << c.name;
    EXPECT_EQ(0, c.fn(exact, ByteString("x"))) << c.name;
  }
}

TEST(Digests, Md5OfAPrefix) {
  ByteString out;
  // The length argument decides what is hashed: 0 gives the MD5 of the empty message although the
  // input holds three bytes, and 3 of "abcdef" gives that of "abc". A length beyond the input is
  // refused.
  ASSERT_EQ(0, md5Digest(out, ByteString("abc"), 0));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", reference::toHex(bytes(out)));
  ASSERT_EQ(0, md5Digest(out, ByteString("abcdef"), 3));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", reference::toHex(bytes(out)));
  EXPECT_EQ(-1, md5Digest(out, ByteString("ab"), 3));
}

TEST(Des3Cipher, AgreesWithOpenSslAndRefusesBadArguments) {
  // The four rows pair both key lengths with both directions and both modes. A 16-byte key is
  // two-key triple DES, where the first key is used again as the third.
  struct Case { CipherMode mode; size_t keyLength; const char *name; bool encrypt; } cases[] = {
      {CIPHER_ECB_ENCRYPT, 16, "DES-EDE-ECB", true}, {CIPHER_ECB_DECRYPT, 24, "DES-EDE3-ECB", false},
      {CIPHER_CBC_ENCRYPT, 24, "DES-EDE3-CBC", true}, {CIPHER_CBC_DECRYPT, 16, "DES-EDE-CBC", false}};
  for (auto &c : cases) {
    // The input has 40 bytes but 32 are asked for, so the result must cover just the first four
    // blocks. The IV is passed in ECB mode too and must have no effect there, since OpenSSL gets
    // none.
    Bytes key = reference::random(c.keyLength), iv = reference::random(8), in = reference::random(40);
    bool cbc = c.mode == CIPHER_CBC_ENCRYPT || c.mode == CIPHER_CBC_DECRYPT;
    ByteString out;
    ASSERT_EQ(0, des3Cipher(out, c.mode, bs(in), 32, bs(key), bs(iv))) << c.name;
    Bytes first32(in.begin(), in.begin() + 32);
    EXPECT_EQ(reference::cipher(c.name, key, cbc ? iv : Bytes(), first32, c.encrypt), bytes(out)) << c.name;
  }
  ByteString out, key16(static_cast<u8>(1), 16), iv8(static_cast<u8>(0), 8);
  // One argument is wrong per call: a length that is no multiple of 8, a length beyond the input,
  // a 20-byte key, a 16-byte IV, and the mode value 5.
  EXPECT_EQ(-1, des3Cipher(out, CIPHER_ECB_ENCRYPT, ByteString(static_cast<u8>(0), 12), 12, key16, iv8));
  EXPECT_EQ(-1, des3Cipher(out, CIPHER_ECB_ENCRYPT, ByteString(static_cast<u8>(0), 8), 16, key16, iv8));
  EXPECT_EQ(-1, des3Cipher(out, CIPHER_ECB_ENCRYPT, ByteString(static_cast<u8>(0), 8), 8, ByteString(static_cast<u8>(1), 20), iv8));
  EXPECT_EQ(-1, des3Cipher(out, CIPHER_CBC_ENCRYPT, ByteString(static_cast<u8>(0), 8), 8, key16, ByteString(static_cast<u8>(0), 16)));
  EXPECT_EQ(-1, des3Cipher(out, static_cast<CipherMode>(5), ByteString(static_cast<u8>(0), 8), 8, key16, iv8));
}

TEST(Sm4Cipher, RoundTripsAndAgreesWithOpenSsl) {
  Bytes key = reference::random(16), iv = reference::random(16), in = reference::random(48);
  // 48 bytes are exactly three blocks, so a full buffer must be accepted. The encrypted buffer is
  // used again for ECB below while still full, which works because its content is replaced.
  ByteBuffer encrypted(48), decrypted(48);
  ASSERT_EQ(0, sm4Cipher(encrypted, CIPHER_CBC_ENCRYPT, bs(in), bs(key), bs(iv)));
  EXPECT_EQ(reference::cipher("SM4-CBC", key, iv, in, true), bytes(encrypted));
  ASSERT_EQ(0, sm4Cipher(decrypted, CIPHER_CBC_DECRYPT, encrypted.toByteString(), bs(key), bs(iv)));
  EXPECT_EQ(in, bytes(decrypted));
  // ECB accepts an empty IV, whereas the last check of this test shows CBC refusing one of 8
  // bytes.
  ASSERT_EQ(0, sm4Cipher(encrypted, CIPHER_ECB_ENCRYPT, bs(in), bs(key), ByteString()));
  EXPECT_EQ(reference::cipher("SM4-ECB", key, {}, in, true), bytes(encrypted));

  ByteBuffer small(32);
  EXPECT_EQ(-1, sm4Cipher(small, CIPHER_ECB_ENCRYPT, bs(in), bs(key), ByteString())) << "out too small";
  EXPECT_EQ(-1, sm4Cipher(encrypted, CIPHER_ECB_ENCRYPT, ByteString(static_cast<u8>(0), 20), bs(key), ByteString()));
  EXPECT_EQ(-1, sm4Cipher(encrypted, CIPHER_ECB_ENCRYPT, bs(in), ByteString(static_cast<u8>(0), 8), ByteString()));
  EXPECT_EQ(-1, sm4Cipher(encrypted, CIPHER_CBC_ENCRYPT, bs(in), bs(key), ByteString(static_cast<u8>(0), 8)));
}

}  // namespace
}  // namespace vemora
