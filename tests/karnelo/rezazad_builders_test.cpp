// The hand-built certification requests and signed messages, checked by the crypto library on the host, and
// the search for a key's certificate in a certificate bag.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <openssl/obj_mac.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "karnelo/Bin/AlgIdentifiers.h"
#include "karnelo/Bin/DerBuilder.h"
#include "karnelo/Bin/PKCS7_sign.h"
#include "karnelo/Bin/Pkcs10.h"
#include "tests/karnelo/hex.h"
#include "tests/karnelo/rezazad_fixtures.h"
#include "tests/karnelo/signed_data.h"

namespace {

using namespace karnelo_test;

// X_asn1_put_length moves the caller's pointer past the length octets it writes and returns their
// count plus the content length. 70000 is 0x011170, so it needs three octets behind 83, and the
// result is 4 + 70000 = 70004.
TEST(DerLength, ShortAndLongForms) {
  struct Case {
    int length;
    const char* octets;
  };
  // The values sit on the borders of the encoding: 127 is the last length that fits one octet, 128
  // needs the 81 prefix, and 256 is the first to need 82 with two octets.
  for (const Case& c : {Case{0, "00"}, Case{127, "7f"}, Case{128, "8180"}, Case{255, "81ff"}, Case{256, "820100"},
                        Case{70000, "83011170"}}) {
    unsigned char buffer[8] = {};
    unsigned char* p = buffer;
    const int written = X_asn1_put_length(&p, c.length);
    // The distance between the moved pointer and the start of the buffer tells how many octets
    // were written, so a pointer left unmoved would show up as an empty string.
    const std::string hex = ToHex(buffer, static_cast<size_t>(p - buffer));
    EXPECT_EQ(hex, c.octets) << c.length;
    EXPECT_EQ(written, c.length + static_cast<int>(hex.size() / 2)) << c.length;
    // With a null pointer nothing is written, yet the result must be the same. A caller can then
    // size its buffer before it encodes.
    EXPECT_EQ(X_asn1_put_length(nullptr, c.length), written);
  }
}

TEST(SignMdAlg, DigestIdentifiersByHashFlag) {
  // X_SetSignMdAlg hands back a buffer that the caller releases with OPENSSL_free, so out is freed
  // after each success and before the next call replaces it.
  unsigned char* out = nullptr;
  int length = 0;
  ASSERT_EQ(X_SetSignMdAlg(Tokra::HASH_FLAG_SM3, &out, &length), 1);
  // 30 0c opens a sequence of 12 bytes: 06 08 with the eight bytes of the identifier makes 10, and
  // the NULL 05 00 makes the other 2.
  EXPECT_EQ(ToHex(out, static_cast<size_t>(length)), "300c06082a811ccf550183110500");
  OPENSSL_free(out);
  ASSERT_EQ(X_SetSignMdAlg(Tokra::HASH_FLAG_SHA1, &out, &length), 1);
  EXPECT_EQ(ToHex(out, static_cast<size_t>(length)), "300906052b0e03021a0500");
  OPENSSL_free(out);
  // A flag that names no known digest gives 0 instead of falling back to a default identifier.
  EXPECT_EQ(X_SetSignMdAlg(0x200000, &out, &length), 0);
}

// Builds the bare request info, signs it on the host and builds the whole request with that signature.
Bytes SignedRequest(EVP_PKEY* key, const Bytes& publicKey, uint32_t flag, const EVP_MD* md, const char* name = "TEST") {
  // The length goes in as the room in the buffer and comes back as the bytes written. Both calls
  // must be given the same name, key and flag, because the signature covers the info bytes of the
  // first call and the second call has to embed the very same bytes.
  Tokra::u32 length = 4096;
  Bytes info(length);
  EXPECT_EQ(Ossl_PackageP10(name, static_cast<Tokra::u32>(strlen(name)), publicKey.data(),
                            static_cast<Tokra::u32>(publicKey.size()), nullptr, 0, flag, info.data(), &length),
            1);
  info.resize(length);
  Bytes signature = Sign(key, md, info);
  // The request builder takes an SM2 signature as r and s side by side, 64 bytes in all, and does
  // its own DER encoding of the two integers, so the host's form is converted first.
  if (EVP_PKEY_is_a(key, "SM2")) signature = RawSm2Signature(signature);
  // The first call left the info's size here; the room has to be set again for the larger request.
  length = 4096;
  Bytes request(length);
  EXPECT_EQ(Ossl_PackageP10(name, static_cast<Tokra::u32>(strlen(name)), publicKey.data(),
                            static_cast<Tokra::u32>(publicKey.size()), signature.data(),
                            static_cast<Tokra::u32>(signature.size()), flag, request.data(), &length),
            1);
  request.resize(length);
  return request;
}

// 1 when the host's crypto library parses the request and verifies its signature with the key.
int HostVerifiesRequest(const Bytes& request, EVP_PKEY* key) {
  // d2i_X509_REQ moves the pointer it is given, so it works on a copy of the address.
  const unsigned char* p = request.data();
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size()));
  // -2 marks a request that does not parse. The tests compare with 1, so a parse error and a bad
  // signature both count as not verified.
  if (req == nullptr) return -2;
  if (EVP_PKEY_is_a(key, "SM2")) {
    ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16);
    // SM2 mixes the signer's id into the digest, so the check needs the same 16-byte id as the
    // signing. The request takes ownership of id here, and X509_REQ_free releases it.
    X509_REQ_set0_distinguishing_id(req, id);
  }
  const int result = X509_REQ_verify(req, key);
  X509_REQ_free(req);
  return result;
}

