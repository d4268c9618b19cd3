// The RezaZad flat crypto interface against the host's crypto library: digests and chaining values, ciphers
// by key id and the AES mode layer, RSA by padding selector, the ME 9 block, Base64 and PKCS #7 packing.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/md5.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>

#include "karnelo/Alg/AlgCipher.h"
#include "karnelo/OsslDigest.h"
#include "karnelo/OsslEncode.h"
#include "karnelo/OsslRsa.h"
#include "karnelo/sm/sm2_alg.h"
#include "karnelo/sm/sm3.h"
#include "tests/karnelo/hex.h"
#include "tests/karnelo/rezazad_fixtures.h"

namespace {

using namespace karnelo_test;
using Tokra::u32;

// Byte i is i * 31 + 7 modulo 256, so the data starts 07, 26, 45. As 31 is odd the pattern repeats
// only after 256 bytes, and swapped or shifted cipher blocks do not look alike. A shorter pattern
// is the beginning of a longer one.
Bytes Pattern(size_t length) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(i * 31 + 7);
  return out;
}

TEST(AlgDigest, FlagsChooseTheDigest) {
  const Bytes data = Pattern(77);
  unsigned char out[64];
  // These flags are not the ids of the digest handle: 0x06 is SHA-1 here, while id 6 there is
  // SHA-512. Both 0 and 0x40 give MD5.
  for (auto [flags, md] : {std::pair<u32, const EVP_MD*>{0x04, EVP_sha256()}, {0x06, EVP_sha1()}, {0, EVP_md5()},
                           {0x08, EVP_sha384()}, {0x10, EVP_sha512()}, {0x40, EVP_md5()}}) {
    // The return value is the digest's length. It sets how many bytes are compared, so a wrong
    // length fails as well as a wrong digest.
    const int n = ALG_Digest(data.data(), 77, out, flags);
    EXPECT_EQ(Bytes(out, out + n), HostDigest(md, data)) << flags;
  }
}

// Pairs a digest id of the library with the host function that gives the same digest.
struct DigestId {
  u32 id;
  const EVP_MD* (*md)();
};

TEST(DigestHandle, EveryIdAgreesWithTheHostForEveryLengthAndSplit) {
  for (DigestId d : {DigestId{2, EVP_md5}, {3, EVP_sha1}, {4, EVP_sha256}, {5, EVP_sha384}, {6, EVP_sha512},
                     {8, EVP_sm3}}) {
    // The lengths surround the padding borders. With 64-byte blocks 55 is the last rest that
    // leaves room for the 80 byte and the 8-byte length, and 56 forces one more block; with
    // 128-byte blocks the same happens between 111 and 112.
    for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 111u, 112u, 127u, 128u, 129u, 1000u}) {
      const Bytes data = Pattern(length);
      void* handle = nullptr;
      ASSERT_EQ(Ossl_DigestInit(&handle, d.id), 1);
      for (size_t at = 0; at < length;) {
        // The piece grows with the position: 1, 2, 4, 8, 16, 32, then 27 bytes from offset 63.
        // Pieces thus end inside a block, on its border and across it. For length 0 the loop is
        // skipped and Final follows Init directly.
        const size_t take = std::min<size_t>(length - at, 1 + at % 37);
        ASSERT_EQ(Ossl_DigestUpdate(handle, data.data() + at, static_cast<u32>(take)), 1);
        at += take;
      }
      unsigned char out[64];
      u32 n = 0;
      ASSERT_EQ(Ossl_DigestFinal(handle, out, &n), 1);
      EXPECT_EQ(Bytes(out, out + n), HostDigest(d.md(), data)) << d.id << " " << length;
    }
  }
  // The handle starts as a non-null value so that the check can tell whether a refused Init really
  // stores null.
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(Ossl_DigestInit(&handle, 7), 0);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(Ossl_DigestInit(&handle, 4), 1);
  EXPECT_EQ(Ossl_DigestFinal(handle, nullptr, nullptr), 1);  // only frees
}

// Writes the highest byte of each word first, whatever the byte order of the machine: 0x01020304
// becomes 01 02 03 04.
Bytes Words32(const unsigned int* words, size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i)
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<unsigned char>(words[i] >> shift));
  return out;
}

// The same for 64-bit words, as SHA-384 and SHA-512 use them: eight bytes for each, highest first.
Bytes Words64(const unsigned long long* words, size_t count) {
  Bytes out;
  for (size_t i = 0; i < count; ++i)
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(words[i] >> shift));
  return out;
}

// Ossl_DigestUpdateEx takes in the data and also copies out the state reached after the last whole
// block, with its size in n. The digest itself is not wanted, so the Final call with null pointers
// just releases the handle.
Bytes ChainingValue(u32 id, const Bytes& data) {
  void* handle = nullptr;
  Ossl_DigestInit(&handle, id);
  unsigned char state[64];
  u32 n = 0;
  EXPECT_EQ(Ossl_DigestUpdateEx(handle, data.data(), static_cast<u32>(data.size()), state, &n), 1);
  Ossl_DigestFinal(handle, nullptr, nullptr);
  return Bytes(state, state + n);
}

