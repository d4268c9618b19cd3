// PKCS #7 messages against the openssl command: signedData made here verifies there, signedData made there
// decodes here; data and encryptedData; PBES2 parameter handling.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/asn1/der_io.h"
#include "common/asn1/qe_p7.h"
#include "common/crypto/qe_asym_key.h"
#include "common/crypto/qe_hash.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/openssl_cli.h"

using namespace asn1_test;

namespace {

// QeMemFree gets the address of the local copy, so the caller's pointer keeps its old value and
// must not be used again until an encoder or decoder sets it.
Bytes Take(u8 *p, u32 n) {
  Bytes b(p, p + n);
  QeMemFree(reinterpret_cast<void **>(&p));
  return b;
}

// The file must exist and hold an unencrypted PEM key, as MakeIdentity writes it; no password
// callback is given. The caller frees the key.
EVP_PKEY *ReadKey(const OpenSslDir &dir, const std::string &name) {
  FILE *f = std::fopen(dir.Path(name).c_str(), "r");
  EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return k;
}

// A signature over content made outside the library (as a token would make it).
Bytes SignOutside(EVP_PKEY *key, const EVP_MD *md, const Bytes &content, bool sm2 = false) {
  // The first EVP_DigestSign call gives the largest possible length. ECDSA and SM2 signatures are
  // DER and vary in size, so the second call's len decides the final size.
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, md, nullptr, key);
  // SM2 hashes the signer's identity ahead of the content, so it must be set after the init that
  // creates pctx and before signing. ctx owns pctx, which is therefore not freed here.
  if (sm2) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
  size_t len = 0;
  EVP_DigestSign(ctx, nullptr, &len, content.data(), content.size());
  Bytes sig(len);
  EVP_DigestSign(ctx, sig.data(), &len, content.data(), content.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

TEST(P7SignedDataTest, MadeHereVerifiesWithOpenSsl) {
  struct Case {
    const char *name;
    const char *gen;
    u32 algClass;
  };
  const Case cases[] = {{"rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048", ASYM_ALG_RSA},
                        {"p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256", ECC_CURVE_SECP256R1}};
  for (const Case &c : cases) {
    OpenSslDir dir;
    ASSERT_TRUE(dir.MakeIdentity(c.gen, "key", "cert", c.name)) << dir.Log();
    Bytes cert = dir.Read("cert.der");
    Bytes content(300, 0x5A);
    EVP_PKEY *key = ReadKey(dir, "key.pem");
    // The signature covers the content itself, with no signed attributes, so the message made
    // below must not contain them either.
    Bytes sig = SignOutside(key, EVP_sha256(), content);
    EVP_PKEY_free(key);
    u8 *out = nullptr;
    u32 outLen = 0;
    // The certificate goes in without a length, which the encoder has to read from its DER header.
    ASSERT_EQ(QeP7EncodeSignedData(c.algClass, HASH_ALG_SHA256, content.data(), u32(content.size()), cert.data(),
                                   sig.data(), u32(sig.size()), &out, &outLen),
              QE_OK);
    dir.Write("p7.der", Take(out, outLen));
    // The self-signed certificate acts as its own CA, and -binary prevents line-end conversion, so
    // got.bin can be compared byte for byte.
    ASSERT_TRUE(dir.Run("cms -verify -noattr -binary -inform DER -in p7.der -CAfile cert.pem -out got.bin"))
        << c.name << dir.Log();
    EXPECT_EQ(dir.Read("got.bin"), content) << c.name;
  }
}

TEST(P7SignedDataTest, MadeByOpenSslDecodesHere) {
  OpenSslDir dir;
  ASSERT_TRUE(dir.MakeIdentity("-algorithm RSA -pkeyopt rsa_keygen_bits:2048", "key", "cert", "signer"));
  Bytes content(1000, 0x33);
  dir.Write("content.bin", content);
  // -nodetach embeds the content for the decoder to return, and -noattr keeps the signature
  // directly over it, which the final check with EVP_DigestVerify depends on.
  ASSERT_TRUE(dir.Run("cms -sign -noattr -nodetach -binary -md sha256 -in content.bin -signer cert.pem -inkey key.pem "
                      "-outform DER -out p7.der"))
      << dir.Log();
  Bytes p7 = dir.Read("p7.der");
  u32 type = 0;
  ASSERT_EQ(QeP7GetDataType(p7.data(), u32(p7.size()), &type), QE_OK);
  EXPECT_EQ(type, u32(P7_TYPE_SIGNED));
  u32 contentLen = 0, count = 0, algClass = 0, hash = 0, sigLen = 0;
  // First pass with null buffers, to learn the two lengths; the second pass fills buffers of those
  // sizes.
  ASSERT_EQ(QeP7DecodeSignedData(p7.data(), u32(p7.size()), nullptr, &contentLen, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, &sigLen),
            QE_OK);
  // The certificate area has no length argument, so a caller has to offer the full
  // kP7CertAreaSize.
  Bytes got(contentLen), certs(kP7CertAreaSize), sig(sigLen);
  ASSERT_EQ(QeP7DecodeSignedData(p7.data(), u32(p7.size()), got.data(), &contentLen, certs.data(), &count, &algClass,
                                 &hash, sig.data(), &sigLen),
            QE_OK);
  EXPECT_EQ(got, content);
  EXPECT_EQ(count, 1u);
  Bytes cert = dir.Read("cert.der");
  EXPECT_TRUE(std::equal(cert.begin(), cert.end(), certs.begin()));
  EXPECT_EQ(algClass, u32(ASYM_ALG_RSA));
  EXPECT_EQ(hash, u32(HASH_ALG_SHA256));
  // The signature is OpenSSL's RSA signature over the content.
  const u8 *p = cert.data();
  // d2i_X509 advances the pointer it gets, hence p. X509_get0_pubkey below lends the key, so x has
  // to outlive the verification.
  X509 *x = d2i_X509(nullptr, &p, long(cert.size()));
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(x));
  EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), content.data(), content.size()), 1);
  EVP_MD_CTX_free(ctx);
  X509_free(x);
}

