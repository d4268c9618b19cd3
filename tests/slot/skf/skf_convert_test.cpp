// Conversions between the SKF forms and the slot layer's: algorithm ids, capability words, key blobs checked
// against keys OpenSSL generated, and SM2 cipher texts.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "slot/skf/skf_convert.h"

namespace qe::skf {
namespace {

// An id converts when it carries one mode bit and a known family. The slot layer and the runtime
// number modes differently: mode bit 0x10 in 0x00000110 becomes slot mode 4 but runtime mode 8,
// while bit 0x08 in 0x00000208 becomes 8 in both.
TEST(SkfConvert, SymmetricAlgorithmIds) {
  struct Row {
    // The columns are the id, the expected status, the algorithm, and the mode as each of the two
    // converters numbers it. In the refused rows the last three stay unused.
    u32 skf, status, alg, slotMode, runtimeMode;
  } rows[] = {
      {0x00000401, 0, 1024, 0, 0},  {0x00000402, 0, 1024, 1, 1}, {0x00000110, 0, 512, 4, 8},
      {0x00000208, 0, 256, 8, 8},   {0x00000004, 0, 2, 2, 2},    {0x80000101, 0, 1, 0, 0},
      {0x80000202, 0, 2, 1, 1},     {0x80000401, 0, 4, 0, 0},    {0xF1000002, 0, 1, 1, 1},
      {0xF2000010, 0, 4, 4, 8},
      {0x00000103, SAR_NOTSUPPORTYETERR, 0, 0, 0},  // two mode bits
      {0x00000801, SAR_NOTSUPPORTYETERR, 0, 0, 0},  // no such family
      {0x00000400, SAR_NOTSUPPORTYETERR, 0, 0, 0},  // no mode
  };
  for (const Row &row : rows) {
    // 77 occurs nowhere in the table, so a converter that writes an output before it refuses the
    // id is noticed.
    u32 alg = 77, mode = 77;
    ASSERT_EQ(SkfAlg2SlotAlg(row.skf, &alg, &mode), row.status) << std::hex << row.skf;
    if (row.status != 0) {
      EXPECT_EQ(alg, 77u) << "outputs untouched on failure";
      continue;
    }
    EXPECT_EQ(alg, row.alg) << std::hex << row.skf;
    EXPECT_EQ(mode, row.slotMode) << std::hex << row.skf;
    // This second converter writes into the same two variables, so the slot mode has to be
    // compared before the call.
    ASSERT_EQ(SkfAlg2QeAlg(row.skf, &alg, &mode), 0u);
    // OFB and MAC share runtime mode 8: callers may only use the algorithm and its block size from it.
    EXPECT_EQ(mode, row.runtimeMode) << std::hex << row.skf;
  }
  // Both outputs are optional: with null pointers the call only tells whether the id is known.
  EXPECT_EQ(SkfAlg2SlotAlg(0x00000401, nullptr, nullptr), 0u);
}

// The envelope ids depend on the mode as well as the family: 0x00000401 converts, and 0x00000404
// of the same family is refused. A signature id splits into key algorithm and hash, so 0x00020201
// gives 2 and 0x80000006 (SM3).
TEST(SkfConvert, EnvelopeSignatureAndSlotAlgorithmIds) {
  u32 code = 0;
  ASSERT_EQ(SkfAlg2EnvAlg(0x00000401, &code), 0u);
  EXPECT_EQ(code, 8u);
  ASSERT_EQ(SkfAlg2EnvAlg(0x80000402, &code), 0u);
  EXPECT_EQ(code, 0x80000001u);
  EXPECT_EQ(SkfAlg2EnvAlg(0x00000404, &code), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SkfAlg2EnvAlg(0xF1000001, &code), SAR_NOTSUPPORTYETERR);

  u32 asym = 0, hash = 0;
  ASSERT_EQ(SkfSignAlg2SlotAlg(0x00020201, &asym, &hash), 0u);
  EXPECT_EQ(asym, 2u);
  EXPECT_EQ(hash, 0x80000006u);
  ASSERT_EQ(SkfSignAlg2QeAlg(0x00010004, &asym, &hash), 0u);
  EXPECT_EQ(asym, 1u);
  EXPECT_EQ(hash, 0x80000003u);
  // Both ids start with a known key algorithm, 1 and 2, but carry a hash part that has no
  // counterpart, so the whole id is refused.
  EXPECT_EQ(SkfSignAlg2SlotAlg(0x00010008, &asym, &hash), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(SkfSignAlg2SlotAlg(0x00020101, &asym, &hash), SAR_NOTSUPPORTYETERR);

  // These single-bit algorithms pass through unchanged. 3 has two bits set and names no algorithm,
  // so it is refused below.
  for (u32 alg : {1u, 2u, 4u, 256u, 512u, 1024u}) {
    u32 out = 0;
    ASSERT_EQ(SlotAlg2QeAlg(alg, &out), 0u);
    EXPECT_EQ(out, alg);
  }
  EXPECT_EQ(SlotAlg2QeAlg(3, &code), SAR_NOTSUPPORTYETERR);
}

TEST(SkfConvert, CapabilityWords) {
  // The mapping is not bit for bit: 0x40000 gives the family 0x400, while the two mode bits 0x3
  // give the three SKF mode bits 0x07.
  EXPECT_EQ(SlotSymmAlgCap2SkfAlgCap(0x40003), 0x00000407u);
  EXPECT_EQ(SlotSymmAlgCap2SkfAlgCap(0), 0u);
  EXPECT_EQ(SlotSymmAlgCap2SkfAlgCap(0xF), 0u) << "modes without a family";
  // The parts overlap, since 0x600 lies within 0x700; the expected word is 0x80000713.
  EXPECT_EQ(SlotSymmAlgCap2SkfAlgCap(0x00073605), 0x80000600u | 0x700u | 0x01u | 0x02u | 0x10u);
  // 0x00010000 is already part of 0x00030F00, so the expected word is 0x00030F00. The next check
  // shows that the lowest slot bit alone gives 0x00010000.
  EXPECT_EQ(SlotAsymAlgCap2SkfAlgCap(0xF), 0x00030F00u | 0x00010000u);
  EXPECT_EQ(SlotAsymAlgCap2SkfAlgCap(0x1), 0x00010000u);
  EXPECT_EQ(SlotHashAlgCap2SkfAlgCap(38), 0x07u) << "SHA-1, SHA-256 and SM3";
  EXPECT_EQ(SlotHashAlgCap2SkfAlgCap(0x19), 0x30u) << "bit 0x1 dropped, 0x8 and 0x10 moved";
}

// A key OpenSSL generated, in the slot layer's record.
struct PkeyFree {
  // As the deleter of Pkey it frees the key also when a failed ASSERT leaves the test early.
  void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The function returns a value, so it can only use EXPECT, not ASSERT. After a failed generation
// the returned pointer is empty.
Pkey Generate(const char *type, unsigned bits) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY *key = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  // Zero bits means a type without a selectable size, such as SM2; the setter below works on RSA
  // contexts only.
  if (bits != 0) {
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits)), 1);
  }
  EXPECT_EQ(EVP_PKEY_generate(ctx, &key), 1);
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

// Writes one key number big-endian in exactly len bytes. BN_bn2binpad fills up with leading zeros
// and fails when the number is too long, so a value that happens to be short does not shift in its
// field. The number may be private, hence the clearing free.
void Param(EVP_PKEY *key, const char *name, u8 *out, int len) {
  BIGNUM *bn = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
  ASSERT_EQ(BN_bn2binpad(bn, out, len), len) << name;
  BN_clear_free(bn);
}

// Builds the slot record by hand, without the converters under test, so that it can serve as the
// reference. Numbers stand at the start of their fields: for 1024 bits, n and d take 128 bytes and
// the five CRT values 64 each.
std::unique_ptr<BlkAsymKeyTag> RsaRecord(EVP_PKEY *key, u32 bytes) {
  auto record = std::make_unique<BlkAsymKeyTag>();
  std::memset(record.get(), 0, sizeof *record);
  record->type = ASYM_ALG_RSA;
  record->length = bytes;
  BlkRsaKeyTag &rsa = record->body.rsa;
  // 65537 is stored as 00 01 00 01, with its leading zero, which lets the round trip show that the
  // way back drops it.
  rsa.eLen = 4;
  Param(key, OSSL_PKEY_PARAM_RSA_E, rsa.e, 4);
  Param(key, OSSL_PKEY_PARAM_RSA_N, rsa.n, static_cast<int>(bytes));
  Param(key, OSSL_PKEY_PARAM_RSA_D, rsa.d, static_cast<int>(bytes));
  const int half = static_cast<int>(bytes / 2);
  Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, rsa.p, half);
  Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, rsa.q, half);
  Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, rsa.dp, half);
  Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, rsa.dq, half);
  Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, rsa.qinv, half);
  return record;
}