// The host's low-level contexts show their chaining values; they are the independent reference here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(DigestHandle, ChainingValueMatchesTheHostsLowLevelState) {
  const Bytes data = Pattern(300);  // whole blocks plus a rest that is not in the state yet
  MD5_CTX md5;
  MD5_Init(&md5);
  MD5_Update(&md5, data.data(), data.size());
  // 300 bytes are four blocks of 64 and 44 bytes over, so both states cover the first 256 bytes.
  // The words are compared highest byte first, although an MD5 digest writes them lowest byte
  // first; the chaining value has one order for all the digests tested.
  const unsigned int md5Words[4] = {md5.A, md5.B, md5.C, md5.D};
  EXPECT_EQ(ChainingValue(2, data), Words32(md5Words, 4));

  SHA_CTX sha1;
  SHA1_Init(&sha1);
  SHA1_Update(&sha1, data.data(), data.size());
  const unsigned int sha1Words[5] = {sha1.h0, sha1.h1, sha1.h2, sha1.h3, sha1.h4};
  EXPECT_EQ(ChainingValue(3, data), Words32(sha1Words, 5));

  SHA256_CTX sha256;
  SHA256_Init(&sha256);
  SHA256_Update(&sha256, data.data(), data.size());
  EXPECT_EQ(ChainingValue(4, data), Words32(sha256.h, 8));

  // The host runs SHA-384 in a SHA512_CTX, as the two share their compression and differ in
  // starting values and in how much of the state becomes the digest.
  SHA512_CTX sha384, sha512;
  SHA384_Init(&sha384);
  SHA384_Update(&sha384, data.data(), data.size());
  const Bytes wide = ChainingValue(5, data);
  EXPECT_EQ(wide.size(), 64u);  // the whole state, wider than the digest
  EXPECT_EQ(wide, Words64(reinterpret_cast<const unsigned long long*>(sha384.h), 8));
  SHA512_Init(&sha512);
  SHA512_Update(&sha512, data.data(), data.size());
  EXPECT_EQ(ChainingValue(6, data), Words64(reinterpret_cast<const unsigned long long*>(sha512.h), 8));
}
#pragma GCC diagnostic pop

TEST(DigestHandle, Sm3ChainingValueIsTheCompressionState) {
  // 150 bytes are two blocks of 64 and 22 bytes over, which is why two compression steps make up
  // the reference state.
  const Bytes data = Pattern(150);
  // The reference here is the library's own compression function, not the host. What this test
  // adds is that the handle reports the state in the right order and leaves out the unfinished
  // block.
  std::array<Tokra::u32, 8> state = Tokra::Sm3InitialState();
  Tokra::sm3_process(state, data.data());
  Tokra::sm3_process(state, data.data() + 64);
  EXPECT_EQ(ChainingValue(8, data), Words32(state.data(), 8));
}

TEST(DigestInfo, EncodeAndDecode) {
  const Bytes digest = HostDigest(EVP_sha256(), Pattern(10));
  u32 length = 64;
  Bytes der(length);
  ASSERT_EQ(Ossl_DigestEncode(4, der.data(), &length, digest.data(), 32), 1);
  der.resize(length);
  // 30 31 holds 49 bytes: 15 for the algorithm identifier and 2 + 32 for the digest in its octet
  // string. The full encoding is 51 bytes, within the room of 64.
  EXPECT_EQ(ToHex(der), "3031300d060960864801650304020105000420" + ToHex(digest));
  u32 room = 64;
  Bytes back(room);
  ASSERT_EQ(Ossl_DigestDecode(0, back.data(), &room, der.data(), static_cast<u32>(der.size())), 1);
  back.resize(room);
  EXPECT_EQ(back, digest);
  // 8 bytes cannot take the 51 of the encoding, so the call must fail and not cut the result
  // short.
  u32 small = 8;
  EXPECT_EQ(Ossl_DigestEncode(4, der.data(), &small, digest.data(), 32), 0);
  EXPECT_EQ(Ossl_DigestEncode(7, der.data(), &length, digest.data(), 32), 0);
  // Read as DER, 30 30 announces 48 bytes of content where just 18 follow.
  const Bytes junk(20, 0x30);
  EXPECT_EQ(Ossl_DigestDecode(0, back.data(), &room, junk.data(), 20), 0);
}

TEST(AlgCipher, KnownLengthsFromTheOneShotFunctions) {
  const Bytes key(24, 0x5C);
  Bytes buffer = Pattern(16);
  // ALG_Encrypt works in place, so the buffer must have room for the padding beyond the 16 bytes
  // of data.
  buffer.resize(48);
  // The top bit of the id switches the padding off: 16 bytes stay 16. With padding on, as in the
  // next call, id 5 adds a full block of 8 and returns 24.
  EXPECT_EQ(ALG_Encrypt(buffer.data(), 16, key.data(), 0x80000006), 16);
  buffer = Pattern(16);
  buffer.resize(48);
  EXPECT_EQ(ALG_Encrypt(buffer.data(), 16, key.data(), 5), 24);
  buffer = Pattern(15);
  buffer.resize(48, 0xEE);
  // The copy lets the test show that a refused call leaves the data untouched. 15 bytes without
  // padding are not a whole number of blocks.
  const Bytes before = buffer;
  EXPECT_EQ(ALG_Encrypt(buffer.data(), 15, key.data(), 0x80000006), -1);
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(ALG_Encrypt(buffer.data(), 16, key.data(), 18), -1);
}

