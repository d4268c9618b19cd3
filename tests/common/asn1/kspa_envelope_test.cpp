// Key envelopes unwrapped by OpenSSL (the recipient's side) to the original key, and received SM2 key
// envelopes split into their parts, including short coordinates and the C2 bound.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "common/asn1/der_io.h"
#include "common/asn1/qe_der_key.h"
#include "common/asn1/qe_kspa.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/fixtures.h"

using namespace asn1_test;
using namespace asn1::der;

namespace {

// Copies n bytes and frees p, so the caller's pointer is dead afterwards. At least n bytes must be
// readable at p, and p must come from malloc.
Bytes Take(u8 *p, u32 n) {
  Bytes b(p, p + n);
  std::free(p);
  return b;
}

EVP_PKEY *NewKey(const char *type, int bits = 0) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY_keygen_init(ctx);
  if (bits != 0) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
  EVP_PKEY *k = nullptr;
  EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  return k;
}

// An OpenSSL RSA key as the library's record (through its PKCS #1 encoding).
BlkAsymKeyTag RsaRecord(EVP_PKEY *k) {
  unsigned char *der = nullptr;
  int len = i2d_PrivateKey(k, &der);
  BlkAsymKeyTag rec{};
  EXPECT_EQ(QeDerDecodePriKey(der, u32(len), &rec), QE_OK);
  OPENSSL_free(der);
  return rec;
}

// Hands the decoder a bare INTEGER holding d and no public key. The SM2 recipient test later
// expects X || Y in the envelope, so the library has to compute the point from d.
BlkAsymKeyTag Sm2Record(EVP_PKEY *k) {
  Bytes d = KeyParam(k, "priv", 32);
  Bytes der = UintBytes(d.data(), 32);
  BlkAsymKeyTag rec{};
  EXPECT_EQ(QeDerDecodePriKey(der.data(), u32(der.size()), &rec), QE_OK);
  return rec;
}

// The first EVP_PKEY_decrypt call gives only an upper bound, 256 for a 2048-bit RSA key; the
// second sets the true length, such as 24, hence the resize. Failure gives an empty vector.
Bytes Decrypt(EVP_PKEY *k, const Bytes &in, bool rsa) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  if (rsa) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t len = 0;
  EVP_PKEY_decrypt(ctx, nullptr, &len, in.data(), in.size());
  Bytes out(len);
  int ok = EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size());
  EVP_PKEY_CTX_free(ctx);
  if (ok != 1) return {};
  out.resize(len);
  return out;
}

// Raw C1 || C3 || C2 as OpenSSL's SM2 ciphertext structure.
Bytes Sm2CiphertextDer(const Bytes &raw) {
  // C1 is x at 0 and y at 32 without a format byte, C3 is at 64 and C2 runs from 96 to the end.
  // Raw must hold at least 96 bytes, or the unsigned C2 length wraps. Wrapping X || Y || d gives
  // 96 + 96 = 192 bytes.
  Bytes x = UintBytes(raw.data(), 32), y = UintBytes(raw.data() + 32, 32);
  Bytes c3 = Tlv(0x04, raw.data() + 64, 32), c2 = Tlv(0x04, raw.data() + 96, u32(raw.size() - 96));
  return Seq({&x, &y, &c3, &c2});
}

