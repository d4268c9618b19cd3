/*
 * Compares the library's RSA, big-number and PKCS#1 code with OpenSSL, and checks its error codes.
 * Byte order is the thing to watch: rsaPublicEncrypt and the PKCS#1 blocks have the least
 * significant byte first, while the RSA class, BigNum's byte conversions and OpenSSL have the most
 * significant first. reversed carries values between the two. ReferenceKey supplies OpenSSL's keys
 * and raw operations, and GeneratedKey holds the buffers that the library's own key functions
 * fill.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tests/vemora/crypto/openssl_reference.h"
#include "vemora/crypto/bignum.h"
#include "vemora/crypto/pkcs1.h"
#include "vemora/crypto/rsa.h"
#include "vemora/crypto/rsa_octets.h"

namespace vemora {
namespace {

using reference::Bytes;

// Lets a Bn free its number even when a failed ASSERT leaves the test early.
struct BnDeleter { void operator()(BIGNUM *b) const { BN_free(b); } };
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// An OpenSSL key and its components, big-endian.
struct ReferenceKey {
  // EVP_RSA_gen uses the public exponent 65537, on which the tests of rsaPublicEncrypt rely.
  explicit ReferenceKey(unsigned bits) : pkey(EVP_RSA_gen(bits), EVP_PKEY_free), size(bits / 8) {}
  Bytes component(const char *name, size_t length) const {
    // A null pointer makes OpenSSL allocate the number, so it is freed below.
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(pkey.get(), name, &bn);
    Bytes out(length);
    // Pads with leading zeros to the asked length: the exponent 65537 in 4 bytes is 00 01 00 01.
    BN_bn2binpad(bn, out.data(), static_cast<int>(length));
    BN_free(bn);
    return out;
  }
  // Raw RSA without padding: the public or the private operation.
  Bytes raw(const Bytes &in, bool publicOperation) const {
    // With no padding, encryption is m^e mod n and decryption c^d mod n. The input must be as long
    // as the modulus and below it in value.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
    publicOperation ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    Bytes out(size);
    size_t n = out.size();
    int rc = publicOperation ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                             : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size());
    EVP_PKEY_CTX_free(ctx);
    // An empty result makes a comparison fail, where a buffer of zeros could be taken for output.
    if (rc <= 0) out.clear();
    return out;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey;
  size_t size;
};

Bytes reversed(Bytes b) {
  std::reverse(b.begin(), b.end());
  return b;
}

// A big-endian number of this length that is below any modulus with its top bit set: clearing the
// top bit keeps it under 2^(8 * size - 1).
Bytes belowModulus(size_t size) {
  Bytes in = reference::random(size);
  in[0] &= 0x7F;
  return in;
}

TEST(RsaPublicOperation, AgreesWithOpenSslOnReversedBytes) {
  for (unsigned bits : {1024u, 2048u}) {
    ReferenceKey key(bits);
    Bytes modulusLsbFirst = reversed(key.component(OSSL_PKEY_PARAM_RSA_N, key.size));
    Bytes exponentLsbFirst = reversed(key.component(OSSL_PKEY_PARAM_RSA_E, 4));
    for (int round = 0; round < 3; ++round) {
      Bytes in = belowModulus(key.size);
      ByteString out;
      // No exponent is passed, so the result can agree with OpenSSL because the key's exponent is
      // 65537. Input and output both have the least significant byte first and are turned around
      // for the comparison.
      ASSERT_EQ(0, rsaPublicEncrypt(ByteString(modulusLsbFirst.data(), static_cast<u32>(key.size)),
                                    ByteString(reversed(in).data(), static_cast<u32>(key.size)), out));
      EXPECT_EQ(reference::toHex(key.raw(in, true)), reference::toHex(reversed(Bytes(out.data(), out.data() + out.length()))));
    }
  }
}

TEST(RsaPublicOperation, ErrorCodes) {
  // The exponent is 65537 with its least significant byte first. The input, all 01 bytes, is below
  // the modulus of all FF bytes, so the valid calls do not fail on its value.
  Bytes modulus(128, 0xFF), exponent = {1, 0, 1, 0}, in(128, 1), out(128);
  RsaKeyBlock key{1024, modulus.data(), exponent.data()};
  unsigned outLength = 128;
  const char *input = reinterpret_cast<const char *>(in.data());
  char *output = reinterpret_cast<char *>(out.data());
  EXPECT_EQ(RSA_ERR_NULL_ARGUMENT, rsaPublicOperation(nullptr, input, 128, output, &outLength));
  EXPECT_EQ(RSA_ERR_NULL_ARGUMENT, rsaPublicOperation(&key, input, 128, output, nullptr));
  for (u32 bits : {0u, 2049u}) {
    RsaKeyBlock bad{bits, modulus.data(), exponent.data()};
    EXPECT_EQ(RSA_ERR_KEY_SIZE, rsaPublicOperation(&bad, input, 128, output, &outLength)) << bits;
  }
  RsaKeyBlock noModulus{1024, nullptr, exponent.data()};
  EXPECT_EQ(RSA_ERR_KEY_MISSING, rsaPublicOperation(&noModulus, input, 128, output, &outLength));
  EXPECT_EQ(RSA_ERR_LENGTH, rsaPublicOperation(&key, input, 127, output, &outLength));
  unsigned asked = 0;
  // A null output asks for the length alone: the call succeeds and reports 128 bytes.
  EXPECT_EQ(0, rsaPublicOperation(&key, input, 128, nullptr, &asked));
  EXPECT_EQ(128u, asked);
  // The input must be strictly below the modulus; one equal to it fails in the operation itself,
  // not in the length check.
  Bytes atModulus(128, 0xFF);
  EXPECT_EQ(RSA_ERR_OPERATION, rsaPublicOperation(&key, reinterpret_cast<const char *>(atModulus.data()), 128, output, &outLength));
  // Room for 100 bytes is too little. The call fails but still reports the 128 it needs.
  unsigned shortRoom = 100;
  EXPECT_EQ(RSA_ERR_LENGTH, rsaPublicOperation(&key, input, 128, output, &shortRoom));
  EXPECT_EQ(128u, shortRoom);
  ByteString result;
  // A 64-byte modulus is refused although the input has the same length; the next line has a
  // modulus of 128 bytes with an input one byte short.
  EXPECT_EQ(-1, rsaPublicEncrypt(ByteString(static_cast<u8>(0xFF), 64), ByteString(static_cast<u8>(1), 64), result));
  EXPECT_EQ(-1, rsaPublicEncrypt(ByteString(static_cast<u8>(0xFF), 128), ByteString(static_cast<u8>(1), 127), result));
  // RSA::Encrypt takes the exponent with the most significant byte first, so this is 3.
  u8 big[4] = {0, 0, 0, 3};
  EXPECT_EQ(-1, RSA::Encrypt(1024, big, modulus.data(), atModulus.data(), 128, out.data(), 128));
}

TEST(BigNum, ArithmeticAgreesWithOpenSsl) {
  BN_CTX *ctx = BN_CTX_new();
  for (int round = 0; round < 20; ++round) {
    // 8 digits of 32 bits hold the 32 random bytes.
    const u16 n = 8;
    Bytes mb = reference::random(32), bb = reference::random(32), eb = reference::random(32);
    // Byte 31 is the least significant. Setting its low bit makes the modulus odd and keeps it
    // from being zero.
    mb[31] |= 1;
    // Two full-length numbers mostly give a quotient of 0 or 1. Every third round, from round 0,
    // clears the top 24 bits of the modulus, so quotients get longer and the division meets a
    // small leading digit.
    if (round % 3 == 0) mb[0] = 0, mb[1] = 0, mb[2] = 0;  // a modulus shorter than its digits
    Bn m(BN_bin2bn(mb.data(), 32, nullptr)), b(BN_bin2bn(bb.data(), 32, nullptr)), e(BN_bin2bn(eb.data(), 32, nullptr));
    BigNum::Digit dm[n], db[n], de[n], r[n], quotient[n];
    BigNum::fromBytes(32, mb.data(), n, dm);
    BigNum::fromBytes(32, bb.data(), n, db);
    BigNum::fromBytes(32, eb.data(), n, de);
    Bytes got(32);

    Bn expected(BN_new()), q(BN_new());
    // BN_div and longDivide both take the quotient first and the remainder second.
    BN_div(q.get(), expected.get(), b.get(), m.get(), ctx);
    BigNum::longDivide(quotient, r, db, n, dm, n);
    BigNum::toBytes(n, r, 32, got.data());
    Bytes want(32);
    BN_bn2binpad(expected.get(), want.data(), 32);
    EXPECT_EQ(reference::toHex(want), reference::toHex(got)) << "remainder";
    BigNum::toBytes(n, quotient, 32, got.data());
    BN_bn2binpad(q.get(), want.data(), 32);
    EXPECT_EQ(reference::toHex(want), reference::toHex(got)) << "quotient";

    // Reduces the base in place, so input and output share an array. OpenSSL keeps the unreduced b
    // below; the power, the gcd and the inverse modulo m are the same for both.
    BigNum::Mod(db, db, n, dm, n);
    BigNum::powMod(r, db, de, n, dm, n);
    BN_mod_exp(expected.get(), b.get(), e.get(), m.get(), ctx);
    BigNum::toBytes(n, r, 32, got.data());
    BN_bn2binpad(expected.get(), want.data(), 32);
    EXPECT_EQ(reference::toHex(want), reference::toHex(got)) << "powMod";

    BigNum::Digit g[n];
    BigNum::gcd(g, db, dm, n);
    BN_gcd(expected.get(), b.get(), m.get(), ctx);
    BigNum::toBytes(n, g, 32, got.data());
    BN_bn2binpad(expected.get(), want.data(), 32);
    EXPECT_EQ(reference::toHex(want), reference::toHex(got)) << "gcd";
    // An inverse exists only when the gcd is 1. expected still holds the gcd here and is
    // overwritten inside the branch.
    if (BN_is_one(expected.get())) {
      BigNum::invMod(r, db, dm, n);
      BN_mod_inverse(expected.get(), b.get(), m.get(), ctx);
      BigNum::toBytes(n, r, 32, got.data());
      BN_bn2binpad(expected.get(), want.data(), 32);
      EXPECT_EQ(reference::toHex(want), reference::toHex(got)) << "invMod";
    }
  }
  BN_CTX_free(ctx);
}

TEST(BigNum, ByteHelpers) {
  u8 bytes[3] = {0x00, 0xFF, 0xFF};
  // The carry has to run through both FF bytes: 00FFFF + 1 = 010000.
  BigNum::addToBytes(bytes, 3, 1);
  EXPECT_EQ("010000", reference::toHex(bytes, 3));
  u8 other[2] = {0x00, 0xFF};
  BigNum::addToBytes(other, 2, 2);
  EXPECT_EQ("0101", reference::toHex(other, 2));
  BigNum::Digit q;
  // The low digit comes first, so this is 5 * 2^32, and dividing by 5 gives 2^32, one more than a
  // digit can hold.
  BigNum::Digit dividend[2] = {0, 5};
  BigNum::Div(&q, dividend, 5);
  EXPECT_EQ(0xFFFFFFFFu, q) << "a quotient that does not fit one digit saturates";
  // The divisor is the second digit of zero, so this is 7 divided by 0. The first quotient digit
  // must change from 9 to 0, and the null pointer asks for no remainder.
  BigNum::Digit zero[2] = {7, 0}, out[2] = {9, 9};
  BigNum::longDivide(out, nullptr, zero, 2, zero + 1, 1);
  EXPECT_EQ(0u, out[0]);
}

TEST(RsaPrimeGen, MillerRabinRefusesPseudoprimesAndAcceptsPrimes) {
  // The composites are ones that weak tests let through. 341 = 11 * 31 passes Fermat's test to
  // base 2, 2047 = 23 * 89 passes Miller-Rabin to base 2, and 3215031751 passes it to bases 2, 3,
  // 5 and 7. The values 1, 2 and 3 check the small end.
  struct Case { u64 value; int prime; } cases[] = {
      {341, 0}, {561, 0}, {645, 0}, {1105, 0}, {1729, 0}, {2047, 0}, {3277, 0}, {4033, 0}, {4681, 0},
      {3215031751ull, 0}, {4294967297ull, 0}, {2, 1}, {3, 1}, {251, 1}, {257, 1}, {65537, 1},
      {4294967291ull, 1}, {18446744073709551557ull, 1}, {1, 0}, {9, 0}};
  for (auto &c : cases) {
    // Splits the value with the low digit first: 4294967297 becomes {1, 1}.
    BigNum::Digit a[2] = {static_cast<u32>(c.value), static_cast<u32>(c.value >> 32)};
    EXPECT_EQ(c.prime, RsaPrimeGen::passesMillerRabin(a, 2)) << c.value;
  }
}

// Owns the buffers of a key and the RsaPrivateKey that points into them. For 512 bits the modulus
// and d take 64 bytes, and each prime and CRT value 32. A copy of this object would still point
// into the buffers of the first.
struct GeneratedKey {
  explicit GeneratedKey(u32 bits, i32 large) : spec{bits, large}, size(bits / 8), half(bits / 16) {
    for (auto *v : {&d, &reserved}) v->resize(size);
    for (auto *v : {&p, &q, &dP, &dQ, &qInv}) v->resize(half);
    n.resize(size);
    e.resize(4);
    // The pointers are taken after the resizing, since resize moves a vector's storage.
    priv = {d.data(), reserved.data(), p.data(), q.data(), dP.data(), dQ.data(), qInv.data()};
  }
  RsaKeySpec spec;
  size_t size, half;
  Bytes d, reserved, p, q, dP, dQ, qInv, n, e;
  RsaPrivateKey priv;
};

TEST(Rsa, GeneratedKeysAreSoundAndDecryptByCrt) {
  BN_CTX *ctx = BN_CTX_new();
  for (i32 large : {1, 0}) {
    GeneratedKey key(512, large);
    ASSERT_EQ(0, RSA::GenerateKey(key.spec, key.e.data(), key.n.data(), key.priv));
    // The spec's second value picks the exponent: 1 gives 65537 and 0 gives 3, written big-endian
    // in 4 bytes.
    EXPECT_EQ(large ? "00010001" : "00000003", reference::toHex(key.e));
    Bn p(BN_bin2bn(key.p.data(), 32, nullptr)), q(BN_bin2bn(key.q.data(), 32, nullptr));
    EXPECT_GT(BN_cmp(p.get(), q.get()), 0) << "prime1 is the larger";
    EXPECT_EQ(1, BN_check_prime(p.get(), ctx, nullptr));
    EXPECT_EQ(1, BN_check_prime(q.get(), ctx, nullptr));
    Bn n(BN_new());
    BN_mul(n.get(), p.get(), q.get(), ctx);
    EXPECT_EQ(0, BN_cmp(n.get(), Bn(BN_bin2bn(key.n.data(), 64, nullptr)).get()));
    for (int round = 0; round < 3; ++round) {
      // m must stay below n, because decryption gives back m mod n.
      Bytes m = belowModulus(64), c(64), back(64);
      ASSERT_EQ(0, RSA::Encrypt(512, key.e.data(), key.n.data(), m.data(), 64, c.data(), 64));
      ASSERT_EQ(0, RSA::DecryptCrt(512, c.data(), 64, back.data(), 64, key.p.data(), key.q.data(), key.dP.data(),
                                   key.dQ.data(), key.qInv.data()));
      EXPECT_EQ(reference::toHex(m), reference::toHex(back));
    }
  }
  GeneratedKey unsupported(500, 1);
  EXPECT_EQ(-1, RSA::GenerateKey(unsupported.spec, unsupported.e.data(), unsupported.n.data(), unsupported.priv));
  BN_CTX_free(ctx);
}

TEST(Rsa, CompleteKeyOrdersPrimesAndMatchesOpenSsl) {
  ReferenceKey reference(1024);
  GeneratedKey key(1024, 1);
  // Give the smaller prime first: completion swaps them.
  Bytes p = reference.component(OSSL_PKEY_PARAM_RSA_FACTOR1, 64), q = reference.component(OSSL_PKEY_PARAM_RSA_FACTOR2, 64);
  // Both primes have 64 big-endian bytes, so comparing them byte by byte compares their values.
  bool pLarger = std::lexicographical_compare(q.begin(), q.end(), p.begin(), p.end());
  key.p = pLarger ? q : p;
  key.q = pLarger ? p : q;
  // Assigning to a vector may give it new storage, so the pointers taken in the constructor are
  // set again.
  key.priv.prime1 = key.p.data();
  key.priv.prime2 = key.q.data();
  RsaPublicKey pub{key.e.data(), key.n.data()};
  // Of the key's numbers just the two primes are filled in so far; n and the CRT values checked
  // below come out of this call.
  ASSERT_EQ(0, RSA::CompleteKey(key.spec, key.priv, pub));
  EXPECT_EQ(reference::toHex(reference.component(OSSL_PKEY_PARAM_RSA_N, 128)), reference::toHex(key.n));
  EXPECT_EQ(reference::toHex(pLarger ? p : q), reference::toHex(key.p));
  Bytes m = belowModulus(128), sig(128);
  // Applying the private operation to m directly is raw signing, so the result must equal
  // OpenSSL's even though the CRT values are not compared one by one.
  ASSERT_EQ(0, RSA::DecryptCrt(1024, m.data(), 128, sig.data(), 128, key.p.data(), key.q.data(), key.dP.data(),
                               key.dQ.data(), key.qInv.data()));
  EXPECT_EQ(reference::toHex(reference.raw(m, false)), reference::toHex(sig));
}

TEST(Pkcs1, SignatureBlockLayout) {
  Bytes buffer(128, 0);
  Bytes digest = reference::random(20);
  std::copy(digest.begin(), digest.end(), buffer.begin());
  ASSERT_EQ(0, pkcs1Pad(buffer.data(), 20, 128, PKCS1_SIGN_SHA1));
  Bytes block = reversed(buffer);
  EXPECT_EQ(0x00, block[0]);
  EXPECT_EQ(0x01, block[1]);
  // 2 bytes of head, 90 of FF, the 00 separator, 15 of DigestInfo header and 20 of digest make the
  // 128.
  EXPECT_EQ(90, std::count(block.begin() + 2, block.begin() + 92, 0xFF));
  EXPECT_EQ(0x00, block[92]);
  // The header names SHA-1 and ends in 04 14, an octet string of 20 bytes. The digest follows in
  // its own order, although the rest of the buffer was written backwards.
  EXPECT_EQ("3021300906052b0e03021a05000414", reference::toHex(block.data() + 93, 15));
  EXPECT_EQ(reference::toHex(digest), reference::toHex(block.data() + 108, 20));
}

TEST(Pkcs1, PadThenUnpadGivesTheDataBack) {
  struct Case { int type; u32 length; } cases[] = {
      {PKCS1_SIGN_SHA1, 20}, {PKCS1_SIGN_MD5, 16}, {PKCS1_SIGN_MD2, 16}, {PKCS1_SIGN_RAW, 50}, {PKCS1_SIGN_SHA256, 32},
      {PKCS1_SIGN_SHA384, 48}, {PKCS1_SIGN_SHA512, 64}, {PKCS1_ENCRYPT, 100}, {PKCS1_ENCRYPT, 0}};
  for (auto &c : cases) {
    Bytes data = reference::random(c.length), buffer(128);
    std::copy(data.begin(), data.end(), buffer.begin());
    ASSERT_EQ(0, pkcs1Pad(buffer.data(), c.length, 128, c.type)) << std::hex << c.type;
    // Starts at -1 so that the case of length 0 shows the length was really written.
    short length = -1;
    ASSERT_EQ(0, pkcs1Unpad(buffer.data(), 128, &length, c.type)) << std::hex << c.type;
    EXPECT_EQ(static_cast<short>(c.length), length);
    EXPECT_EQ(reference::toHex(data), reference::toHex(buffer.data(), c.length));
  }
}

TEST(Pkcs1, RefusesWhatDoesNotFitOrDoesNotParse) {
  Bytes buffer(128, 0x11);
  // 00, the block type and the separator take 3 bytes: 128 - 3 - 118 leaves 7 for padding, while
  // 117 leaves the 8 required.
  EXPECT_EQ(-1, pkcs1Pad(buffer.data(), 118, 128, PKCS1_ENCRYPT)) << "fewer than 8 padding octets";
  EXPECT_EQ(0, pkcs1Pad(buffer.data(), 117, 128, PKCS1_ENCRYPT));
  EXPECT_EQ(-1, pkcs1Pad(buffer.data(), 21, 128, PKCS1_SIGN_SHA1)) << "a digest of the wrong length";
  // The digest alone would fill the block, with no room for its header and padding.
  EXPECT_EQ(-1, pkcs1Pad(buffer.data(), 64, 64, PKCS1_SIGN_SHA512));
  // PKCS1_PAD8 adds at least one byte, so data that fills the whole block cannot be padded.
  EXPECT_EQ(-1, pkcs1Pad(buffer.data(), 128, 128, PKCS1_PAD8));
  Bytes untouched = buffer;
  // An unknown type is not an error: the call returns 0 and changes nothing.
  EXPECT_EQ(0, pkcs1Pad(buffer.data(), 10, 128, 0x3333));
  EXPECT_EQ(untouched, buffer);

  Bytes block(128);
  ASSERT_EQ(0, pkcs1Pad(block.data(), 20, 128, PKCS1_SIGN_SHA1));
  short length;
  // The buffer is backwards, so index i is byte 127 - i of the block. In turn these hit the
  // leading 00, the block type, an FF of the padding, the separator at 92 and the last header byte
  // at 107, which gives the digest's length.
  struct Corruption { size_t index; u8 value; } corruptions[] = {{127, 0x01}, {126, 0x02}, {100, 0xFE}, {35, 0x01}, {20, 0x31}};
  for (auto &c : corruptions) {
    Bytes bad = block;
    bad[c.index] = c.value;
    EXPECT_EQ(-1, pkcs1Unpad(bad.data(), 128, &length, PKCS1_SIGN_SHA1)) << c.index;
  }
  EXPECT_EQ(-1, pkcs1Unpad(block.data(), 128, &length, PKCS1_SIGN_SHA256)) << "another digest type";
  EXPECT_EQ(-1, pkcs1Unpad(block.data(), 128, &length, PKCS1_ENCRYPT)) << "another block type";
}

TEST(Pkcs1, FixedLengthPaddings) {
  // Pads to the next multiple of 8 or 16 and writes the pad length into each added byte: 5 bytes
  // get three of 03. Data already at a multiple, or empty, gets a full extra block.
  struct Case { int type; u32 length; const char *tail; } cases[] = {
      {PKCS1_PAD8, 5, "030303"}, {PKCS1_PAD8, 8, "0808080808080808"}, {PKCS1_PAD16, 15, "01"}, {PKCS1_PAD16, 0, "10101010101010101010101010101010"}};
  for (auto &c : cases) {
    // EE differs from the expected pad bytes, so a byte that was not written shows up.
    Bytes buffer(32, 0xEE);
    ASSERT_EQ(0, pkcs1Pad(buffer.data(), c.length, 32, c.type));
    EXPECT_EQ(c.tail, reference::toHex(buffer.data() + c.length, std::strlen(c.tail) / 2));
  }
}

TEST(Pkcs1, BlocksTravelBothWaysWithOpenSsl) {
  ReferenceKey key(1024);
  Bytes modulusLsbFirst = reversed(key.component(OSSL_PKEY_PARAM_RSA_N, 128));
  // Our signature block, signed raw by OpenSSL, verifies as a PKCS#1 v1.5 SHA-256 signature.
  Bytes digest = reference::digest("SHA256", {'m'}), buffer(128);
  std::copy(digest.begin(), digest.end(), buffer.begin());
  ASSERT_EQ(0, pkcs1Pad(buffer.data(), 32, 128, PKCS1_SIGN_SHA256));
  // OpenSSL wants the most significant byte first. The block's leading 00 keeps it below the
  // modulus.
  Bytes signature = key.raw(reversed(buffer), false);
  EVP_PKEY_CTX *verify = EVP_PKEY_CTX_new(key.pkey.get(), nullptr);
  EVP_PKEY_verify_init(verify);
  EVP_PKEY_CTX_set_rsa_padding(verify, RSA_PKCS1_PADDING);
  // With the digest type set, OpenSSL builds the DigestInfo header itself, so it is handed the
  // bare 32-byte digest.
  EVP_PKEY_CTX_set_signature_md(verify, EVP_sha256());
  EXPECT_EQ(1, EVP_PKEY_verify(verify, signature.data(), signature.size(), digest.data(), digest.size()));
  EVP_PKEY_CTX_free(verify);

  // An OpenSSL signature opened with our public operation parses to the digest.
  EVP_PKEY_CTX *sign = EVP_PKEY_CTX_new(key.pkey.get(), nullptr);
  EVP_PKEY_sign_init(sign);
  EVP_PKEY_CTX_set_rsa_padding(sign, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(sign, EVP_sha256());
  Bytes theirs(128);
  // EVP_PKEY_sign reads n as the room available and writes back the length used.
  size_t n = theirs.size();
  ASSERT_EQ(1, EVP_PKEY_sign(sign, theirs.data(), &n, digest.data(), digest.size()));
  EVP_PKEY_CTX_free(sign);
  ByteString opened;
  // The opened block comes out with its least significant byte first, just as pkcs1Unpad takes it,
  // so it is not reversed again.
  ASSERT_EQ(0, rsaPublicEncrypt(ByteString(modulusLsbFirst.data(), 128), ByteString(reversed(theirs).data(), 128), opened));
  short length = 0;
  ASSERT_EQ(0, pkcs1Unpad(opened.data(), 128, &length, PKCS1_SIGN_SHA256));
  EXPECT_EQ(reference::toHex(digest), reference::toHex(opened.data(), static_cast<size_t>(length)));

  // Our encryption block, encrypted with our public operation, opens with OpenSSL's PKCS#1 decryption.
  Bytes secret = {'p', 'i', 'n', '1', '2', '3'}, block(128);
  std::copy(secret.begin(), secret.end(), block.begin());
  ASSERT_EQ(0, pkcs1Pad(block.data(), 6, 128, PKCS1_ENCRYPT));
  ByteString encrypted;
  // pkcs1Pad has already left the block in the order rsaPublicEncrypt takes, so it goes in as it
  // is.
  ASSERT_EQ(0, rsaPublicEncrypt(ByteString(modulusLsbFirst.data(), 128), ByteString(block.data(), 128), encrypted));
  EVP_PKEY_CTX *decrypt = EVP_PKEY_CTX_new(key.pkey.get(), nullptr);
  EVP_PKEY_decrypt_init(decrypt);
  EVP_PKEY_CTX_set_rsa_padding(decrypt, RSA_PKCS1_PADDING);
  Bytes plain(128);
  n = plain.size();
  // The cipher text is turned around for OpenSSL, which reads the most significant byte first.
  Bytes wire = reversed(Bytes(encrypted.data(), encrypted.data() + 128));
  ASSERT_EQ(1, EVP_PKEY_decrypt(decrypt, plain.data(), &n, wire.data(), wire.size()));
  EVP_PKEY_CTX_free(decrypt);
  // n now holds the length found by removing the padding, 6 for "pin123".
  plain.resize(n);
  EXPECT_EQ(secret, plain);
}

}  // namespace
}  // namespace vemora