TEST(AlgCipher, EveryIdRoundTripsAndMatchesTheHost) {
  const Bytes key = Pattern(32);
  // 37 is no multiple of 8 or 16, so a block cipher has to pad: to 40 with blocks of 8, to 48 with
  // blocks of 16.
  const Bytes plain = Pattern(37);
  for (u32 id = 1; id <= 23; ++id) {
    // The ids 18 to 21 are left out of the round trip; 18 is refused in the test above.
    if (id > 17 && id < 22) continue;
    Bytes buffer = plain;
    // Encryption is in place and padding adds at most one block of 16 bytes, so this is room
    // enough for the ids tried.
    buffer.resize(plain.size() + 16);
    const int n = ALG_Encrypt(buffer.data(), static_cast<int>(plain.size()), key.data(), id);
    ASSERT_GT(n, 0) << id;
    // The decryption gets the length that encryption returned, padding included, and must give
    // back the length before padding.
    const int m = ALG_Decrypt(buffer.data(), n, key.data(), id);
    ASSERT_EQ(m, static_cast<int>(plain.size())) << id;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + m), plain) << id;
  }
  // Three-key triple DES CBC and AES-128 CBC with a zero IV and padding, as the host computes them.
  for (auto [id, cipher, ivLength] : {std::tuple{9u, EVP_des_ede3_cbc(), 8}, std::tuple{22u, EVP_aes_128_cbc(), 16}}) {
    Bytes expected(plain.size() + 16);
    int a = 0, b = 0;
    // The array is as long as the larger of the two IVs; the triple DES cipher reads its first 8
    // bytes. In the same way the ciphers take the first 24 or 16 bytes of the 32-byte key.
    const unsigned char iv[16] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv);
    EVP_EncryptUpdate(ctx, expected.data(), &a, plain.data(), static_cast<int>(plain.size()));
    // Final writes the padded last block behind the a bytes that Update produced, so the cipher
    // text is a + b bytes long.
    EVP_EncryptFinal_ex(ctx, expected.data() + a, &b);
    EVP_CIPHER_CTX_free(ctx);
    expected.resize(static_cast<size_t>(a + b));
    Bytes buffer = plain;
    buffer.resize(plain.size() + 16);
    const int n = ALG_Encrypt(buffer.data(), static_cast<int>(plain.size()), key.data(), id);
    // ivLength takes no part in the computation; it is printed with the id when the comparison
    // fails.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), expected) << id << ivLength;
  }
}

TEST(AesModeLayer, TwentyBytesThroughId22AndABadLastBlock) {
  const Bytes key = Pattern(16);
  Bytes buffer = Pattern(20);
  buffer.resize(48);
  // 20 bytes take 12 bytes of padding to fill two blocks, hence 32; the decryption removes them
  // again.
  ASSERT_EQ(ALG_Encrypt(buffer.data(), 20, key.data(), 22), 32);
  ASSERT_EQ(ALG_Decrypt(buffer.data(), 32, key.data(), 22), 20);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 20), Pattern(20));

  // A block whose plain text ends in 00 fails in Final.
  Bytes block = Pattern(15);
  block.push_back(0x00);
  block.resize(32);
  // With the padding off, the block is encrypted just as prepared, so its last plain byte stays
  // 00. Padding on would add a valid block and hide the case.
  ASSERT_EQ(ALG_Encrypt(block.data(), 16, key.data(), 0x80000000 | 23), 16);
  const Bytes before = block;
  // Decryption with padding on reads 00 as the padding count, which must lie between 1 and 16, and
  // returns -1.
  EXPECT_EQ(ALG_Decrypt(block.data(), 16, key.data(), 23), -1);
  // The buffer must still hold the cipher text: a failed decryption may not leave half of its
  // output in place.
  EXPECT_EQ(block, before);
}

TEST(AesModeLayer, PiecesGiveTheSameResultAsOneCall) {
  const Bytes key = Pattern(32), iv = Pattern(16), plain = Pattern(100);
  // Passes the input to one handle in pieces of the given sizes and joins what comes out. The
  // output position moves by the count returned in n, not by the size of the piece, because Update
  // may hold bytes back until a block is full.
  auto run = [&](bool encrypt, const Bytes& in, std::initializer_list<size_t> pieces) {
    void* handle = nullptr;
    EXPECT_EQ(Ossl_CipherInit_AES(&handle, 22, key.data(), 32, iv.data(), 16, encrypt ? 1 : 0), 1);
    Bytes out(in.size() + 32);
    int total = 0, n = 0;
    size_t at = 0;
    for (size_t piece : pieces) {
      EXPECT_EQ(Ossl_CipherUpdate_AES(handle, out.data() + total, &n, in.data() + at, static_cast<int>(piece)), 1);
      total += n;
      at += piece;
    }
    // The piece sizes must add up to the input, otherwise two runs would not be comparable.
    EXPECT_EQ(at, in.size());
    EXPECT_EQ(Ossl_CipherFinal_AES(handle, out.data() + total, &n), 1);
    out.resize(static_cast<size_t>(total + n));
    return out;
  };
  const Bytes cipher = run(true, plain, {100});
  // 100 bytes and 12 of padding make seven blocks of 16.
  EXPECT_EQ(cipher.size(), 112u);
  // 1 and 15 fill a block together, 16 is a block of its own, 17 leaves one byte over, and 51
  // takes up that byte and ends with 4 over. The result must not depend on where the cuts fall.
  EXPECT_EQ(run(true, plain, {1, 15, 16, 17, 51}), cipher);
  EXPECT_EQ(run(false, cipher, {112}), plain);
  // The last block completed by the last piece stays back for Final.
  EXPECT_EQ(run(false, cipher, {100, 12}), plain);
  // When decrypting, the last piece brings several whole blocks. Update cannot know which block
  // ends the data, so one has to wait for Final, where its padding is removed.
  EXPECT_EQ(run(false, cipher, {5, 11, 96}), plain);
}