// The parameter is the modulus length in bits.
class SkfRsaBlobs : public ::testing::TestWithParam<unsigned> {};

TEST_P(SkfRsaBlobs, RoundTripThroughTheBlobsKeepsTheKey) {
  const u32 bytes = GetParam() / 8;
  Pkey pkey = Generate("RSA", GetParam());
  auto key = RsaRecord(pkey.get(), bytes);

  RSAPRIVATEKEYBLOB blob{};
  ASSERT_EQ(SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilyRsa, 1, &blob), 0u);
  EXPECT_EQ(blob.AlgID, 0x00010000u);
  EXPECT_EQ(blob.BitLen, GetParam());
  // Blob numbers are right-aligned: a 1024-bit modulus starts at byte 128 of its 256-byte field, a
  // 2048-bit one at byte 0. The CRT values do the same in 128-byte fields.
  EXPECT_EQ(0, std::memcmp(blob.Modulus + 256 - bytes, key->body.rsa.n, bytes));
  EXPECT_EQ(std::vector<u8>(blob.PublicExponent, blob.PublicExponent + 4), (std::vector<u8>{0, 1, 0, 1}));
  EXPECT_EQ(0, std::memcmp(blob.Coefficient + 128 - bytes / 2, key->body.rsa.qinv, bytes / 2));

  auto back = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(SkfAsymmKey2SlotAsymmKey(&blob, kSkfFamilyRsa, 1, back.get()), 0u);
  EXPECT_EQ(back->type, ASYM_ALG_RSA);
  EXPECT_EQ(back->length, bytes);
  EXPECT_EQ(back->body.rsa.eLen, 3u) << "65537 without its leading zero";
  EXPECT_EQ(0, std::memcmp(back->body.rsa.e, "\x01\x00\x01", 3));
  EXPECT_EQ(0, std::memcmp(back->body.rsa.n, key->body.rsa.n, bytes));
  EXPECT_EQ(0, std::memcmp(back->body.rsa.d, key->body.rsa.d, bytes));
  EXPECT_EQ(0, std::memcmp(back->body.rsa.dq, key->body.rsa.dq, bytes / 2));

  RSAPUBLICKEYBLOB pub{};
  ASSERT_EQ(SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilyRsa, 0, &pub), 0u);
  // The public blob is laid out as the beginning of the private one, so the same key must give
  // identical bytes there.
  EXPECT_EQ(0, std::memcmp(&pub, &blob, sizeof pub));
}