TEST(P7SignedDataTest, CertificatesOnlyAndSm3RoundTrips) {
  OpenSslDir dir;
  // If MakeIdentity fails after writing key.pem, the fallback makes the certificate without the
  // identity option. Run puts openssl before the first command only, so the one after && names it
  // itself.
  ASSERT_TRUE(dir.MakeIdentity("-algorithm SM2", "key", "cert", "sm2") ||
              dir.Run("req -new -x509 -key key.pem -out cert.pem -subj /CN=sm2 -days 30 -sm3 && openssl x509 -in "
                      "cert.pem -outform DER -out cert.der"))
      << dir.Log();
  Bytes cert = dir.Read("cert.der");
  ASSERT_FALSE(cert.empty()) << dir.Log();
  // Certificates only: empty SETs, detached, class and hash 0.
  u8 *out = nullptr;
  u32 outLen = 0;
  ASSERT_EQ(QeP7EncodeSignedData(0, 0, nullptr, 0, cert.data(), nullptr, 0, &out, &outLen), QE_OK);
  Bytes p7 = Take(out, outLen);
  // Nonzero starting values prove that the decoder writes the zeros checked below.
  u32 contentLen = 99, count = 0, algClass = 9, hash = 9, sigLen = 9;
  Bytes certs(kP7CertAreaSize);
  ASSERT_EQ(QeP7DecodeSignedData(p7.data(), u32(p7.size()), nullptr, &contentLen, certs.data(), &count, &algClass,
                                 &hash, nullptr, &sigLen),
            QE_OK);
  EXPECT_EQ(contentLen, 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(algClass, 0u);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(sigLen, 0u);

  // SM2 with SM3: GM/T 0010 content types, the signature stored as DER and returned as 64 raw bytes.
  EVP_PKEY *key = ReadKey(dir, "key.pem");
  Bytes content = {'a', 'b', 'c'};
  Bytes derSig = SignOutside(key, EVP_sm3(), content, true);
  ECDSA_SIG *s = nullptr;
  const u8 *sp = derSig.data();
  s = d2i_ECDSA_SIG(nullptr, &sp, long(derSig.size()));
  // r and s each take exactly 32 bytes, left-padded, because a value with a leading zero byte is
  // shorter as a big number and would land in the wrong place.
  Bytes raw(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(s), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), raw.data() + 32, 32);
  ECDSA_SIG_free(s);
  ASSERT_EQ(QeP7EncodeSignedData(ASYM_ALG_SM2, HASH_ALG_SM3, content.data(), 3, cert.data(), raw.data(), 64, &out,
                                 &outLen),
            QE_OK);
  p7 = Take(out, outLen);
  // DER of 1.2.156.10197.6.1.4.2.2: ten content bytes, where 81 1C is 1 * 128 + 28 = 156 and CF 55
  // is 79 * 128 + 85 = 10197.
  const Bytes gmSigned = {0x06, 0x0A, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x02};
  EXPECT_NE(std::search(p7.begin(), p7.end(), gmSigned.begin(), gmSigned.end()), p7.end());
  Bytes sig(64);
  // Lengths are the room on entry and the size on return. The certificates-only decode left both
  // at 0, so they are raised again.
  sigLen = 64;
  Bytes got(3);
  contentLen = 3;
  ASSERT_EQ(QeP7DecodeSignedData(p7.data(), u32(p7.size()), got.data(), &contentLen, nullptr, &count, &algClass, &hash,
                                 sig.data(), &sigLen),
            QE_OK);
  EXPECT_EQ(got, content);
  EXPECT_EQ(sigLen, 64u);
  EXPECT_EQ(sig, raw);
  EXPECT_EQ(algClass, u32(ASYM_ALG_SM2));
  EXPECT_EQ(hash, u32(HASH_ALG_SM3));
  // The DER signature inside verifies with OpenSSL (SM2 with the default identity).
  asn1::der::Element ci;
  ASSERT_TRUE(asn1::der::ReadOne(p7.data(), u32(p7.size()), ci));
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX *pctx = nullptr;
  EVP_DigestVerifyInit(ctx, &pctx, EVP_sm3(), nullptr, key);
  EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
  // The library was given raw r and s, so finding OpenSSL's exact DER shows that it rebuilt the
  // same encoding. The verification below runs on derSig and covers the embedded copy only through
  // this match.
  auto at = std::search(p7.begin(), p7.end(), derSig.begin(), derSig.end());
  EXPECT_NE(at, p7.end());  // stored as DER
  EXPECT_EQ(EVP_DigestVerify(ctx, derSig.data(), derSig.size(), content.data(), 3), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
}

TEST(P7SignedDataTest, MalformedAndOversizedInputIsRefused) {
  // The type OID ends in 3 for enveloped data, so the signed decoder must refuse on the type, even
  // though the outputs are all null.
  const Bytes notSigned = Hex("3011 06092A864886F70D010703 A004 3002 0500");
  u32 type = 0;
  ASSERT_EQ(QeP7GetDataType(notSigned.data(), u32(notSigned.size()), &type), QE_OK);
  EXPECT_EQ(type, u32(P7_TYPE_ENVELOPED));
  EXPECT_EQ(QeP7DecodeSignedData(notSigned.data(), u32(notSigned.size()), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr),
            QE_ERR_INVALID_PARAM);
  // A set of certificates larger than the 32 KiB area is refused, not written past it.
  using namespace asn1::der;
  // The filler alone is the full area, and two headers of 4 bytes each make the certificate 32768
  // + 8 = 32776 bytes.
  Bytes filler(kP7CertAreaSize, 0x41);
  Bytes big = Tlv(0x30, Tlv(0x04, filler));
  Bytes certSet = Tlv(0xA0, big);
  Bytes v = Uint(1), algs = Tlv(0x31, nullptr, 0), dataOid = Oid("1.2.840.113549.1.7.1");
  // Empty algorithm and signer SETs are what a certificates-only message has, so the size of the
  // set is the only reason to refuse.
  Bytes ci = Seq({&dataOid}), signers = Tlv(0x31, nullptr, 0);
  Bytes sd = Seq({&v, &algs, &ci, &certSet, &signers});
  Bytes typeOid = Oid("1.2.840.113549.1.7.2"), wrapped = Tlv(0xA0, sd);
  Bytes p7 = Seq({&typeOid, &wrapped});
  u32 count = 0;
  // No certificate buffer is passed, so the limit has to apply even when only the count is wanted.
  EXPECT_EQ(QeP7DecodeSignedData(p7.data(), u32(p7.size()), nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                                 nullptr, nullptr),
            QE_ERR_BUFFER_TOO_SMALL);
  // Truncations never read past the input.
  for (size_t cut = 1; cut < 64; ++cut)
    EXPECT_NE(QeP7DecodeSignedData(p7.data(), u32(cut), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                                   nullptr),
              QE_OK);
}

TEST(P7DataTest, EncodeDecodeRoundTrip) {
  const Bytes content = {1, 2, 3, 4};
  u8 *out = nullptr;
  u32 outLen = 0;
  ASSERT_EQ(QeP7EncodeData(content.data(), 4, &out, &outLen), QE_OK);
  Bytes p7 = Take(out, outLen);
  // Lengths nest: 4 content bytes, 6 with the OCTET STRING header, 8 with the A0 wrapper, and 11 +
  // 8 = 19 = 13 hex with the OID.
  EXPECT_EQ(p7, Hex("3013 06092A864886F70D010701 A006 0404 01020304"));
  ASSERT_EQ(QeP7Decode(p7.data(), u32(p7.size()), &out, &outLen), QE_OK);
  EXPECT_EQ(Take(out, outLen), content);
}

// EncryptedData from OpenSSL's PKCS #12 export (the certificate safe), decrypted here, for PBES2 with the
// default prf, PBES2 with hmacWithSHA1 (left out of the DER) and AES-256, and legacy RC2-40.
TEST(P7EncryptedDataTest, DecryptsPbes2AndPkcs12Pbe) {
  OpenSslDir dir;
  ASSERT_TRUE(dir.MakeIdentity("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "key", "cert", "enc"));
  // PKCS #8 files with PBES2: the prf hmacWithSHA1 is the DEFAULT and is omitted from the DER.
  struct Case {
    const char *args;
  };
  const char *pkcs8[] = {"-v2 aes-256-cbc -v2prf hmacWithSHA1", "-v2 aes-256-cbc -v2prf hmacWithSHA256",
                         "-v2 des3 -v2prf hmacWithSHA512", "-v2 aes-128-cbc -v2prf hmacWithSHA1 -iter 1"};
  Bytes plainKey;
  // Unencrypted PKCS #8 is the form that sits inside an encrypted file, so this DER is what
  // decryption must return.
  ASSERT_TRUE(dir.Run("pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out plain.der"));
  plainKey = dir.Read("plain.der");
  for (const char *args : pkcs8) {
    ASSERT_TRUE(dir.Run(std::string("pkcs8 -topk8 -in key.pem -passout pass:secret -outform DER -out enc.der ") + args))
        << dir.Log();
    Bytes enc = dir.Read("enc.der");
    asn1::der::Element epki, alg, data;
    ASSERT_TRUE(asn1::der::ReadOne(enc.data(), u32(enc.size()), epki));
    asn1::der::Reader r(epki);
    ASSERT_TRUE(r.Expect(0x30, alg) && r.Expect(0x04, data));
    u8 *out = nullptr;
    u32 outLen = 0;
    // The algorithm goes in as a whole element with its header, the ciphertext as the bare OCTET
    // STRING value.
    ASSERT_EQ(asn1::PbeDecrypt(alg.whole, alg.wholeLength, data.value, data.length, "secret", &out, &outLen), QE_OK)
        << args;
    EXPECT_EQ(Take(out, outLen), plainKey) << args;
    // A wrong password never opens the key. It is told only by the padding, which a wrong key still gets
    // right about once in 256 tries (the salt is new each run): then the text it yields is not the key.
    if (asn1::PbeDecrypt(alg.whole, alg.wholeLength, data.value, data.length, "wrong", &out, &outLen) == QE_OK) {
      EXPECT_NE(Take(out, outLen), plainKey) << args;
    }
  }
  // EncryptedData ContentInfo: the certificate safe of a legacy PKCS #12 file (RC2-40) and of a default one.
  for (const char *legacy : {"-legacy", ""}) {
    ASSERT_TRUE(dir.Run(std::string("pkcs12 -export ") + legacy +
                        " -inkey key.pem -in cert.pem -passout pass:secret -out f.p12"))
        << dir.Log();
    Bytes p12 = dir.Read("f.p12");
    // PFX → authSafe → content OCTET STRING → SEQUENCE OF ContentInfo; the first is the encrypted certificate safe.
    using namespace asn1::der;
    Element pfx, v, authSafe, oid, e0, octets, safes, first;
    ASSERT_TRUE(ReadOne(p12.data(), u32(p12.size()), pfx));
    Reader pr(pfx);
    ASSERT_TRUE(pr.Expect(0x02, v) && pr.Expect(0x30, authSafe));
    Reader ar(authSafe);
    // The explicit A0 wrapper holds an OCTET STRING whose value is again DER, so two more reads
    // are needed to reach the list of safes.
    ASSERT_TRUE(ar.Expect(0x06, oid) && ar.Expect(0xA0, e0));
    ASSERT_TRUE(ReadOne(e0.value, e0.length, octets) && ReadOne(octets.value, octets.length, safes));
    ASSERT_TRUE(Reader(safes).Expect(0x30, first));
    u8 *out = nullptr;
    u32 outLen = 0;
    ASSERT_EQ(QeP7DecodeEncryptedData(first.whole, first.wholeLength, "secret", &out, &outLen), QE_OK) << legacy;
    Bytes bags = Take(out, outLen);
    Bytes cert = dir.Read("cert.der");
    // The bag wraps the certificate in further elements, so its DER is searched for within the
    // plaintext.
    EXPECT_NE(std::search(bags.begin(), bags.end(), cert.begin(), cert.end()), bags.end());
    EXPECT_EQ(QeP7DecodeEncryptedData(first.whole, first.wholeLength, "", &out, &outLen), QE_ERR_INVALID_PARAM);
  }
}

TEST(P7EncryptedDataTest, Pbes2ParameterTable) {
  using namespace asn1::der;
  const Bytes salt(8, 0x11), iv(16, 0x22);
  struct Case {
    const char *name;
    bool withPrf;
    const char *prfOid;
    u32 iterations;
    u32 keyLength;  // 0: absent
    u32 expectedRc;
    u32 expectedKeyLen;
  };
  const Case cases[] = {
      {"sha1 prf present, AES-256", true, "1.2.840.113549.2.7", 10, 0, QE_OK, 32},
      {"prf absent means sha1", false, nullptr, 10, 0, QE_OK, 32},
      {"sha256", true, "1.2.840.113549.2.9", 10, 0, QE_OK, 32},
      {"stated keyLength", true, "1.2.840.113549.2.9", 10, 32, QE_OK, 32},
      {"unknown prf", true, "1.2.840.113549.2.99", 10, 0, QE_ERR_INVALID_DATA, 0},
      {"iterations above the cap", true, "1.2.840.113549.2.9", 20000000, 0, QE_ERR_INVALID_DATA, 0},
  };
  for (const Case &c : cases) {
    // Absent optional fields are empty byte strings, which add nothing to the SEQUENCE.
    Bytes saltEl = Tlv(0x04, salt), iter = Uint(c.iterations), kl = c.keyLength ? Uint(c.keyLength) : Bytes();
    Bytes prf = c.withPrf ? AlgId(c.prfOid, true) : Bytes();
    Bytes kdfParams = Seq({&saltEl, &iter, &kl, &prf});
    Bytes kdfOid = Oid("1.2.840.113549.1.5.12");
    Bytes kdf = Seq({&kdfOid, &kdfParams});
    // This is the aes-256-cbc OID, which fixes the key at 32 bytes when keyLength is absent.
    Bytes encOid = Oid("2.16.840.1.101.3.4.1.42"), ivEl = Tlv(0x04, iv);
    Bytes scheme = Seq({&encOid, &ivEl});
    Bytes params = Seq({&kdf, &scheme});
    Bytes pbes2 = Oid("1.2.840.113549.1.5.13");
    Bytes algId = Seq({&pbes2, &params});
    BlkBerNodeTag *node = nullptr;
    ASSERT_EQ(QeBerTreeDeflat(algId.data(), u32(algId.size()), &node), QE_OK);
    // Both lengths are the room on entry and the real size on return, 64 to 32 and 64 to 16.
    u32 symm = 0, mode = 0, keyLen = 64, ivLen = 64;
    u8 key[64], ivOut[64];
    u32 rc = QePKCS5_v2_PBE_keyivgen(node, "password", &symm, &mode, key, &keyLen, ivOut, &ivLen);
    // Freed before the checks, since continue skips the rest for refused rows.
    QeBerTreeFree(node);
    EXPECT_EQ(rc, c.expectedRc) << c.name;
    if (rc != QE_OK) continue;
    EXPECT_EQ(keyLen, c.expectedKeyLen) << c.name;
    EXPECT_EQ(ivLen, 16u);
    EXPECT_EQ(symm, 32u);
    EXPECT_EQ(mode, 1u);
    Bytes expected(keyLen);
    // Repeats the derivation in OpenSSL: SHA-256 for the OID ending in 2.9, else SHA-1, which
    // covers both the stated and the absent prf.
    const EVP_MD *md = c.withPrf && std::string(c.prfOid) == "1.2.840.113549.2.9" ? EVP_sha256() : EVP_sha1();
    PKCS5_PBKDF2_HMAC("password", 8, salt.data(), 8, int(c.iterations), md, int(keyLen), expected.data());
    EXPECT_EQ(Bytes(key, key + keyLen), expected) << c.name;
  }
}

}  // namespace