TEST(CipherHandle, InitUpdateFinalAndBadArguments) {
  const Bytes key = Pattern(16), iv(8, 0), plain = Pattern(30);
  void* handle = nullptr;
  // The last argument of 1 asks for padding. Id 5 has blocks of 8, so 30 bytes grow to 32, which n
  // and m give together.
  ASSERT_EQ(Ossl_EncryptInitEx(&handle, 5, key.data(), iv.data(), 1), 1);
  Bytes cipher(64);
  int n = 0, m = 0;
  ASSERT_EQ(Ossl_EncryptUpdate(handle, cipher.data(), &n, plain.data(), 30), 1);
  ASSERT_EQ(Ossl_EncryptFinal(handle, cipher.data() + n, &m), 1);
  EXPECT_EQ(n + m, 32);
  // The handle variable is used again without a separate release, since Final is the end of a
  // handle's life.
  ASSERT_EQ(Ossl_DecryptInitEx(&handle, 5, key.data(), iv.data(), 1), 1);
  Bytes back(64);
  ASSERT_EQ(Ossl_DecryptUpdate(handle, back.data(), &n, cipher.data(), 32), 1);
  // m is read as well as written by the decrypting Final. A value other than zero asks for the
  // last block; zero, as further down, asks for the handle to be disposed of.
  m = 16;
  ASSERT_EQ(Ossl_DecryptFinal(handle, back.data() + n, &m), 1);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + n + m), plain);

  EXPECT_EQ(Ossl_EncryptInit(nullptr, 5, key.data(), iv.data()), 0);
  // An unknown cipher id must also clear the handle, which still holds the old value from the
  // decryption above.
  EXPECT_EQ(Ossl_EncryptInit(&handle, 99, key.data(), iv.data()), 0);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(Ossl_EncryptUpdate(nullptr, back.data(), &n, plain.data(), 30), 0);
  // Disposal without a final step.
  ASSERT_EQ(Ossl_DecryptInit(&handle, 6, key.data(), nullptr), 1);
  int zero = 0;
  EXPECT_EQ(Ossl_DecryptFinal(handle, back.data(), &zero), 1);
  // RC2 with a new key length and effective bits keeps working.
  ASSERT_EQ(Ossl_EncryptInitEx(&handle, 13, key.data(), iv.data(), 1), 1);
  // Replaces the 16-byte key by its first 8 bytes with 64 effective bits on a handle that is
  // already set up. The update and final steps that follow must still work.
  EXPECT_EQ(Ossl_RC2_SetKey(handle, 8, key.data(), 64), 1);
  EXPECT_EQ(Ossl_EncryptUpdate(handle, cipher.data(), &n, plain.data(), 30), 1);
  EXPECT_EQ(Ossl_EncryptFinal(handle, cipher.data() + n, &m), 1);
  // The legacy password derivation, as the host's EVP_BytesToKey gives it.
  unsigned char derived[24], derivedIv[8], hostKey[24], hostIv[8];
  // The return value is the length of the derived key, 24 bytes for id 9. The host call below
  // shows the recipe: MD5, no salt and one round.
  EXPECT_EQ(Ossl_BytesToKey(9, plain.data(), 8, derived, derivedIv), 24);
  EVP_BytesToKey(EVP_des_ede3_cbc(), EVP_md5(), nullptr, plain.data(), 8, 1, hostKey, hostIv);
  EXPECT_EQ(Bytes(derived, derived + 24), Bytes(hostKey, hostKey + 24));
  EXPECT_EQ(Ossl_BytesToKey(99, plain.data(), 8, derived, derivedIv), 0);
  Bytes random(32, 0);
  EXPECT_EQ(Ossl_GetBytes(plain.data(), 4, random.data(), 32), 1);
  // That 32 random bytes are all zero has a chance of 1 in 2^256, so an unchanged buffer means
  // that nothing was written.
  EXPECT_NE(random, Bytes(32, 0));
  EXPECT_EQ(Ossl_GetBytes(nullptr, 0, nullptr, 0), 1);
}

// GoogleTest builds a new fixture for each test, so each one runs SetUp and gets its own 1024-bit
// key. The sizes of 128 in the tests below follow from that key length.
class RsaKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key = RsaKey(1024);
    modulus = RsaModulus(key.get());
  }
  Bytes PrivateExponent() const {
    BIGNUM* d = nullptr;
    // With d null the call allocates the number, and BN_free below releases it.
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_D, &d);
    // The number is written with a fixed width of 128 bytes, which the tests pass on as its
    // length; d may have fewer significant bytes than the modulus.
    const Bytes bytes = BnBytes(d, 128);
    BN_free(d);
    return bytes;
  }
  Pkey key;
  Bytes modulus;
  // 65537 in big-endian bytes. The comparison with the host's DER shows that the generated key has
  // this exponent.
  const Bytes exponent = FromHex("010001");
};

TEST_F(RsaKeyTest, PublicKeyDerBothWays) {
  u32 length = 512;
  Bytes der(length);
  ASSERT_EQ(Ossl_RsaPublic_i2d(modulus.data(), 128, exponent.data(), 3, der.data(), &length), 1);
  der.resize(length);
  unsigned char* hostDer = nullptr;
  // For an RSA key i2d_PublicKey gives the plain sequence of modulus and exponent, without an
  // algorithm identifier around it, and that is the form compared here.
  const int hostLength = i2d_PublicKey(key.get(), &hostDer);
  EXPECT_EQ(der, Bytes(hostDer, hostDer + hostLength));
  OPENSSL_free(hostDer);
  // Both lengths are room on the way in and size on the way out, so the exponent's 8 bytes of room
  // come back as 3.
  u32 n = 128, e = 8;
  Bytes nOut(n), eOut(e);
  ASSERT_EQ(Ossl_RsaPublic_d2i(der.data(), static_cast<u32>(der.size()), nOut.data(), &n, eOut.data(), &e), 1);
  EXPECT_EQ(Bytes(nOut.begin(), nOut.begin() + n), modulus);
  EXPECT_EQ(Bytes(eOut.begin(), eOut.begin() + e), exponent);
  n = 64;  // too small for the modulus
  EXPECT_EQ(Ossl_RsaPublic_d2i(der.data(), static_cast<u32>(der.size()), nOut.data(), &n, eOut.data(), &e), 0);
  // The modulus of a 1024-bit key begins with a byte of at least 0x80, so it cannot be taken for a
  // DER sequence, which begins with 30.
  EXPECT_EQ(Ossl_RsaPublic_d2i(modulus.data(), 20, nOut.data(), &n, eOut.data(), &e), 0);
}