// 1024 bits leaves half of each blob field as padding, 2048 fills the fields completely.
INSTANTIATE_TEST_SUITE_P(Bits, SkfRsaBlobs, ::testing::Values(1024u, 2048u));

TEST(SkfConvert, AFourByteExponentIsKeptWhole) {
  RSAPUBLICKEYBLOB pub{};
  pub.AlgID = 0x00010000;
  pub.BitLen = 1024;
  // With BitLen 1024 the modulus begins at byte 128 of the field; 0xC1 sets its top bit.
  pub.Modulus[128] = 0xC1;
  const u8 exponent[4] = {0x01, 0x00, 0x00, 0x01};
  std::memcpy(pub.PublicExponent, exponent, 4);
  auto key = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(SkfAsymmKey2SlotAsymmKey(&pub, kSkfFamilyRsa, 0, key.get()), 0u);
  ASSERT_EQ(key->body.rsa.eLen, 4u);
  EXPECT_EQ(0, std::memcmp(key->body.rsa.e, exponent, 4));
}

// A length is checked before it is used to place or copy numbers. For RSA, 4096 bits would need
// 512 bytes in a 256-byte field, and 1023 is no whole number of bytes. For SM2 even 512 is
// refused, although the 64-byte coordinate fields could hold it.
TEST(SkfConvert, KeyLengthsBeyondTheBlobFieldsAreRefused) {
  RSAPUBLICKEYBLOB pub{};
  pub.AlgID = 0x00010000;
  ECCPUBLICKEYBLOB ecc{};
  auto key = std::make_unique<BlkAsymKeyTag>();
  for (u32 bits : {0u, 512u, 1023u, 4096u, 0xFFFFFFF8u}) {
    pub.BitLen = bits;
    EXPECT_EQ(SkfAsymmKey2SlotAsymmKey(&pub, kSkfFamilyRsa, 0, key.get()), SAR_INVALIDPARAMERR) << bits;
  }
  for (u32 bits : {0u, 255u, 384u, 512u, 4096u}) {
    ecc.BitLen = bits;
    EXPECT_EQ(SkfAsymmKey2SlotAsymmKey(&ecc, kSkfFamilySm2, 0, key.get()), SAR_INVALIDPARAMERR) << bits;
  }
  // The other direction: here the record's own lengths are the bad ones, and the blob has to be
  // protected from them.
  std::memset(key.get(), 0, sizeof *key);
  key->type = ASYM_ALG_RSA;
  key->length = 512;
  key->body.rsa.eLen = 3;
  RSAPRIVATEKEYBLOB out{};
  EXPECT_EQ(SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilyRsa, 1, &out), SAR_INVALIDPARAMERR) << "4096 bits";
  key->length = 128;
  key->body.rsa.eLen = 5;
  // A nonzero first byte makes all five bytes significant, so dropping leading zeros cannot bring
  // the exponent down to the blob's four.
  key->body.rsa.e[0] = 1;
  EXPECT_EQ(SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilyRsa, 0, &out), SAR_INVALIDPARAMERR) << "5-byte e";
  EXPECT_EQ(SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilySm2, 0, &out), SAR_INVALIDPARAMERR) << "wrong family";
  EXPECT_EQ(SlotAsymmKey2SkfAsymmKey(nullptr, kSkfFamilyRsa, 0, &out), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SkfAsymmKey2SlotAsymmKey(&pub, 0x00020200, 0, key.get()), SAR_INVALIDPARAMERR);
}