TEST(KspaEnvelopeTest, RsaRecipientUnwrapsWithOpenSsl) {
  EVP_PKEY *recipient = NewKey("RSA", 2048);
  BlkAsymKeyTag recipientRec = RsaRecord(recipient);
  struct Wrapped {
    const char *name;
    EVP_PKEY *key;
    BlkAsymKeyTag rec;
  };
  EVP_PKEY *rsa = NewKey("RSA", 1024), *sm2 = NewKey("SM2");
  Wrapped wrapped[] = {{"rsa", rsa, RsaRecord(rsa)}, {"sm2", sm2, Sm2Record(sm2)}};
  for (Wrapped &w : wrapped) {
    u8 *out = nullptr;
    u32 outLen = 0;
    ASSERT_EQ(QeKspaEnvelopData(&recipientRec, SYMM_ALG_3DES_3KEY, &w.rec, &out, &outLen), QE_OK) << w.name;
    Bytes env = Take(out, outLen);
    u32 asym = 0, symm = 0, encKeyLen = 0, encDataLen = 0;
    u8 *encKey = nullptr, *encData = nullptr;
    ASSERT_EQ(QeKspaEnvelopDataDecode(env.data(), u32(env.size()), &asym, &symm, &encKey, &encKeyLen, &encData,
                                      &encDataLen),
              QE_OK);
    EXPECT_EQ(asym, u32(ASYM_ALG_RSA));
    EXPECT_EQ(symm, 4u);
    EXPECT_EQ(encKeyLen, 256u);
    Bytes symmKey = Decrypt(recipient, Take(encKey, encKeyLen), true);
    ASSERT_EQ(symmKey.size(), 24u) << w.name;
    // 3DES-ECB with PKCS #5 padding, undone by OpenSSL.
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(c, EVP_des_ede3_ecb(), nullptr, symmKey.data(), nullptr);
    Bytes cipher = Take(encData, encDataLen), plain(cipher.size() + 8);
    int n1 = 0, n2 = 0;
    ASSERT_EQ(EVP_DecryptUpdate(c, plain.data(), &n1, cipher.data(), int(cipher.size())), 1);
    ASSERT_EQ(EVP_DecryptFinal_ex(c, plain.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(c);
    // Update holds back the last block until Final has checked its padding, so the unpadded length
    // is the sum of both counts.
    plain.resize(size_t(n1 + n2));
    if (w.rec.type == ASYM_ALG_RSA) {
      // RsaRecord decoded this same encoding, so the key must survive the record and the envelope
      // byte for byte.
      unsigned char *der = nullptr;
      int len = i2d_PrivateKey(w.key, &der);
      EXPECT_EQ(plain, Bytes(der, der + len)) << "the original RSAPrivateKey";
      OPENSSL_free(der);
    } else {
      Bytes d = KeyParam(w.key, "priv", 32);
      EXPECT_EQ(plain, UintBytes(d.data(), 32)) << "an INTEGER holding d";
      // An INTEGER with a 32-byte d is 34 bytes, or 35 with a sign byte: 34 / 8 + 1 = 5 blocks, 40
      // bytes. A length divisible by 8 would gain a whole block.
      EXPECT_EQ(cipher.size(), (plain.size() / 8 + 1) * 8) << "PKCS #5 to whole blocks";
    }
  }
  // Symmetric algorithms other than triple DES have no identifier in this envelope.
  u8 *out = nullptr;
  u32 outLen = 0;
  // Recipient and key are the ones accepted above, which leaves the algorithm as the only reason
  // to refuse.
  EXPECT_EQ(QeKspaEnvelopData(&recipientRec, SYMM_ALG_AES128, &wrapped[0].rec, &out, &outLen), QE_ERR_INVALID_PARAM);
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(sm2);
  EVP_PKEY_free(recipient);
}

// An SM2 recipient gets no symmetric layer: X || Y || d is encrypted directly, the algorithm
// argument is 0, and decoding reports cipher 0 with a null encrypted key.
TEST(KspaEnvelopeTest, Sm2RecipientUnwrapsWithOpenSsl) {
  EVP_PKEY *recipient = NewKey("SM2"), *key = NewKey("SM2"), *rsa = NewKey("RSA", 1024);
  BlkAsymKeyTag recipientRec = Sm2Record(recipient), keyRec = Sm2Record(key), rsaRec = RsaRecord(rsa);
  u8 *out = nullptr;
  u32 outLen = 0;
  ASSERT_EQ(QeKspaEnvelopData(&recipientRec, 0, &keyRec, &out, &outLen), QE_OK);
  Bytes env = Take(out, outLen);
  u32 asym = 0, symm = 9, encKeyLen = 9, encDataLen = 0;
  u8 *encKey = nullptr, *encData = nullptr;
  ASSERT_EQ(QeKspaEnvelopDataDecode(env.data(), u32(env.size()), &asym, &symm, &encKey, &encKeyLen, &encData,
                                    &encDataLen),
            QE_OK);
  EXPECT_EQ(asym, u32(ASYM_ALG_SM2));
  EXPECT_EQ(symm, 0u);
  EXPECT_EQ(encKey, nullptr);
  Bytes plain = Decrypt(recipient, Sm2CiphertextDer(Take(encData, encDataLen)), false);
  Bytes point = EncodedPoint(key);
  // Skips the 04 format byte of the 65-byte point; with d appended the expected plaintext is 96
  // bytes.
  Bytes expected(point.begin() + 1, point.end());
  Bytes d = KeyParam(key, "priv", 32);
  expected.insert(expected.end(), d.begin(), d.end());
  EXPECT_EQ(plain, expected);
  // An RSA key has no X || Y || d to wrap for an SM2 recipient.
  EXPECT_EQ(QeKspaEnvelopData(&recipientRec, 0, &rsaRec, &out, &outLen), QE_ERR_INVALID_PARAM);
  EVP_PKEY_free(recipient);
  EVP_PKEY_free(key);
  EVP_PKEY_free(rsa);
}

TEST(KspaEnvelopeTest, DecodeShapes) {
  const Bytes asymOids[] = {Oid("1.2.840.10045.2.1"), Oid("1.2.840.113549.1.1.1")};
  // Paired by index with asymOids. In this envelope id-ecPublicKey must decode as class 2,
  // although the same OID alone maps to 3 in the AlgId tests.
  const u32 expectedAsym[] = {2, 1};
  for (int i = 0; i < 2; ++i) {
    Bytes v = Uint(1), sym = Oid("1.3.6.1.4.1.4929.1.7"), k = Tlv(0x04, Bytes(8, 1)), d = Tlv(0x04, Bytes(16, 2));
    Bytes env = Seq({&v, &asymOids[i], &sym, &k, &d});
    u32 asym = 0, symm = 0, kl = 0, dl = 0;
    u8 *ek = nullptr, *ed = nullptr;
    ASSERT_EQ(QeKspaEnvelopDataDecode(env.data(), u32(env.size()), &asym, &symm, &ek, &kl, &ed, &dl), QE_OK);
    EXPECT_EQ(asym, expectedAsym[i]);
    EXPECT_EQ(symm, 4u);
    EXPECT_EQ(Take(ek, kl), Bytes(8, 1));
    EXPECT_EQ(Take(ed, dl), Bytes(16, 2));
    for (size_t cut = 1; cut < env.size(); ++cut)
      EXPECT_NE(QeKspaEnvelopDataDecode(env.data(), u32(cut), &asym, &symm, &ek, &kl, &ed, &dl), QE_OK);
  }
}

// A seven-element SM2 key envelope: OID, x, y (DER INTEGERs), C3, C2, public key BIT STRING, encrypted d.
Bytes Sm2KeyEnvelope(const Bytes &x, const Bytes &y, const Bytes &c2, u32 pubLen = 66) {
  Bytes oid = Oid("1.2.156.10197.1.301"), xi = UintBytes(x.data(), u32(x.size())),
        yi = UintBytes(y.data(), u32(y.size()));
  Bytes c3 = Tlv(0x04, Bytes(32, 0xC3)), c2el = Tlv(0x04, c2);
  // The BIT STRING value is one unused-bits byte, the 04 format byte and the point, so 66 bytes
  // carry 64 of 0x55.
  Bytes pubValue(pubLen, 0x55);
  pubValue[0] = 0;
  pubValue[1] = 4;
  Bytes pub = Tlv(0x03, pubValue);
  Bytes priv(32, 0xDD);
  // The high bit forces a sign byte into the DER INTEGER, making 33 content bytes; the decoder
  // must return 32.
  priv[0] = 0x80;
  Bytes enc = UintBytes(priv.data(), 32);
  return Cat({&oid, &xi, &yi, &c3, &c2el, &pub, &enc});
}

TEST(KspaEnvelopeTest, Sm2KeyEnvelopeParts) {
  struct Case {
    const char *name;
    Bytes x;
    u32 c2Len;
    u32 pubLen;
    u32 expectedRc;
    u32 expectedCipherLen;
  };
  // 0x91 has its high bit set and needs a sign byte, while shortX loses its leading zero, so the
  // decoder has to both trim and pad to 32 bytes.
  Bytes fullX(32, 0x91), shortX(32, 0x11);
  shortX[0] = 0;  // a 31-byte INTEGER
  const Case cases[] = {
      {"C2 of 17 bytes", fullX, 17, 66, QE_OK, 112},
      {"x of 31 bytes", shortX, 17, 66, QE_OK, 112},
      {"C2 of 417 bytes", fullX, 417, 66, QE_OK, 64 + 416 + 32},
      {"C2 above the bound", fullX, 418, 66, QE_ERR_INVALID_PARAM, 0},
      {"public key not 66 bytes", fullX, 17, 40, QE_ERR_INVALID_PARAM, 0},
  };
  for (const Case &c : cases) {
    Bytes c2(c.c2Len);
    for (size_t i = 0; i < c2.size(); ++i) c2[i] = u8(i + 1);
    Bytes env = Sm2KeyEnvelope(c.x, Bytes(32, 0x92), c2, c.pubLen);
    u32 asym = 0, cl = 0, pl = 0, el = 0;
    u8 *cipher = nullptr, *pub = nullptr, *enc = nullptr;
    u32 rc = QeKspaSm2EnvelopDataDecode(env.data(), u32(env.size()), &asym, &cipher, &cl, &pub, &pl, &enc, &el);
    ASSERT_EQ(rc, c.expectedRc) << c.name;
    if (rc != QE_OK) continue;
    // Reads the largest size, 64 + 416 + 32 = 512, and not cl, so this relies on the decoder
    // allocating that much even for a 112-byte result.
    Bytes got = Take(cipher, 512);
    EXPECT_EQ(cl, c.expectedCipherLen) << c.name;
    EXPECT_EQ(asym, u32(ASYM_ALG_SM2));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 32), c.x) << c.name << ": x right-aligned";
    // An odd C2 loses its first byte: 17 bytes 1 to 17 come back as the 16 bytes 2 to 17, giving
    // 64 + 16 + 32 = 112.
    u32 c2Data = c.c2Len % 2 ? c.c2Len - 1 : c.c2Len;
    EXPECT_EQ(Bytes(got.begin() + 64, got.begin() + 64 + c2Data), Bytes(c2.end() - c2Data, c2.end())) << c.name;
    // C3 follows C2 here, unlike the C1 || C3 || C2 order that Sm2CiphertextDer takes.
    EXPECT_EQ(Bytes(got.begin() + 64 + c2Data, got.begin() + 96 + c2Data), Bytes(32, 0xC3)) << c.name;
    EXPECT_EQ(pl, 64u);
    EXPECT_EQ(Take(pub, pl), Bytes(64, 0x55));
    Bytes priv = Take(enc, el);
    EXPECT_EQ(el, 32u);
    EXPECT_EQ(priv[0], 0x80);
  }
}

}  // namespace