TEST_F(RsaKeyTest, RawOperationsBySelector) {
  // The selectors below name a padding in their low bits: 1 for PKCS #1 v1.5, 2 for SSL v2.3, 3
  // for raw and 4 for OAEP. The top bit 0x80000000 means that a block is to be opened; without it
  // one is built.
  const Bytes privateExponent = PrivateExponent();
  const Bytes message = Pattern(20);
  Bytes signature(128), recovered(128);
  // Private encrypt with a type 1 block, opened by public decrypt; the host verifies the same block.
  ASSERT_EQ(Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, message.data(), 20,
                                  signature.data(), 1),
            128);
  ASSERT_EQ(Ossl_RsaPublic_crypt(modulus.data(), 128, exponent.data(), 3, signature.data(), 128, recovered.data(),
                                 static_cast<Tokra::i32>(0x80000001)),
            20);
  EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + 20), message);
  // Public encrypt (PKCS #1 v1.5 and OAEP) opened by the host; private decrypt of the host's cipher text.
  Bytes cipher(128);
  ASSERT_EQ(Ossl_RsaPublic_crypt(modulus.data(), 128, exponent.data(), 3, message.data(), 20, cipher.data(), 4), 128);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  // No digest is set on the host, so OAEP uses its default SHA-1 on this side, and the library's
  // block has to fit that.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  size_t plainLength = 128;
  Bytes plain(128);
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainLength, cipher.data(), 128), 1);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLength), message);
  // The same context now starts a new operation, so the padding has to be chosen again after the
  // init call.
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t cipherLength = 128;
  EVP_PKEY_encrypt(ctx, cipher.data(), &cipherLength, message.data(), message.size());
  EVP_PKEY_CTX_free(ctx);
  ASSERT_EQ(Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, cipher.data(), 128,
                                  recovered.data(), static_cast<Tokra::i32>(0x80000001)),
            20);
  EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + 20), message);
  // Refused: raw input of the wrong length, a padding the private path does not offer, a broken block.
  EXPECT_EQ(Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, message.data(), 20,
                                  recovered.data(), 3),
            -1);
  // Selector 4 without the top bit would build an OAEP block with the private key. The path
  // refuses it although the 20 bytes would fit.
  EXPECT_EQ(Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, message.data(), 20,
                                  recovered.data(), 4),
            -1);
  cipher[5] ^= 1;
  EXPECT_EQ(Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, cipher.data(), 128,
                                  recovered.data(), static_cast<Tokra::i32>(0x80000001)),
            -1);
  // A length whose sum with the padding wraps in 32 bits is too long all the same.
  for (u32 length : {0xFFFFFFF5u, 0xFFFFFFFFu})
    EXPECT_EQ(Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, message.data(), length,
                                    recovered.data(), 1),
              -1)
        << length;
}

// Private decryption of OpenSSL-made cipher texts by padding selector: OAEP (2 blocks OpenSSL made with its
// default SHA-1), and type 2 blocks with the SSL v2.3 check, which refuses a block whose last 8 padding bytes
// are all 3. Private encryption offers neither.
TEST_F(RsaKeyTest, PrivateDecryptionOpensOaepAndSslV23Blocks) {
  const Bytes privateExponent = PrivateExponent();
  const Bytes message = Pattern(20);
  // The smart pointer frees the context also when a failed ASSERT leaves the test early.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  // The host's cipher text of a block under the padding (raw RSA of a prepared block when it is none).
  auto hostCipher = [&](int padding, const Bytes& plain) {
    Bytes cipher(128);
    size_t length = cipher.size();
    // The init call comes with every use, so one context can serve a different padding each time.
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), cipher.data(), &length, plain.data(), plain.size()), 1);
    return cipher;
  };
  auto decrypt = [&](const Bytes& cipher, u32 selector, Bytes* plain) {
    Bytes out(128);
    const int n = Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, cipher.data(), 128,
                                        out.data(), static_cast<Tokra::i32>(selector));
    // The output is copied just on success, so after a refusal the caller's bytes are still those
    // of the last good decryption.
    if (plain != nullptr && n >= 0) plain->assign(out.begin(), out.begin() + n);
    return n;
  };
  // A type 2 block with nonzero padding whose last 8 bytes are `tail` (0 keeps them random).
  auto typeTwo = [&](Tokra::u8 tail) {
    // The 128 bytes are 00 02, 105 bytes of padding, the 00 separator at index 107 and the 20-byte
    // message. The leading 00 also keeps the number below the modulus, which raw RSA needs.
    Bytes block(128, 0x5A);
    block[0] = 0x00;
    block[1] = 0x02;
    // The mark covers the indexes 99 to 106, right before the separator. With tail 0 the whole
    // padding keeps its filler 5A.
    if (tail != 0) std::fill(block.end() - 21 - 8, block.end() - 21, tail);
    block[128 - 21] = 0x00;
    std::copy(message.begin(), message.end(), block.end() - 20);
    return block;
  };

  // OAEP takes a random seed, so the two rounds decrypt different cipher texts of the same
  // message.
  for (int round = 0; round < 2; ++round) {
    Bytes plain;
    ASSERT_EQ(decrypt(hostCipher(RSA_PKCS1_OAEP_PADDING, message), 0x80000004, &plain), 20);
    EXPECT_EQ(plain, message);
  }
  Bytes plain;
  EXPECT_EQ(decrypt(hostCipher(RSA_PKCS1_PADDING, message), 0x80000004, &plain), -1);  // not an OAEP block
  ASSERT_EQ(decrypt(hostCipher(RSA_NO_PADDING, typeTwo(0)), 0x80000002, &plain), 20);
  EXPECT_EQ(plain, message);
  // Eight equal bytes are no reason to refuse a block; the check is about the value 3.
  ASSERT_EQ(decrypt(hostCipher(RSA_NO_PADDING, typeTwo(0x04)), 0x80000002, &plain), 20);
  // The same kind of block is refused with selector 2 and opened with selector 1, so the refusal
  // comes from the mark and not from the block's form.
  EXPECT_EQ(decrypt(hostCipher(RSA_NO_PADDING, typeTwo(0x03)), 0x80000002, &plain), -1);
  EXPECT_EQ(decrypt(hostCipher(RSA_NO_PADDING, typeTwo(0x03)), 0x80000001, &plain), 20);  // plain PKCS #1
  Bytes broken = typeTwo(0);
  // Type 1 belongs to private encryption, so a decryption that expects type 2 must turn it down.
  broken[1] = 0x01;
  EXPECT_EQ(decrypt(hostCipher(RSA_NO_PADDING, broken), 0x80000002, &plain), -1);
  // Without the top bit these selectors ask the private key to build a block, which it does for
  // neither padding.
  for (u32 selector : {2u, 4u})
    EXPECT_EQ(Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, message.data(), 20,
                                    plain.data(), static_cast<Tokra::i32>(selector)),
              -1)
        << selector;
}