// OpenSSL gives the public point as 04, x, y in 65 bytes, so x starts at 1 and y at 33. In the
// blob each 32-byte value sits in the upper half of a 64-byte field, with zeros before it.
TEST(SkfConvert, Sm2BlobsRoundTripAnOpenSslKey) {
  Pkey pkey = Generate("SM2", 0);
  auto key = std::make_unique<BlkAsymKeyTag>();
  std::memset(key.get(), 0, sizeof *key);
  key->type = ASYM_ALG_SM2;
  key->length = 32;
  u8 point[65];
  size_t pointLen = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLen), 1);
  ASSERT_EQ(pointLen, 65u);
  std::memcpy(key->body.sm2.x, point + 1, 32);
  std::memcpy(key->body.sm2.y, point + 33, 32);
  Param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, key->body.sm2.d, 32);

  ECCPUBLICKEYBLOB pub{};
  ASSERT_EQ(SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilySm2, 0, &pub), 0u);
  EXPECT_EQ(pub.BitLen, 256u);
  EXPECT_EQ(0, std::memcmp(pub.XCoordinate + 32, point + 1, 32));
  EXPECT_EQ(0, std::memcmp(pub.YCoordinate + 32, point + 33, 32));
  EXPECT_EQ(std::vector<u8>(pub.XCoordinate, pub.XCoordinate + 32), std::vector<u8>(32, 0));
  ECCPRIVATEKEYBLOB priv{};
  ASSERT_EQ(SlotAsymmKey2SkfAsymmKey(key.get(), kSkfFamilySm2, 1, &priv), 0u);
  EXPECT_EQ(0, std::memcmp(priv.PrivateKey + 32, key->body.sm2.d, 32));

  auto back = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(SkfAsymmKey2SlotAsymmKey(&pub, kSkfFamilySm2, 0, back.get()), 0u);
  EXPECT_EQ(back->type, ASYM_ALG_SM2);
  // Comparing 64 bytes from x covers y too, as y follows x directly in the record.
  EXPECT_EQ(0, std::memcmp(back->body.sm2.x, key->body.sm2.x, 64));
  ASSERT_EQ(SkfAsymmKey2SlotAsymmKey(&priv, kSkfFamilySm2, 1, back.get()), 0u);
  EXPECT_EQ(0, std::memcmp(back->body.sm2.d, key->body.sm2.d, 32));
}

