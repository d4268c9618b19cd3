// The bank's MAC and SM4 decryption against the host's ciphers, the signed-content layouts, and the
// verification of signed messages in both layouts with good, tampered and untrusted inputs.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <filesystem>

#include "karnelo/Bin/PKCS7_sign.h"
#include "karnelo/Bin/PKCS7_verify.h"
#include "karnelo/Bin/SignedContentLayout.h"
#include "karnelo/Bin/function.h"
#include "karnelo/OsslEncode.h"
#include "tests/karnelo/hex.h"
#include "tests/karnelo/rezazad_fixtures.h"
#include "tests/karnelo/signed_data.h"

namespace {

using namespace karnelo_test;
using Tokra::u32;

// The host's CBC-MAC: 0x80 and zeros to a multiple of 16, CBC with a zero IV, first four bytes of the last block.
Bytes HostMac(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& data) {
  Bytes padded = data;
  // The 0x80 goes in even when the data already fills its last block, so 15 bytes become 16 but 16
  // bytes become 32, and empty data becomes one block of padding.
  padded.push_back(0x80);
  while (padded.size() % 16) padded.push_back(0);
  Bytes out(padded.size() + 16);
  int n = 0;
  const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, padded.data(), static_cast<int>(padded.size()));
  EVP_CIPHER_CTX_free(ctx);
  // n equals the padded length, so the last block starts at n - 16. For 17 data bytes n is 32 and
  // the MAC is bytes 16 to 19.
  return Bytes(out.begin() + n - 16, out.begin() + n - 12);
}

TEST(NmbqMac, FourBytesOfTheLastBlockForBothCiphers) {
  const Bytes sm4Key = FromHex("0123456789abcdeffedcba9876543210");
  const Bytes aesKey(32, 0x2B);
  // The lengths sit on both sides of a block edge. At 0 the vector's data() may be null, so
  // NMBQ_Mac has to cope with a null pointer when the length is zero.
  for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u}) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i * 3);
    for (auto [type, cipher, key] : {std::tuple{Tokra::OSSL_KEYTYPE_SM4_CBC, EVP_sm4_cbc(), sm4Key},
                                     std::tuple{Tokra::OSSL_KEYTYPE_AES256_CBC, EVP_aes_256_cbc(), aesKey}}) {
      unsigned char mac[4] = {};
      Tokra::u32 macLength = 0;
      ASSERT_EQ(NMBQ_Mac(key.data(), data.data(), static_cast<Tokra::u32>(length), mac, &macLength, type), 0);
      EXPECT_EQ(macLength, 4u);
      EXPECT_EQ(Bytes(mac, mac + 4), HostMac(cipher, key, data)) << length << " " << type;
    }
  }
  unsigned char mac[4];
  Tokra::u32 macLength = 0;
  EXPECT_EQ(NMBQ_Mac(sm4Key.data(), sm4Key.data(), 16, mac, &macLength, 24), 1);
}

TEST(NmbqMac, PaddingReachesTheNextMultipleOfSixteen) {
  for (auto [length, padded] : {std::pair<Tokra::u32, Tokra::u32>{15, 16}, {16, 32}, {0, 16}, {31, 32}}) {
    // MAC_padding works in place and may add a whole block, so the buffer has 16 bytes beyond the
    // data. The 0xAA filling shows that zeros found later were written by the padding.
    Bytes buffer(length + 16, 0xAA);
    Tokra::u32 n = length;
    EXPECT_EQ(MAC_padding(buffer.data(), &n), 0);
    EXPECT_EQ(n, padded);
    EXPECT_EQ(buffer[length], 0x80);
    for (Tokra::u32 i = length + 1; i < padded; ++i) EXPECT_EQ(buffer[i], 0) << i;
  }
  const Bytes a(16, 0xF0), b(16, 0x0F);
  Bytes x(16);
  Mac_Xor(a.data(), b.data(), x.data());
  EXPECT_EQ(x, Bytes(16, 0xFF));
}