// Public encryption with selector 2: the host's raw decryption shows a type 2 block with random nonzero
// padding whose last 8 bytes are 3; the library's PKCS #1 decryption opens it and its SSL v2.3 decryption
// refuses it (a sender that marks itself as able to speak a newer protocol).
TEST_F(RsaKeyTest, SslV23PublicEncryptionMarksItsBlock) {
  const Bytes privateExponent = PrivateExponent();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  auto encrypt = [&](const Bytes& message, u32 length, Tokra::i32 selector, Bytes* cipher) {
    // The output gets its 128 bytes before the call because the function writes one whole modulus
    // length.
    cipher->assign(128, 0);
    return Ossl_RsaPublic_crypt(modulus.data(), 128, exponent.data(), 3, message.data(), length, cipher->data(),
                                selector);
  };
  for (size_t length : {0u, 1u, 20u, 117u}) {  // 117: the whole padding is the 8-byte mark
    const Bytes message = Pattern(length + 1);  // one byte more, so that the data pointer is never null
    Bytes cipher;
    ASSERT_EQ(encrypt(message, static_cast<u32>(length), 2, &cipher), 128) << length;
    Bytes block(128);
    size_t blockLength = block.size();
    ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    // Raw decryption strips nothing, so the whole block can be looked at byte by byte.
    ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), block.data(), &blockLength, cipher.data(), 128), 1);
    ASSERT_EQ(blockLength, 128u);
    // The message fills the end of the block and the 00 stands before it. For 20 bytes that is
    // index 107; for 117 bytes it is index 10, and the mark takes the indexes 2 to 9.
    const size_t separator = 127 - length;
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // A zero in the random padding would be taken for the separator and make the message start too
    // early. For 117 bytes this range is empty.
    EXPECT_EQ(std::count(block.begin() + 2, block.begin() + separator - 8, 0x00), 0) << length;
    EXPECT_EQ(Bytes(block.begin() + separator - 8, block.begin() + separator), Bytes(8, 0x03)) << length;
    EXPECT_EQ(block[separator], 0x00);
    EXPECT_EQ(Bytes(block.begin() + separator + 1, block.end()), Bytes(message.begin(), message.begin() + length));
    if (length == 20) {
      Bytes again;
      ASSERT_EQ(encrypt(message, 20, 2, &again), 128);
      EXPECT_NE(again, cipher);  // fresh random padding every time
    }

    Bytes plain(128);
    EXPECT_EQ(Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, cipher.data(), 128,
                                    plain.data(), static_cast<Tokra::i32>(0x80000001)),
              static_cast<int>(length));
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(length)),
              Bytes(message.begin(), message.begin() + static_cast<long>(length)));
    EXPECT_EQ(Ossl_RsaPrivate_crypt(modulus.data(), 128, privateExponent.data(), 128, cipher.data(), 128,
                                    plain.data(), static_cast<Tokra::i32>(0x80000002)),
              -1)
        << length;
  }
  // Refused: a message with no room for 8 padding bytes (also a length that wraps when added), no message,
  // and public decryption, which has no SSL v2.3 form.
  const Bytes message = Pattern(200);
  Bytes cipher;
  // The longest message is 128 - 11 = 117 bytes, so 118 is the first refused. 0xFFFFFFF5 + 11
  // wraps to 0 in 32 bits and would seem to fit if the sum were compared with 128.
  for (u32 length : {118u, 128u, 129u, 0xFFFFFFF5u, 0xFFFFFFFFu})
    EXPECT_EQ(encrypt(message, length, 2, &cipher), -1) << length;
  cipher.assign(128, 0);
  EXPECT_EQ(Ossl_RsaPublic_crypt(modulus.data(), 128, exponent.data(), 3, nullptr, 20, cipher.data(), 2), -1);
  // A valid cipher text is made first, so that the refusal below is due to the selector and not to
  // the input.
  ASSERT_EQ(encrypt(message, 20, 2, &cipher), 128);
  Bytes recovered(128);
  EXPECT_EQ(Ossl_RsaPublic_crypt(modulus.data(), 128, exponent.data(), 3, cipher.data(), 128, recovered.data(),
                                 static_cast<Tokra::i32>(0x80000002)),
            -1);
}