// The token's text is x, y, hash and cipher: 32 + 32 + 32 + n bytes. The blob widens x and y to 64
// bytes and adds a 4-byte length, 164 + n in all. Byte i holds i + 1, so the values checked name
// their source: 33 is the first byte of y, 65 the first of the hash.
TEST(SkfConvert, Sm2CipherTexts) {
  std::vector<u8> token(100);
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<u8>(i + 1);
  std::vector<u8> room(164 + 4);
  auto *blob = reinterpret_cast<ECCCIPHERBLOB *>(room.data());
  ASSERT_EQ(SlotSm2Cipher2SkfEccCipher(token.data(), 100, blob, room.size()), 0u);
  EXPECT_EQ(blob->CipherLen, 4u);
  EXPECT_EQ(blob->XCoordinate[32], 1);
  EXPECT_EQ(blob->XCoordinate[31], 0);
  EXPECT_EQ(blob->YCoordinate[32], 33);
  EXPECT_EQ(blob->HASH[0], 65);
  EXPECT_EQ(blob->Cipher[3], 100);
  // 95 bytes is one short of x, y and hash. 101 bytes would carry 5 cipher bytes and need 169
  // bytes of room, where there are 168.
  EXPECT_EQ(SlotSm2Cipher2SkfEccCipher(token.data(), 95, blob, room.size()), SAR_INVALIDPARAMERR) << "short";
  EXPECT_EQ(SlotSm2Cipher2SkfEccCipher(token.data(), 101, blob, room.size()), SAR_BUFFER_TOO_SMALL);

  u32 len = 0;
  // A null output asks for the length: 96 + 4 = 100.
  ASSERT_EQ(SkfEccCipher2SlotSm2Cipher(blob, room.size(), nullptr, &len), 0u);
  EXPECT_EQ(len, 100u);
  std::vector<u8> out(100);
  len = 99;
  EXPECT_EQ(SkfEccCipher2SlotSm2Cipher(blob, room.size(), out.data(), &len), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 99u);
  len = 100;
  ASSERT_EQ(SkfEccCipher2SlotSm2Cipher(blob, room.size(), out.data(), &len), 0u);
  EXPECT_EQ(out, token);

  // A CipherLen beyond the bytes the caller handed in is refused, never read.
  blob->CipherLen = 0xFFFFFFF0u;
  // In 32-bit arithmetic 164 + 0xFFFFFFF0 wraps to 148, which would seem to fit into the 168 bytes
  // at hand. The comparison must not be fooled by that.
  EXPECT_EQ(SkfEccCipher2SlotSm2Cipher(blob, room.size(), nullptr, &len), SAR_INVALIDPARAMERR);
  blob->CipherLen = 5;
  // The nearest wrong length: 164 + 5 is one byte more than the room.
  EXPECT_EQ(SkfEccCipher2SlotSm2Cipher(blob, room.size(), nullptr, &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SkfEccCipher2SlotSm2Cipher(nullptr, 0, nullptr, &len), SAR_INVALIDPARAMERR);
}

}  // namespace
}  // namespace qe::skf