TEST(DecryptSm4, CbcWithPaddingEcbWithoutAndBadPadding) {
  const Bytes key = FromHex("0123456789abcdeffedcba9876543210");
  const Bytes plain = FromHex("000102030405060708090a0b0c0d0e0f1011121314");
  Bytes cipher(64);
  int n = 0, m = 0;
  const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv);
  EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, cipher.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<size_t>(n + m));

  Bytes out(cipher.size());
  Tokra::u32 length = 0;
  ASSERT_EQ(Decrypt_SM4(key.data(), cipher.data(), static_cast<Tokra::u32>(cipher.size()), out.data(), &length,
                        Tokra::OSSL_KEYTYPE_SM4_CBC, 1),
            0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), plain);
  // With the last argument 0 no padding is taken off, so all 32 bytes count. The text was made
  // with CBC, so its second block does not come out as the plain text in ECB and only the length
  // is compared.
  ASSERT_EQ(Decrypt_SM4(key.data(), cipher.data(), 32, out.data(), &length, Tokra::OSSL_KEYTYPE_SM4_ECB, 0), 0);
  EXPECT_EQ(length, 32u);
  // The last block deciphered with another key has no valid padding.
  const Bytes otherKey(16, 0x01);
  EXPECT_EQ(Decrypt_SM4(otherKey.data(), cipher.data(), 32, out.data(), &length, Tokra::OSSL_KEYTYPE_SM4_CBC, 1), 1);
  EXPECT_EQ(Decrypt_SM4(key.data(), cipher.data(), 32, out.data(), &length, 25, 0), 1);
}