TEST_F(RsaKeyTest, Me9BlockAndLargerPrimeFirst) {
  unsigned char* der = nullptr;
  const int derLength = i2d_PrivateKey(key.get(), &der);
  const Bytes privateDer(der, der + derLength);
  OPENSSL_free(der);
  // The block has nine areas of 128 bytes. Area 0 holds the tag and the lengths, four bytes each
  // from offset 4 on; the numbers start in area 1 with the modulus.
  u32 length = 9 * 128;
  Bytes block(length);
  ASSERT_EQ(Ossl_RsaPrivate_d2me(privateDer.data(), static_cast<u32>(derLength), block.data(), &length), 1);
  ASSERT_EQ(length, 9u * 128);
  EXPECT_EQ(ToHex(Bytes(block.begin(), block.begin() + 4)), "4d452039");
  EXPECT_EQ(Bytes(block.begin() + 128, block.begin() + 256), modulus);
  EXPECT_EQ(block[4], 128);  // length of the modulus, little-endian
  u32 small = 100;
  EXPECT_EQ(Ossl_RsaPrivate_d2me(privateDer.data(), static_cast<u32>(derLength), block.data(), &small), 0);

  auto area = [&](const Bytes& b, int i) { return Bytes(b.begin() + 128 * i, b.begin() + 128 * (i + 1)); };
  // The length of the number in area i stands at 4 + 4 * (i - 1), so at 16 for area 4 and at 32
  // for area 8. Its lowest byte is enough because no number here is longer than 128 bytes.
  auto areaNumber = [&](const Bytes& b, int i) {
    const u32 n = b[4 + 4 * (i - 1)];
    return BN_bin2bn(b.data() + 128 * i, static_cast<int>(n), nullptr);
  };
  // Make p the smaller prime, then let the function put it back.
  BIGNUM* p = areaNumber(block, 4);
  BIGNUM* q = areaNumber(block, 5);
  Bytes larger = block, smaller = block;
  if (BN_cmp(p, q) < 0) std::swap(larger, smaller);
  // Areas 4 and 5 hold the primes, and 6 and 7 go with them in the same order. The length fields
  // are exchanged along with the areas, at 16 and 20 for the first pair, as the two numbers may
  // differ in length. The coefficient in area 8 stays as it was.
  for (auto [a, b] : {std::pair{4, 5}, {6, 7}}) {
    std::swap_ranges(smaller.begin() + 128 * a, smaller.begin() + 128 * (a + 1), smaller.begin() + 128 * b);
    std::swap_ranges(smaller.begin() + 4 + 4 * (a - 1), smaller.begin() + 8 + 4 * (a - 1),
                     smaller.begin() + 4 + 4 * (b - 1));
  }
  const Bytes unchanged = larger;
  EXPECT_EQ(Ossl_CriterionPrivateKey(larger.data(), static_cast<u32>(larger.size())), 1);
  EXPECT_EQ(larger, unchanged);
  EXPECT_EQ(Ossl_CriterionPrivateKey(smaller.data(), static_cast<u32>(smaller.size())), 1);
  // Area 0 is compared too, so the lengths must have moved back with the numbers. Area 8 is left
  // out and checked by computation below.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(area(smaller, i), area(unchanged, i)) << i;
  // The coefficient is the inverse of the second prime modulo the first, as the new order needs.
  BIGNUM* first = areaNumber(smaller, 4);
  BIGNUM* second = areaNumber(smaller, 5);
  BN_CTX* ctx = BN_CTX_new();
  // With a null result BN_mod_inverse allocates one, which is freed with the other numbers at the
  // end.
  BIGNUM* expected = BN_mod_inverse(nullptr, second, first, ctx);
  BIGNUM* got = areaNumber(smaller, 8);
  EXPECT_EQ(BN_cmp(got, expected), 0);
  for (BIGNUM* b : {p, q, first, second, expected, got}) BN_free(b);
  BN_CTX_free(ctx);
  // A block that does not begin with the tag counts as success and is left as it is.
  Bytes untagged(9 * 128, 0x11);
  EXPECT_EQ(Ossl_CriterionPrivateKey(untagged.data(), static_cast<u32>(untagged.size())), 1);
  EXPECT_EQ(untagged, Bytes(9 * 128, 0x11));
}

TEST_F(RsaKeyTest, ModulusOfACertificate) {
  const Bytes cert = Der(MakeCert(key.get(), "Modulus").get());
  u32 length = 256;
  Bytes out(length);
  ASSERT_EQ(Ossl_GetCertPublicKeyN(cert.data(), static_cast<u32>(cert.size()), out.data(), &length), 1);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), modulus);
  Pkey sm2 = Sm2Key();
  const Bytes sm2Cert = Der(MakeCert(sm2.get(), "Not RSA").get());
  // An SM2 certificate has no modulus to give, so the call fails even though the certificate
  // itself is well formed.
  EXPECT_EQ(Ossl_GetCertPublicKeyN(sm2Cert.data(), static_cast<u32>(sm2Cert.size()), out.data(), &length), 0);
}

TEST(BigNumber, LittleEndianWithAnEvenCount) {
  BIGNUM* n = BN_new();
  BN_set_word(n, 0x010203);
  unsigned char out[8];
  // 0x010203 has three bytes; the count is rounded up to an even 4, and the added zero comes last
  // because the lowest byte stands first.
  ASSERT_EQ(Tokra::X_BN_bn2lend(n, out), 4);
  EXPECT_EQ(ToHex(out, 4), "03020100");
  BN_free(n);
}