// One kind of key with one hash. flag tells the code under test which algorithm to write, while md
// signs on the host, so the two must name the same hash or the request cannot verify.
struct RequestCase {
  const char* name;
  unsigned bits;  // 0: SM2
  uint32_t flag;
  const EVP_MD* (*md)();
};
// GoogleTest finds this function by argument-dependent lookup and prints the case name in its
// messages in place of the raw bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class PackageP10 : public ::testing::TestWithParam<RequestCase> {};

INSTANTIATE_TEST_SUITE_P(
    Keys, PackageP10,
    ::testing::Values(RequestCase{"rsa1024_sha1", 1024, Tokra::HASH_FLAG_SHA1, EVP_sha1},
                      RequestCase{"rsa1024_md5", 1024, Tokra::HASH_FLAG_MD5, EVP_md5},
                      RequestCase{"rsa2048_sha256", 2048, Tokra::HASH_FLAG_SHA256, EVP_sha256},
                      RequestCase{"rsa2048_sha512", 2048, Tokra::HASH_FLAG_SHA512, EVP_sha512},
                      RequestCase{"sm2_sm3", 0, Tokra::HASH_FLAG_SM3, EVP_sm3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(PackageP10, TheHostVerifiesTheRequest) {
  const RequestCase& c = GetParam();
  Pkey key = c.bits ? RsaKey(c.bits) : Sm2Key();
  // The public key is passed without any wrapping: the modulus for RSA, or the 64 bytes of x and y
  // for SM2. Its length therefore differs with the key.
  const Bytes publicKey = c.bits ? RsaModulus(key.get()) : Sm2Point(key.get());
  // The default name TEST fixes the subject bytes looked for below. The string takes 2 + 4 bytes;
  // with the 5 bytes of the identifier that is 11 (0b), and the two wrappers around it add 2 each,
  // giving 13 (0d) and 15 (0f).
  const Bytes request = SignedRequest(key.get(), publicKey, c.flag, c.md());
  EXPECT_EQ(HostVerifiesRequest(request, key.get()), 1);
  // The version is the valid DER INTEGER 0 and the subject holds only the common name.
  EXPECT_TRUE(Contains(request, FromHex("020100" "300f310d300b06035504030c0454455354")));
  // Another key does not verify it.
  Pkey other = c.bits ? RsaKey(c.bits) : Sm2Key();
  // The check is for anything but 1, since a failed verification may return 0 or a negative
  // number.
  EXPECT_NE(HostVerifiesRequest(request, other.get()), 1);
}

TEST(PackageP10Layout, Rsa1024RequestAndBareInfo) {
  Pkey key = RsaKey(1024);
  const Bytes modulus = RsaModulus(key.get());
  const Bytes request = SignedRequest(key.get(), modulus, Tokra::HASH_FLAG_SHA1, EVP_sha1());
  // 30 82 01 is a sequence whose length takes two octets with 01 as the higher one, so the content
  // is between 256 and 511 bytes long.
  EXPECT_EQ(ToHex(Bytes(request.begin(), request.begin() + 3)), "308201");
  // The request ends with the signature's bit string: 4 bytes of header and 128 of signature. The
  // length 81 81 means 129, which is the 00 octet for unused bits plus the 128 signature bytes.
  const Bytes tail(request.end() - 132, request.end() - 128);
  EXPECT_EQ(ToHex(tail), "03818100");

  Tokra::u32 length = 1024;
  Bytes info(length);
  ASSERT_EQ(Ossl_PackageP10("TEST", 4, modulus.data(), 128, nullptr, 0, Tokra::HASH_FLAG_SHA1, info.data(), &length),
            1);
  info.resize(length);
  // 81 b8 is a content of 184 bytes, so the bare info takes 187 with its header. The integer 0 for
  // the version follows at once, with no request wrapper in front.
  EXPECT_EQ(ToHex(Bytes(info.begin(), info.begin() + 6)), "3081b8020100");
  const unsigned char* p = info.data();
  X509_REQ_INFO* parsed = d2i_X509_REQ_INFO(nullptr, &p, static_cast<long>(info.size()));
  EXPECT_NE(parsed, nullptr);
  X509_REQ_INFO_free(parsed);
}

TEST(PackageP10Refusals, BadKeysSignaturesAndRoom) {
  // The bytes are mere filler. These refusals depend on lengths and null pointers, so no real key
  // is needed.
  const Bytes key128(128, 0xC5), key100(100, 0xC5), sig128(128, 0x11), sig127(127, 0x11), sig63(63, 0x22);
  Bytes out(2048);
  Tokra::u32 length = 2048;
  // A modulus of another size, an RSA signature of the wrong length, a short SM2 signature: refused.
  EXPECT_EQ(Ossl_PackageP10("A", 1, key100.data(), 100, nullptr, 0, Tokra::HASH_FLAG_SHA1, out.data(), &length), 0);
  // An RSA signature is as long as its modulus, so 127 bytes cannot belong to a 128-byte key.
  EXPECT_EQ(Ossl_PackageP10("A", 1, key128.data(), 128, sig127.data(), 127, Tokra::HASH_FLAG_SHA1, out.data(), &length),
            0);
  EXPECT_EQ(Ossl_PackageP10("A", 1, key128.data(), 64, sig63.data(), 63, Tokra::HASH_FLAG_SM3, out.data(), &length), 0);
  // A null key is refused even though the length of 128 beside it would be accepted.
  EXPECT_EQ(Ossl_PackageP10("A", 1, nullptr, 128, nullptr, 0, Tokra::HASH_FLAG_SHA1, out.data(), &length), 0);
  // Too little room: 0, nothing written, the needed length stored.
  Bytes small(16, 0xEE);
  length = static_cast<Tokra::u32>(small.size());
  EXPECT_EQ(Ossl_PackageP10("A", 1, key128.data(), 128, sig128.data(), 128, Tokra::HASH_FLAG_SHA1, small.data(),
                            &length),
            0);
  // Modulus and signature alone take 256 bytes, so a needed length below 200 could not be right.
  EXPECT_GT(length, 200u);
  // The buffer was filled with EE beforehand, so even a partly written header would be seen.
  EXPECT_EQ(small, Bytes(16, 0xEE));
  // Only the length.
  Tokra::u32 needed = 0;
  // A null buffer makes the call a question about size: it succeeds although the room given is 0,
  // while a buffer that is too short fails. Both store the same length.
  EXPECT_EQ(Ossl_PackageP10("A", 1, key128.data(), 128, sig128.data(), 128, Tokra::HASH_FLAG_SHA1, nullptr, &needed), 1);
  EXPECT_EQ(needed, length);
}

// One input for NMBQ_PackageP10, which picks its layout from the nid together with the key length.
// Refusals and acceptances share the table, so a border such as a name of 55 or 56 bytes is tested
// from both sides.
struct NmbqCase {
  const char* name;
  int nid;
  size_t keyLength;
  size_t nameLength;
  bool accepted;
};
void PrintTo(const NmbqCase& c, std::ostream* os) { *os << c.name; }

class NmbqInput : public ::testing::TestWithParam<NmbqCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, NmbqInput,
    ::testing::Values(NmbqCase{"sha1_100_byte_key", NID_sha1WithRSAEncryption, 100, 4, false},
                      NmbqCase{"sha1_64_byte_key", NID_sha1WithRSAEncryption, 64, 4, false},
                      NmbqCase{"unknown_nid", NID_sha224WithRSAEncryption, 128, 4, false},
                      NmbqCase{"name_56", NID_sha256WithRSAEncryption, 128, 56, false},
                      NmbqCase{"name_55", NID_sha256WithRSAEncryption, 128, 55, true},
                      NmbqCase{"sm2_64", NID_SM2_with_SM3, 64, 4, true},
                      NmbqCase{"sha512_256", NID_sha512WithRSAEncryption, 256, 4, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(NmbqInput, AcceptsOnlyTheFixedLayouts) {
  const NmbqCase& c = GetParam();
  const Bytes key(c.keyLength, 0x9A);
  // Filler is enough for name and key because no signature is passed: the call builds the bare
  // info, which nothing verifies here.
  const std::string name(c.nameLength, 'N');
  Tokra::u32 length = 2048;
  // 2048 bytes hold the largest accepted layout in the table, so a result of 0 comes from the
  // input and not from a lack of room.
  Bytes out(length);
  EXPECT_EQ(NMBQ_PackageP10(name.c_str(), static_cast<Tokra::u32>(name.size()), key.data(),
                            static_cast<Tokra::u32>(key.size()), nullptr, 0, c.nid, out.data(), &length),
            c.accepted ? 1 : 0);
}

TEST(NmbqPackageP10, Sm2RequestWithASmallRVerifiesOnTheHost) {
  // Sign until r begins with a byte below 0x80: the integer is then written in its shortest form.
  Pkey key = Sm2Key();
  const Bytes point = Sm2Point(key.get());
  Tokra::u32 length = 1024;
  Bytes info(length);
  ASSERT_EQ(NMBQ_PackageP10("TEST", 4, point.data(), 64, nullptr, 0, NID_SM2_with_SM3, info.data(), &length), 1);
  info.resize(length);
  Bytes raw;
  // SM2 signatures are random, so signing the same info again gives a new r. About half of them
  // start below 0x80, and the loop usually ends after a few rounds.
  do raw = RawSm2Signature(Sign(key.get(), EVP_sm3(), info));
  while (raw[0] >= 0x80);
  length = 1024;
  Bytes request(length);
  ASSERT_EQ(NMBQ_PackageP10("TEST", 4, point.data(), 64, raw.data(), 64, NID_SM2_with_SM3, request.data(), &length), 1);
  request.resize(length);
  EXPECT_EQ(HostVerifiesRequest(request, key.get()), 1);
  // 02 21 00 would be the head of a 33-byte integer with a leading zero. That zero is needed just
  // when the top bit of r is set, which the loop above has ruled out.
  EXPECT_FALSE(Contains(request, Bytes{0x02, 0x21, 0x00, raw[0]}));
  // A signature shorter than r and s is refused, never read past its end.
  EXPECT_EQ(NMBQ_PackageP10("TEST", 4, point.data(), 64, raw.data(), 40, NID_SM2_with_SM3, request.data(), &length), 0);
}

TEST(NmbqPackageP10, RsaRequestVerifiesOnTheHost) {
  Pkey key = RsaKey(2048);
  const Bytes modulus = RsaModulus(key.get());
  Tokra::u32 length = 2048;
  Bytes info(length);
  // The signature is left out here and given in the second call, as in SignedRequest; the common
  // name contains a space and has 9 characters.
  ASSERT_EQ(NMBQ_PackageP10("Bank User", 9, modulus.data(), 256, nullptr, 0, NID_sha256WithRSAEncryption,
                            info.data(), &length),
            1);
  info.resize(length);
  const Bytes signature = Sign(key.get(), EVP_sha256(), info);
  length = 2048;
  Bytes request(length);
  ASSERT_EQ(NMBQ_PackageP10("Bank User", 9, modulus.data(), 256, signature.data(), 256, NID_sha256WithRSAEncryption,
                            request.data(), &length),
            1);
  request.resize(length);
  EXPECT_EQ(HostVerifiesRequest(request, key.get()), 1);
  // 03 82 01 01 00 opens the signature's bit string: 0x0101 is 257, the octet for unused bits plus
  // 256 signature bytes.
  EXPECT_TRUE(Contains(request, FromHex("0382010100")));
}

// 1 when the host's CMS code verifies the message (the signer certificate is taken as it is).
int HostVerifiesMessage(const Bytes& der, const Bytes* detachedContent, Bytes* content = nullptr) {
  const unsigned char* p = der.data();
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
  // The return comes before the BIOs are created, so nothing is left to release.
  if (cms == nullptr) return -2;
  // The memory BIO reads the caller's bytes in place, so detachedContent must outlive the check.
  // For a message that carries its content the pointer stays null and CMS_verify takes the data
  // from the message.
  BIO* data = detachedContent ? BIO_new_mem_buf(detachedContent->data(), static_cast<int>(detachedContent->size()))
                              : nullptr;
  BIO* out = BIO_new(BIO_s_mem());
  // CMS_BINARY keeps line ends in the content from being translated, which would change the signed
  // bytes.
  const int result = CMS_verify(cms, nullptr, nullptr, data, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY);
  if (content) {
    char* bytes = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied out before BIO_free.
    const long n = BIO_get_mem_data(out, &bytes);
    content->assign(bytes, bytes + n);
  }
  BIO_free(out);
  BIO_free(data);
  CMS_ContentInfo_free(cms);
  return result;
}

TEST(Pkcs7Sign, RsaMessagesVerifyWithTheHostsCms) {
  Pkey key = RsaKey(2048);
  const Bytes cert = Der(MakeCert(key.get(), "Signer").get());
  const Bytes content = FromHex("48656c6c6f2c2062616e6b21");
  // The first number is the library's hash id, written into the message; the digest beside it
  // makes the signature. A pair that did not match would fail in CMS_verify.
  for (auto [hashId, md] : {std::pair<Tokra::u32, const EVP_MD*>{4, EVP_sha256()}, {3, EVP_sha1()},
                            {6, EVP_sha512()}}) {
    // The signature is made over the content itself. It verifies because the message holds no
    // signed attributes, which would otherwise be what is signed.
    const Bytes signature = Sign(key.get(), md, content);
    Bytes received;
    EXPECT_EQ(HostVerifiesMessage(BuildSignedData(hashId, content, signature, cert), nullptr, &received), 1) << hashId;
    EXPECT_EQ(received, content);
    // Detached: no content in the message, the host gives it separately.
    const Bytes detached = BuildSignedData(hashId, {}, signature, cert);
    // The content info is 0b = 11 bytes long, just the identifier (2 + 9), so there is no room for
    // content inside.
    EXPECT_TRUE(Contains(detached, FromHex("300b06092a864886f70d010701")));
    EXPECT_EQ(HostVerifiesMessage(detached, &content), 1) << hashId;
    Bytes tampered = content;
    // One flipped bit is enough: the detached message carries nothing but the signature, so the
    // check must notice the change in the content given beside it.
    tampered[0] ^= 1;
    EXPECT_NE(HostVerifiesMessage(detached, &tampered), 1) << hashId;
  }
}

TEST(Pkcs7Sign, Sm2SignatureIsEncodedAsTwoIntegers) {
  Pkey key = Sm2Key();
  const Bytes cert = Der(MakeCert(key.get(), "SM2 Signer").get());
  // The signature is filler and is not verified here; the test looks at how its 64 bytes are
  // encoded.
  Bytes raw(64, 0x11);
  raw[0] = 0x85;  // r with its top bit set takes a leading zero
  const Bytes message = BuildSignedData(8, FromHex("01020304"), raw, cert);
  EXPECT_TRUE(Contains(message, FromHex("300c06082a811ccf550182" "2d0500")));
  // r takes 2 + 33 bytes because of the leading zero and s takes 2 + 32, together 69 (45). With
  // the sequence header that makes 71 (47), the length of the octet string.
  Bytes expected = FromHex("0447304502210085");
  EXPECT_TRUE(Contains(message, expected));
  const unsigned char* p = message.data();
  PKCS7* parsed = d2i_PKCS7(nullptr, &p, static_cast<long>(message.size()));
  EXPECT_NE(parsed, nullptr);
  PKCS7_free(parsed);
}

TEST(Pkcs7Sign, RefusesWhatItCannotBuild) {
  const Bytes junk(40, 0x30), signature(128, 1);
  Tokra::u8* result = nullptr;
  Tokra::u32 length = 0;
  EXPECT_EQ(Ossl_PKCS7_Sign(4, nullptr, 0, signature.data(), 128, junk.data(), 40, &result, &length), 0);
  // The pointer stays null after a refusal, so the caller has nothing to release.
  EXPECT_EQ(result, nullptr);
  Ossl_PKCS7_free(nullptr);
}

TEST(GetCertFromP7, FindsTheUserCertificateNeverTheRoot) {
  Pkey rootKey = RsaKey(1024), userKey = RsaKey(1024);
  Cert root = MakeCert(rootKey.get(), "Root");
  Cert user = MakeCert(userKey.get(), "User", root.get(), rootKey.get(), 9);
  PKCS7* bag = PKCS7_new();
  // The bag is a signed-data message without signers that serves just to carry certificates.
  PKCS7_set_type(bag, NID_pkcs7_signed);
  PKCS7_content_new(bag, NID_pkcs7_data);
  // PKCS7_add_certificate takes its own reference, so freeing the bag leaves root and user usable
  // for the comparisons below.
  PKCS7_add_certificate(bag, root.get());
  PKCS7_add_certificate(bag, user.get());
  unsigned char* der = nullptr;
  const int derLength = i2d_PKCS7(bag, &der);
  const Bytes bagDer(der, der + derLength);
  OPENSSL_free(der);
  PKCS7_free(bag);

  // The search key is the raw modulus. Both certificates are in the bag, so the refusal for the
  // root's modulus shows that a self-issued certificate is passed over there, not that it was
  // missing.
  const Bytes userModulus = RsaModulus(userKey.get()), rootModulus = RsaModulus(rootKey.get());
  Tokra::u32 length = 4096;
  Bytes out(length);
  ASSERT_EQ(Ossl_GetCertFromP7(bagDer.data(), static_cast<Tokra::u32>(bagDer.size()), userModulus.data(), 128,
                               out.data(), &length),
            1);
  out.resize(length);
  EXPECT_EQ(out, Der(user.get()));
  length = 4096;
  EXPECT_EQ(Ossl_GetCertFromP7(bagDer.data(), static_cast<Tokra::u32>(bagDer.size()), rootModulus.data(), 128,
                               out.data(), &length),
            0);
  // A single certificate matches itself; too little room is refused with the needed length.
  const Bytes single = Der(user.get());
  Tokra::u32 small = 10;
  Bytes tiny(10);
  EXPECT_EQ(Ossl_GetCertFromP7(single.data(), static_cast<Tokra::u32>(single.size()), userModulus.data(), 128,
                               tiny.data(), &small),
            0);
  // The room of 10 has been replaced by the full size of the certificate, which a caller can use
  // for a second try.
  EXPECT_EQ(small, single.size());
  const Bytes junk(100, 0x42);
  EXPECT_EQ(Ossl_GetCertFromP7(junk.data(), 100, userModulus.data(), 128, out.data(), &length), 0);
}

TEST(GetCertFromP7, FindsAnSm2CertificateByItsPoint) {
  Pkey key = Sm2Key();
  const Bytes cert = Der(MakeCert(key.get(), "SM2 User").get());
  const Bytes point = Sm2Point(key.get());
  Tokra::u32 length = 4096;
  Bytes out(length);
  // The input is a lone certificate and not a bag, and the 64-byte key is matched against the
  // point in it.
  ASSERT_EQ(Ossl_GetCertFromP7(cert.data(), static_cast<Tokra::u32>(cert.size()), point.data(), 64, out.data(), &length),
            1);
  EXPECT_EQ(length, cert.size());
}

}  // namespace