// Nine bytes of header come before the value: the tag, four bytes of 0xEE filling and the length,
// highest byte first. For the 18 bytes of kFirst the length reads 00 00 00 12.
Bytes BinaryElement(unsigned char tag, const Bytes& value) {
  Bytes out{tag, 0xEE, 0xEE, 0xEE, 0xEE};
  const uint32_t n = static_cast<uint32_t>(value.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<unsigned char>(n >> shift));
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The header is text: a tag of two characters and the length as ten decimal digits, so kFirst
// under tag 21 starts with 210000000018. A longer tag would push the last digits out of the
// 13-byte buffer.
Bytes TextElement(const char* tag, const Bytes& value) {
  char header[13];
  snprintf(header, sizeof header, "%s%010zu", tag, value.size());
  Bytes out(header, header + 12);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kFirst = FromHex("4f72646572203132333a2031303020434e59");  // "Order 123: 100 CNY"
const Bytes kSecond = FromHex("3230323630313031");                    // "20260101"
const Bytes kSkipped = FromHex("ff00ff");

// Inside the outer 0x11 element the order is 0x21, 0x23, 0x22, unlike the text layout, where it is
// 21, 22, 23. The parts take 27 + 12 + 17 bytes, so the outer length is 56.
Bytes BinaryLayout() {
  return BinaryElement(0x11, Join({BinaryElement(0x21, kFirst), BinaryElement(0x23, kSkipped),
                                   BinaryElement(0x22, kSecond)}));
}
Bytes TextLayout() {
  return TextElement("11", Join({TextElement("21", kFirst), TextElement("22", kSecond), TextElement("23", kSkipped)}));
}

TEST(SignedContentLayout, ReadsBothLayoutsAndRefusesBrokenOnes) {
  for (const Bytes& data : {BinaryLayout(), TextLayout()}) {
    const auto parsed = Tokra::ParseSignedContent(data);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(Bytes(parsed->content.begin(), parsed->content.end()), kFirst);
    EXPECT_EQ(Bytes(parsed->secondValue.begin(), parsed->secondValue.end()), kSecond);
  }
  Bytes badSum = TextLayout();
  // Index 23 is the last digit of the first inner length, after twelve bytes of outer header and
  // eleven of its own. 18 becomes 19 while the outer length stays as it was, so the parts no
  // longer add up.
  badSum[12 + 11] += 1;  // the first element claims one byte more
  Bytes wrongOrder = BinaryElement(
      0x11, Join({BinaryElement(0x21, kFirst), BinaryElement(0x22, kSecond), BinaryElement(0x23, kSkipped)}));
  Bytes trailing = BinaryLayout();
  trailing.push_back(0);
  Bytes longClaim = BinaryLayout();
  // The lowest byte of the outer length: the claim grows from 56 to 255 while only 56 bytes
  // follow.
  longClaim[8] = 0xFF;
  const Bytes shortText = TextElement("11", {});
  Bytes nonDigit = TextLayout();
  nonDigit[5] = 'x';
  for (const Bytes& bad : {badSum, wrongOrder, trailing, longClaim, shortText, nonDigit, Bytes{}, Bytes{0x11}})
    EXPECT_FALSE(Tokra::ParseSignedContent(bad)) << ToHex(bad);
}

// A signer certificate, and SSL_CERT_FILE naming the trust file that create_store reads.
class P7Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / ("krn-p7-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(folder);
  }
  // Call this before Verify. The file is written afresh each time, so it holds only the last
  // certificate passed. It is closed before the variable names it, so a reader finds the whole
  // certificate.
  void Trust(X509* cert) {
    const std::string path = (folder / "trusted.pem").string();
    FILE* f = fopen(path.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    setenv("SSL_CERT_FILE", path.c_str(), 1);
  }

  // On result 1 both byte fields are cut to the lengths P7_verify reported. On any other result
  // they keep their full size, so a test can see whether the 0xCC filling was touched.
  struct Outputs {
    int result;
    Bytes content;
    Bytes second;
  };
  static Outputs Verify(const Bytes& message, Tokra::u32 room = 256) {
    Outputs o{0, Bytes(room, 0xCC), Bytes(room, 0xCC)};
    Tokra::u32 contentLength = room, secondLength = room;
    o.result = P7_verify(message.data(), static_cast<Tokra::u32>(message.size()), o.content.data(), &contentLength,
                         o.second.data(), &secondLength);
    if (o.result == 1) {
      // On success a zero stands behind the content, so the room must be at least one byte more
      // than the content. It has to be read before the resize cuts it off.
      EXPECT_EQ(o.content[contentLength], 0);
      o.content.resize(contentLength);
      o.second.resize(secondLength);
    }
    return o;
  }

  std::filesystem::path folder;
};

// A message made by the host's PKCS#7 code (signed attributes included).
Bytes HostSignedMessage(X509* cert, EVP_PKEY* key, const Bytes& content) {
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // Without PKCS7_BINARY the content would be converted to text form with CRLF line ends, which
  // could break the lengths in the layouts. As PKCS7_DETACHED is not given, the content is carried
  // inside the message.
  PKCS7* p7 = PKCS7_sign(cert, key, nullptr, data, PKCS7_BINARY);
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7, &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  PKCS7_free(p7);
  BIO_free(data);
  return out;
}

// PKCS#1 v1.5 type 1 block over the raw payload (no DigestInfo).
Bytes RsaRawSign(EVP_PKEY* key, const Bytes& payload) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  // No digest is named on the context, so the payload is padded as it is. It must be at least 11
  // bytes shorter than the modulus, so at most 245 bytes for a 2048-bit key.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t length = 0;
  EVP_PKEY_sign(ctx, nullptr, &length, payload.data(), payload.size());
  Bytes out(length);
  EVP_PKEY_sign(ctx, out.data(), &length, payload.data(), payload.size());
  EVP_PKEY_CTX_free(ctx);
  return out;
}

TEST_F(P7Verify, BinaryLayoutSignedByTheHost) {
  Pkey key = RsaKey(2048);
  Cert cert = MakeCert(key.get(), "Bank Signer");
  Trust(cert.get());
  const Outputs good = Verify(HostSignedMessage(cert.get(), key.get(), BinaryLayout()));
  EXPECT_EQ(good.result, 1);
  EXPECT_EQ(good.content, kFirst);
  EXPECT_EQ(good.second, kSecond);

  // Content in no layout, a tampered signature, too little room: refused and nothing handed out.
  EXPECT_EQ(Verify(HostSignedMessage(cert.get(), key.get(), kFirst)).result, 0);
  Bytes tampered = HostSignedMessage(cert.get(), key.get(), BinaryLayout());
  tampered[tampered.size() - 5] ^= 0x01;  // inside the signature value at the end
  const Outputs bad = Verify(tampered);
  EXPECT_EQ(bad.result, 0);
  EXPECT_EQ(bad.content, Bytes(256, 0xCC));
  // Room for exactly the 18 bytes of kFirst leaves no place for the zero behind them, so even a
  // good message is refused.
  EXPECT_EQ(Verify(HostSignedMessage(cert.get(), key.get(), BinaryLayout()), static_cast<Tokra::u32>(kFirst.size()))
                .result,
            0);
}

TEST_F(P7Verify, AnUntrustedSignerIsRefused) {
  Pkey key = RsaKey(2048), otherKey = RsaKey(2048);
  Cert cert = MakeCert(key.get(), "Self Made");
  Cert other = MakeCert(otherKey.get(), "Trusted One");
  Trust(other.get());
  EXPECT_EQ(Verify(HostSignedMessage(cert.get(), key.get(), BinaryLayout())).result, 0);
}

TEST_F(P7Verify, TextLayoutWithTheFullSignatureBlock) {
  Pkey key = RsaKey(2048);
  Cert cert = MakeCert(key.get(), "Bank Signer");
  Trust(cert.get());
  const Bytes certDer = Der(cert.get());
  const Bytes content = TextLayout();
  // In this form the RSA block holds two SHA-256 digests side by side, of the whole content and of
  // the second value, 64 bytes in all, with hash id 4 in the message.
  const Bytes payload = Join({HostDigest(EVP_sha256(), content), HostDigest(EVP_sha256(), kSecond)});
  const Outputs good = Verify(BuildSignedData(4, content, RsaRawSign(key.get(), payload), certDer));
  EXPECT_EQ(good.result, 1);
  EXPECT_EQ(good.content, kFirst);
  EXPECT_EQ(good.second, kSecond);

  // The right digests at the end of a block with other bytes before them are refused.
  const Bytes padded = Join({Bytes(8, 0x5A), payload});
  EXPECT_EQ(Verify(BuildSignedData(4, content, RsaRawSign(key.get(), padded), certDer)).result, 0);
  // Digests of other content.
  Bytes otherContent = content;
  // Index 24 lies behind two headers of twelve bytes. 'O' turns into 'N', so all lengths still
  // hold and the layout parses, but the first digest no longer matches.
  otherContent[12 + 12] ^= 0x01;  // first byte of the "21" value
  EXPECT_EQ(Verify(BuildSignedData(4, otherContent, RsaRawSign(key.get(), payload), certDer)).result, 0);
}

TEST_F(P7Verify, Sm2SignerOverTheContentWithZ) {
  Pkey key = Sm2Key();
  Cert cert = MakeCert(key.get(), "SM2 Bank Signer");
  Trust(cert.get());
  const Bytes content = BinaryLayout();
  const Bytes raw = RawSm2Signature(Sign(key.get(), EVP_sm3(), content));
  const Outputs good = Verify(BuildSignedData(8, content, raw, Der(cert.get())));
  EXPECT_EQ(good.result, 1);
  EXPECT_EQ(good.second, kSecond);
  Bytes otherRaw = raw;
  otherRaw[40] ^= 0x04;
  EXPECT_EQ(Verify(BuildSignedData(8, content, otherRaw, Der(cert.get()))).result, 0);
}

TEST_F(P7Verify, Base64MessageThroughTheExportedEntry) {
  Pkey key = RsaKey(2048);
  Cert cert = MakeCert(key.get(), "Bank Signer");
  Trust(cert.get());
  const Bytes message = HostSignedMessage(cert.get(), key.get(), BinaryLayout());
  u32 textLength = 4096;
  std::string text(textLength, '\0');
  // textLength goes in as the room of 4096 and comes back as the length of the Base64 text. The
  // string is not shortened, so this length and not text.size() has to be passed on.
  ASSERT_EQ(Ossl_Base64Encode(message.data(), static_cast<u32>(message.size()), text.data(), &textLength), 0u);
  Bytes content(64), second(64);
  u32 contentLength = 64, secondLength = 64;
  EXPECT_EQ(Ossl_PKCS7_Verify(text.data(), textLength, content.data(), &contentLength, second.data(), &secondLength),
            1);
  EXPECT_EQ(Bytes(content.begin(), content.begin() + contentLength), kFirst);
  // Empty text is answered with -1, apart from the 0 for a message that is refused. Both lengths
  // now hold what the first call wrote and no longer the room of 64.
  EXPECT_EQ(Ossl_PKCS7_Verify(text.data(), 0, content.data(), &contentLength, second.data(), &secondLength), -1);
  EXPECT_EQ(Ossl_PKCS7_Verify("!!!!", 4, content.data(), &contentLength, second.data(), &secondLength), 0);
}

TEST_F(P7Verify, JunkAndEmptyInput) {
  // 0x30 is the DER tag of a SEQUENCE and here also its length of 48, so the junk starts like a
  // real message.
  const Bytes junk(64, 0x30);
  EXPECT_EQ(Verify(junk).result, 0);
  EXPECT_EQ(P7_verify(nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(VerifyCallback, AVerdictOfFailureStandsAtEveryDepth) {
  Pkey key = RsaKey(1024);
  Cert cert = MakeCert(key.get(), "Depth");
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.get(), nullptr);
  X509_STORE_CTX_set_current_cert(ctx, cert.get());
  BIO* log = BIO_new(BIO_s_mem());
  bio_err = log;

  X509_STORE_CTX_set_error(ctx, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  X509_STORE_CTX_set_error_depth(ctx, 3);
  EXPECT_EQ(verify_callback(0, ctx), 0);
  EXPECT_EQ(X509_STORE_CTX_get_error(ctx), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
  // At depth 3 the error was kept. At depth 6 the callback puts the chain-too-long error in its
  // place, but the answer stays 0.
  X509_STORE_CTX_set_error_depth(ctx, 6);
  EXPECT_EQ(verify_callback(0, ctx), 0);
  EXPECT_EQ(X509_STORE_CTX_get_error(ctx), X509_V_ERR_CERT_CHAIN_TOO_LONG);
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  EXPECT_EQ(verify_callback(1, ctx), 1);

  char* text = nullptr;
  const long n = BIO_get_mem_data(log, &text);
  const std::string logged(text, static_cast<size_t>(n));
  EXPECT_NE(logged.find("depth=3 /CN=Depth\n"), std::string::npos);
  EXPECT_NE(logged.find("verify return:0\n"), std::string::npos);
  // Cleared before the BIO is freed, so that the global never points to freed memory.
  bio_err = nullptr;
  BIO_free(log);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
}

}  // namespace