TEST(Base64, LinesOfSixtyFourAndDecoding) {
  const Bytes data = Pattern(100);
  u32 length = 200;
  std::string text(length, '\0');
  // The encoder reports success with 0, while the decoder below does so with 1; the two results
  // must not be tested alike.
  ASSERT_EQ(Ossl_Base64Encode(data.data(), 100, text.data(), &length), 0u);
  text.resize(length);
  // 100 bytes make 34 groups of four characters, 136 in all. They fill two lines of 64 and one of
  // 8, and the three line ends bring the total to 139.
  EXPECT_EQ(length, 139u);
  EXPECT_EQ(text.find('\n'), 64u);
  EXPECT_EQ(text.find('\n', 65), 129u);
  EXPECT_EQ(text.back(), '\n');
  u32 back = 100;
  Bytes decoded(back);
  ASSERT_EQ(Ossl_Base64Decode(text.data(), length, decoded.data(), &back), 1);
  EXPECT_EQ(decoded, data);
  u32 small = 50;
  // Too little room gives an error code and not 0, and the needed length is stored over the 50.
  EXPECT_EQ(Ossl_Base64Encode(data.data(), 100, text.data(), &small), 0xE0110001u);
  EXPECT_EQ(small, 139u);
  back = 100;
  EXPECT_EQ(Ossl_Base64Decode("@@@@", 4, decoded.data(), &back), 0);

  // 48 bytes fill a line of 64 characters, so 120000 bytes give 2500 lines of 65 with their line
  // ends, 162500 characters, within the room of 200000.
  const Bytes big = Pattern(120000);
  u32 a = 200000, b = 200000;
  std::string one(a, '\0'), sliced(b, '\0');
  ASSERT_EQ(Ossl_Base64Encode(big.data(), 120000, one.data(), &a), 0u);
  ASSERT_EQ(Ossl_Base64_P7_FileData(big.data(), 120000, sliced.data(), &b), 1);
  // Equal text means that the file variant puts no padding and no short line in the middle,
  // wherever it may divide the data.
  EXPECT_EQ(one.substr(0, a), sliced.substr(0, b));
}

TEST(PackP7, LabelsTheDigestTheSignatureWasMadeOver) {
  Pkey key = RsaKey(2048);
  const Bytes cert = Der(MakeCert(key.get(), "Packer").get());
  const Bytes content = Pattern(50);
  // Ossl_PackP7 is not told which digest was used. It has to find out from the signature, the
  // certificate's key and the content, and a wrong label would make CMS_verify fail.
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha1(), EVP_sha512()}) {
    const Bytes signature = Sign(key.get(), md, content);
    u32 length = 0;
    // The first call has no buffer and stores the size; the second gets exactly that room.
    ASSERT_EQ(Ossl_PackP7(cert.data(), static_cast<u32>(cert.size()), signature.data(), 256, nullptr, &length,
                          content.data(), 50),
              1);
    Bytes der(length);
    ASSERT_EQ(Ossl_PackP7(cert.data(), static_cast<u32>(cert.size()), signature.data(), 256, der.data(), &length,
                          content.data(), 50),
              1);
    const unsigned char* p = der.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cms, nullptr);
    // No content is passed separately, so the check also shows that the message carries it.
    EXPECT_EQ(CMS_verify(cms, nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY), 1)
        << EVP_MD_get0_name(md);
    CMS_ContentInfo_free(cms);
  }
  // A signature that is not the certificate's key's: refused.
  Pkey other = RsaKey(2048);
  // The signature is well formed and has the right length, so the refusal rests on its not
  // matching the certificate's key.
  const Bytes foreign = Sign(other.get(), EVP_sha256(), content);
  u32 length = 4096;
  Bytes der(length);
  EXPECT_EQ(Ossl_PackP7(cert.data(), static_cast<u32>(cert.size()), foreign.data(), 256, der.data(), &length,
                        content.data(), 50),
            0);
}

TEST(HashNid, FlagsToSignatureAlgorithms) {
  EXPECT_EQ(Ossl_GetHashNID(0x10000), NID_md5WithRSAEncryption);
  EXPECT_EQ(Ossl_GetHashNID(0x20000), NID_sha1WithRSAEncryption);
  EXPECT_EQ(Ossl_GetHashNID(0x40000), NID_sha256WithRSAEncryption);
  EXPECT_EQ(Ossl_GetHashNID(0x80000), NID_sha384WithRSAEncryption);
  EXPECT_EQ(Ossl_GetHashNID(0x100000), NID_sha512WithRSAEncryption);
  // Flag 0 stands for SM2 with SM3. The identifier is looked up by its dotted text, so the
  // expected number does not depend on a constant of the library under test.
  EXPECT_EQ(Ossl_GetHashNID(0), OBJ_txt2nid("1.2.156.10197.1.501"));
  EXPECT_EQ(Ossl_GetCert_PubKey(), 0);
}

TEST(ZValue, FromAPointAndRefusedForAPointOffTheCurve) {
  Pkey key = Sm2Key();
  // 04 marks an uncompressed point; with 32 bytes each for x and y that makes the 65 bytes passed
  // below.
  Bytes point{0x04};
  const Bytes xy = Sm2Point(key.get());
  point.insert(point.end(), xy.begin(), xy.end());
  unsigned char z[32], expected[32];
  u32 length = 0;
  ASSERT_EQ(Ossl_Z_SM3(point.data(), 65, Tokra::SM2_DEFAULT_USER_ID, 16, z, &length), 1);
  EXPECT_EQ(length, 32u);
  // The reference takes the whole key instead of bare coordinates, so both ways to the Z value
  // must agree for the same 16-byte id.
  ASSERT_EQ(Tokra::SM2_do_sm3_id(Tokra::SM2_DEFAULT_USER_ID, 16, expected, key.get()), 32);
  EXPECT_EQ(ToHex(z, 32), ToHex(expected, 32));
  // This changes the lowest bit of y. For a given x just y and its negative satisfy the curve
  // equation, so the point leaves the curve.
  point[64] ^= 1;
  // Set back to 0 so that the last check can show that a refused call stores no length.
  length = 0;
  EXPECT_EQ(Ossl_Z_SM3(point.data(), 65, Tokra::SM2_DEFAULT_USER_ID, 16, z, &length), 0);
  EXPECT_EQ(length, 0u);
}

}  // namespace
