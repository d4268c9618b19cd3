/*
 * Decodes RSA, elliptic curve and SM2 keys into a BlkAsymKeyTag record and holds its fields
 * against what OpenSSL reads from the same key. The record is then encoded again and compared byte
 * for byte with the input or its minimal form. Encoding takes two calls that share one length
 * variable: a null output asks for the size, and a second call fills a buffer of that size.
 * Malformed or oversized input must come back as an error code, and an unsupported record must
 * encode to nothing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/asn1/qe_der_key.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/fixtures.h"

using namespace asn1_test;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Bytes Field(const u8 *p, u32 n) { return Bytes(p, p + n); }

Bytes EncodePub(const BlkAsymKeyTag &key) {
  u32 len = 0;
  QeDerEncodePubKey(&key, nullptr, &len);
  Bytes out(len);
  QeDerEncodePubKey(&key, out.data(), &len);
  return out;
}

TEST(DerKey, RsaKeysMatchOpenSslBothWays) {
  Bytes priv = Fixture("rsa_private.der");
  // d2i_PrivateKey advances the pointer it is given, so it gets a copy and priv stays usable for
  // the decoder below.
  const unsigned char *p = priv.data();
  Pkey ref(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(priv.size())));
  ASSERT_TRUE(ref);

  auto key = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(QeDerDecodePriKey(priv.data(), static_cast<u32>(priv.size()), key.get()), QE_OK);
  ASSERT_EQ(key->type, 1u);
  ASSERT_EQ(key->length, 128u);
  const BlkRsaKeyTag &rsa = key->body.rsa;
  EXPECT_EQ(Field(rsa.n, 128), KeyParam(ref.get(), "n"));
  EXPECT_EQ(Field(rsa.e, rsa.eLen), KeyParam(ref.get(), "e"));
  // A big number drops its leading zeros while the record keeps fixed-width fields, so the private
  // values are compared at full width: 128 bytes for d and half of that for each CRT value.
  EXPECT_EQ(Field(rsa.d, 128), KeyParam(ref.get(), "d", 128));
  EXPECT_EQ(Field(rsa.p, 64), KeyParam(ref.get(), "rsa-factor1", 64));
  EXPECT_EQ(Field(rsa.q, 64), KeyParam(ref.get(), "rsa-factor2", 64));
  EXPECT_EQ(Field(rsa.dp, 64), KeyParam(ref.get(), "rsa-exponent1", 64));
  EXPECT_EQ(Field(rsa.dq, 64), KeyParam(ref.get(), "rsa-exponent2", 64));
  EXPECT_EQ(Field(rsa.qinv, 64), KeyParam(ref.get(), "rsa-coefficient1", 64));

  u32 len = 0;
  QeDerEncodePriKey(key.get(), nullptr, &len);
  Bytes encoded(len);
  QeDerEncodePriKey(key.get(), encoded.data(), &len);
  EXPECT_EQ(encoded, priv);
  // With one byte too few, the encoder must report the size it needs: small goes in as len - 1 and
  // comes back as len.
  u32 small = len - 1;
  QeDerEncodePriKey(key.get(), encoded.data(), &small);
  EXPECT_EQ(small, len);

  Bytes pub = Fixture("rsa_public.der");
  EXPECT_EQ(EncodePub(*key), pub);
  auto back = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(QeDerDecodePubKey(pub.data(), static_cast<u32>(pub.size()), back.get()), QE_OK);
  EXPECT_EQ(back->length, 128u);
  EXPECT_EQ(Field(back->body.rsa.n, 128), Field(rsa.n, 128));
  ASSERT_EQ(QeDerDecodePubKeyEx(pub.data(), static_cast<u32>(pub.size()), 1, back.get()), QE_OK);
  EXPECT_EQ(back->body.rsa.eLen, rsa.eLen);
}

struct CurveCase {
  const char *spki;
  // An encoded point doesn't name its curve, so the caller passes this number to the decoder.
  u32 type;
  // This is the length of the group order, which can differ from the coordinate size: type 274 has
  // 28-byte coordinates but a 29-byte order.
  u32 orderLength;
};

TEST(DerKey, CurvePointsMatchOpenSsl) {
  const CurveCase cases[] = {
      {"ec_p256_spki.der", 259, 32}, {"ec_p384_spki.der", 260, 48}, {"ec_p521_spki.der", 261, 66},
      {"ec_k224_spki.der", 274, 29}, {"sm2_spki.der", 2, 32},
  };
  for (const auto &c : cases) {
    Pkey ref(OpenSslPublicKey(Fixture(c.spki)));
    ASSERT_TRUE(ref) << c.spki;
    Bytes point = EncodedPoint(ref.get());
    auto key = std::make_unique<BlkAsymKeyTag>();
    ASSERT_EQ(QeDerDecodePubKeyEx(point.data(), static_cast<u32>(point.size()), c.type, key.get()), QE_OK) << c.spki;
    EXPECT_EQ(key->length, c.orderLength) << c.spki;
    EXPECT_EQ(EncodePub(*key), point) << c.spki;
  }
}

// Type 274 is accepted in two widths: 57 bytes (04 and two 28-byte coordinates) and 59 bytes,
// where a 00 precedes each coordinate. Both are read, but the record is written back in the
// 57-byte form.
TEST(DerKey, Secp224k1KeepsReadingTheWideForm) {
  Pkey ref(OpenSslPublicKey(Fixture("ec_k224_spki.der")));
  Bytes point = EncodedPoint(ref.get());
  ASSERT_EQ(point.size(), 57u);
  Bytes wide = {0x04, 0x00};
  wide.insert(wide.end(), point.begin() + 1, point.begin() + 29);
  wide.push_back(0x00);
  wide.insert(wide.end(), point.begin() + 29, point.end());
  auto key = std::make_unique<BlkAsymKeyTag>();
  ASSERT_EQ(QeDerDecodePubKeyEx(wide.data(), static_cast<u32>(wide.size()), 274, key.get()), QE_OK);
  EXPECT_EQ(EncodePub(*key), point);
  // 56 bytes match neither width, so the point is refused.
  EXPECT_EQ(QeDerDecodePubKeyEx(point.data(), 56, 274, key.get()), QE_ERR_INVALID_DATA);
}

struct DecodeCase {
  const char *name;
  Bytes data;
  u32 rc;
  u32 type;
};

Bytes Repeat(const char *head, size_t n, u8 fill) {
  Bytes out = Hex(head);
  out.insert(out.end(), n, fill);
  return out;
}

TEST(DerKey, PublicKeysFromOutsideAreBounded) {
  Bytes sm2 = Repeat("04", 64, 0x11);
  Bytes notSm2 = Repeat("30", 64, 0x11);
  // A modulus of 513 significant bytes has no field to go to.
  Bytes bigModulus = Hex("30 82 02 09 02 82 02 02 00");
  // The lengths in the header count on exactly this fill: 00 plus 513 bytes is 0x0202 = 514, and
  // the outer 0x0209 = 521 adds the modulus header of 4 and the exponent element of 3. Change them
  // together, or the row fails for a malformed length and no longer for the size of the modulus.
  bigModulus.insert(bigModulus.end(), 513, 0xC1);
  bigModulus.insert(bigModulus.end(), {0x02, 0x01, 0x03});
  // No type is passed in, so the decoder has to choose by content: 65 bytes starting with 04 are
  // taken as an SM2 point, while the same length starting with 30 is read as a SEQUENCE and fails.
  // In the inner length row, a body of 6 bytes claims an INTEGER of 0x1000 = 4096.
  const DecodeCase cases[] = {
      {"65 bytes from 04", sm2, QE_OK, 2},
      {"65 bytes from 30", notSm2, QE_ERR_INVALID_DATA, 0},
      {"modulus over 512 bytes", bigModulus, QE_ERR_INVALID_DATA, 0},
      {"inner length beyond the data", Hex("30 06 02 84 00 00 10 00"), QE_ERR_INVALID_DATA, 0},
      {"exponent missing", Hex("30 03 02 01 05"), QE_ERR_INVALID_DATA, 0},
      {"short header", Hex("30"), QE_ERR_INVALID_DATA, 0},
  };
  for (const auto &c : cases) {
    auto key = std::make_unique<BlkAsymKeyTag>();
    EXPECT_EQ(QeDerDecodePubKey(c.data.data(), static_cast<u32>(c.data.size()), key.get()), c.rc) << c.name;
    // The type is compared for accepted rows alone; the 0 in refused rows is a filler.
    if (c.rc == QE_OK) {
      EXPECT_EQ(key->type, c.type) << c.name;
    }
  }
}

TEST(DerKey, Sm2PrivateKeysReplaceTheWholeRecord) {
  Pkey ref(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  ASSERT_TRUE(ref);
  Bytes d = KeyParam(ref.get(), "priv", 32);
  Bytes point = EncodedPoint(ref.get());
  // 0x21 = 33 value octets: a 00 and the 32 bytes of d. When the top bit of d is clear the 00 is
  // superfluous, and the decoder has to take that form too.
  Bytes der = Hex("02 21 00");
  der.insert(der.end(), d.begin(), d.end());
  auto key = std::make_unique<BlkAsymKeyTag>();
  std::memset(key.get(), 0xEE, sizeof(BlkAsymKeyTag));  // a previous key's leftovers
  ASSERT_EQ(QeDerDecodePriKey(der.data(), static_cast<u32>(der.size()), key.get()), QE_OK);
  EXPECT_EQ(key->type, 2u);
  EXPECT_EQ(Field(key->body.sm2.d, 32), d);
  // The public point is d times G, never what the record held before.
  EXPECT_EQ(Field(key->body.sm2.x, 32), Bytes(point.begin() + 1, point.begin() + 33));
  EXPECT_EQ(Field(key->body.sm2.y, 32), Bytes(point.begin() + 33, point.end()));
  u32 len = 0;
  QeDerEncodePriKey(key.get(), nullptr, &len);
  Bytes out(len);
  QeDerEncodePriKey(key.get(), out.data(), &len);
  Bytes minimal = der;
  // The encoder writes the shortest INTEGER, so the expected bytes lose each leading 00 that is
  // not needed to keep the number positive, and the length octet drops by one each time. For
  // example 02 21 00 7F... becomes 02 20 7F..., while 02 21 00 80... stays. The size check keeps
  // minimal[3] inside the buffer.
  while (minimal.size() > 3 && minimal[2] == 0 && (minimal[3] & 0x80) == 0) {
    minimal.erase(minimal.begin() + 2);
    --minimal[1];
  }
  EXPECT_EQ(out, minimal);

  Bytes shortD = Hex("02 02 00 07");
  // A short d is right-aligned in its 32-byte field. The record still holds the previous key here,
  // so the bytes in front of the 7 have to be cleared as well.
  ASSERT_EQ(QeDerDecodePriKey(shortD.data(), 4, key.get()), QE_OK);
  EXPECT_EQ(key->body.sm2.d[31], 7);
  EXPECT_EQ(key->body.sm2.d[30], 0);
  // 33 significant bytes would be written in front of d.
  Bytes longD = Repeat("02 21", 33, 0x5A);
  EXPECT_EQ(QeDerDecodePriKey(longD.data(), static_cast<u32>(longD.size()), key.get()), QE_ERR_INVALID_DATA);
  // d = 0 has no public point.
  Bytes zero = Hex("02 01 00");
  EXPECT_NE(QeDerDecodePriKey(zero.data(), 3, key.get()), QE_OK);
  // A refused key must leave type 0, so that the record cannot pass for the SM2 key decoded into
  // it earlier.
  EXPECT_EQ(key->type, 0u);
  Bytes other = Hex("04 01 00");
  EXPECT_EQ(QeDerDecodePriKey(other.data(), 3, key.get()), QE_ERR_INVALID_DATA);
}

// The two encoders refuse differently: the private one leaves the length as it was (99 stays 99),
// the public one sets it to 0. A caller sizing a private key therefore has to start from a length
// of 0 to notice the refusal.
TEST(DerKey, UnsupportedRecordsEncodeNothing) {
  auto key = std::make_unique<BlkAsymKeyTag>();
  key->type = 7;
  u32 len = 99;
  QeDerEncodePriKey(key.get(), nullptr, &len);
  EXPECT_EQ(len, 99u);
  QeDerEncodePubKey(key.get(), nullptr, &len);
  EXPECT_EQ(len, 0u);
  key->type = 2;
  key->length = 300;  // not an SM2 length: no point to write
  QeDerEncodePubKey(key.get(), nullptr, &len);
  EXPECT_EQ(len, 0u);
}

}  // namespace
