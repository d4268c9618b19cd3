// The standard SKF calls that outside clients use and no other test drives: RSA decryption with either key
// choice, signing a finished hash with RSA, random bytes, APDU pass-through, and the session keys made,
// imported and handed out wrapped; on the Fat token and on the GM token, each result judged by OpenSSL. Also
// the hooks 9 and 13 with stand-in hooks, and the library's own key-spec front end of SM2 decryption.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "tests/slot/skf/skf_crypto_fixture.h"
#include "tests/slot/skf/skf_stack_fixture.h"

namespace talv::skf_testing {
namespace {

// PKCS#1 v1.5 type 2 around `payload` for a modulus of `size` bytes (non-zero padding from OpenSSL).
fc::Bytes Pkcs1Type2(size_t size, const fc::Bytes &payload) {
  fc::Bytes block = {0x00, 0x02};
  for (uint8_t b : crypto::randomBytes(size - payload.size() - 3)) block.push_back(b == 0 ? 0x5A : b);
  block.push_back(0);
  block.insert(block.end(), payload.begin(), payload.end());
  return block;
}

// The payload of a PKCS#1 v1.5 type 2 block, empty when the block is not one.
fc::Bytes Type2Payload(const fc::Bytes &block) {
  if (block.size() < 11 || block[0] != 0 || block[1] != 2) return {};
  auto zero = std::find(block.begin() + 2, block.end(), 0);
  return zero == block.end() ? fc::Bytes{} : fc::Bytes(zero + 1, block.end());
}

RSAPUBLICKEYBLOB RsaBlob(const crypto::RsaKey &key) {
  RSAPUBLICKEYBLOB blob{};
  blob.AlgID = 0x00010000;
  blob.BitLen = static_cast<ULONG>(key.n.size() * 8);
  std::memcpy(blob.Modulus + 256 - key.n.size(), key.n.data(), key.n.size());
  std::memcpy(blob.PublicExponent + 4 - key.e.size(), key.e.data(), key.e.size());
  return blob;
}

// C1 || C3 || C2 of an SKF SM2 ciphertext blob.
fc::Bytes C1C3C2(const ECCCIPHERBLOB *blob) {
  fc::Bytes out(blob->XCoordinate + 32, blob->XCoordinate + 64);
  out.insert(out.end(), blob->YCoordinate + 32, blob->YCoordinate + 64);
  out.insert(out.end(), blob->HASH, blob->HASH + 32);
  out.insert(out.end(), blob->Cipher, blob->Cipher + blob->CipherLen);
  return out;
}

// What the session key behind `key` makes of 32 bytes in ECB mode (empty when it cannot), and what OpenSSL
// makes of them under `value`.
struct EcbCheck {
  fc::Bytes token, expected;
};
EcbCheck EncryptBoth(HANDLE key, const fc::Bytes &value) {
  const fc::Bytes plain = Pattern(32, 11);
  BLOCKCIPHERPARAM param{};
  EcbCheck c;
  c.expected = *crypto::encrypt(crypto::Cipher::Sm4, false, value, {}, plain);
  if (SKF_EncryptInit(key, param) != SAR_OK) return c;
  fc::Bytes out(64);
  ULONG len = static_cast<ULONG>(out.size());
  if (SKF_Encrypt(key, const_cast<BYTE *>(plain.data()), 32, out.data(), &len) != SAR_OK) return c;
  c.token.assign(out.begin(), out.begin() + len);
  return c;
}

class SkfStandardCallsTest : public SkfCryptoTest {
 protected:
  Family TokenFamily() const override { return GetParam(); }
  bool Gm() const { return GetParam() == Family::Gm; }
  // A new container with an RSA exchange pair of 1024 bits.
  HCONTAINER RsaExchangeContainer(const char *name, RSAPUBLICKEYBLOB *pub) {
    HCONTAINER cnt = NewContainer(name);
    PressOnce();
    EXPECT_EQ(SKF_Ex_GenRSAKeyPair(cnt, 1, 1024, pub), SAR_OK);
    return cnt;
  }
};

TEST_P(SkfStandardCallsTest, RsaDecryptionWithEitherKeyChoiceOpensOpenSslCiphertexts) {
  RSAPUBLICKEYBLOB pub{};
  HCONTAINER cnt = RsaExchangeContainer("RsaExchange", &pub);
  const fc::Bytes secret = Pattern(24, 2);
  const fc::Bytes cipher =
      *crypto::rsaPublicRaw(Tail(pub.Modulus, 256, 128), Tail(pub.PublicExponent, 4, 3), Pkcs1Type2(128, secret));
  fc::Bytes out(128);
  ULONG len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_RSADecrypt(cnt, 0, const_cast<BYTE *>(cipher.data()), 128, out.data(), &len), SAR_OK);
  EXPECT_EQ(fc::Bytes(out.begin(), out.begin() + len), secret);
  len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_AsyPrvKeyDecrypt(cnt, 1, const_cast<BYTE *>(cipher.data()), 128, out.data(), &len), SAR_OK);
  EXPECT_EQ(fc::Bytes(out.begin(), out.begin() + len), secret);
  len = static_cast<ULONG>(out.size());
  EXPECT_EQ(SKF_AsyPrvKeyDecrypt(cnt, 3, const_cast<BYTE *>(cipher.data()), 128, out.data(), &len),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_AsyPrvKeyDecrypt(cnt, 2, const_cast<BYTE *>(cipher.data()), 128, out.data(), &len),
            SAR_KEYNOTFOUNTERR)
      << "no signature key in the container";
  len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_Ex_RSAPrvKeyDecrypt(cnt, const_cast<BYTE *>(cipher.data()), 128, out.data(), &len), SAR_OK);
  EXPECT_EQ(fc::Bytes(out.begin(), out.begin() + len), secret) << "the vendor call takes the exchange key";
}

// After SKF_ClearSecureState the application's login is gone: the token no longer uses the private key until
// the user PIN is verified again.
TEST_P(SkfStandardCallsTest, ClearSecureStateEndsTheLoginThatPrivateKeysNeed) {
  RSAPUBLICKEYBLOB pub{};
  HCONTAINER cnt = RsaExchangeContainer("Cleared", &pub);
  const fc::Bytes secret = Pattern(16, 5);
  const fc::Bytes cipher =
      *crypto::rsaPublicRaw(Tail(pub.Modulus, 256, 128), Tail(pub.PublicExponent, 4, 3), Pkcs1Type2(128, secret));
  auto decrypt = [&] {
    fc::Bytes out(128);
    ULONG len = static_cast<ULONG>(out.size());
    return SKF_RSADecrypt(cnt, 0, const_cast<BYTE *>(cipher.data()), 128, out.data(), &len);
  };
  ASSERT_EQ(decrypt(), SAR_OK);
  HAPPLICATION app = SkfHandleOut(app_);
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_NE(decrypt(), SAR_OK);
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>("123456"), &retry), SAR_OK);
  EXPECT_EQ(decrypt(), SAR_OK);
}

TEST_P(SkfStandardCallsTest, RsaSignHashSignsTheDigestInfoOfTheFinishedHash) {
  HCONTAINER cnt = NewContainer("RsaSignHash");
  RSAPUBLICKEYBLOB pub{};
  PressOnce();
  ASSERT_EQ(SKF_GenRSAKeyPair(cnt, 1024, &pub), SAR_OK);
  const fc::Bytes message = Pattern(200, 6);
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(Dev(), SGD_SHA256, nullptr, nullptr, 0, &hash), SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate(hash, const_cast<BYTE *>(message.data()), 200), SAR_OK);
  BYTE digest[32];
  ULONG digestLen = sizeof digest;
  ASSERT_EQ(SKF_DigestFinal(hash, digest, &digestLen), SAR_OK);
  fc::Bytes sig(128);
  ULONG len = static_cast<ULONG>(sig.size());
  ASSERT_EQ(SKF_RSASignHash(cnt, 1, hash, sig.data(), &len), SAR_OK);
  ASSERT_EQ(len, 128u);
  EXPECT_EQ(RsaOpen(pub, sig), Pkcs1Type1(128, DigestInfo("SHA256", message)));
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
}

TEST_P(SkfStandardCallsTest, RandomBytesAndApduPassThrough) {
  BYTE a[32] = {}, b[32] = {};
  ASSERT_EQ(SKF_GenRandom(Dev(), a, sizeof a), SAR_OK);
  ASSERT_EQ(SKF_GenRandom(Dev(), b, sizeof b), SAR_OK);
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(SKF_GenRandom(Dev(), a, 0), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(Dev(), nullptr, 8), SAR_INVALIDPARAMERR);

  // The family's own random command passes through unchanged and answers eight bytes.
  fc::Bytes command = Gm() ? fc::Bytes{0x80, 0x50, 0x00, 0x00, 0x08} : fc::Bytes{0x00, 0x84, 0x00, 0x00, 0x08};
  BYTE answer[64];
  ULONG len = sizeof answer;
  ASSERT_EQ(SKF_Transmit(Dev(), command.data(), static_cast<ULONG>(command.size()), answer, &len), SAR_OK);
  EXPECT_EQ(len, 8u) << "the status word stays with the library";
}

TEST_P(SkfStandardCallsTest, SessionKeysLeaveWrappedForOpenSslAndComeInWrappedByIt) {
  RSAPUBLICKEYBLOB exchange{};
  HCONTAINER cnt = RsaExchangeContainer("SessionKeys", &exchange);
  const crypto::RsaKey peer = crypto::rsaGenerate(1024);
  RSAPUBLICKEYBLOB peerBlob = RsaBlob(peer);
  const crypto::Sm2KeyPair sm2Peer = crypto::sm2Generate();
  ECCPUBLICKEYBLOB sm2PeerBlob = PubBlob(sm2Peer.x, sm2Peer.y);

  // Made by the library and wrapped for an RSA peer.
  {
    fc::Bytes wrapped(128);
    ULONG len = static_cast<ULONG>(wrapped.size());
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_RSAExportSessionKey(cnt, SGD_SM4_ECB, &peerBlob, wrapped.data(), &len, &key), SAR_OK);
    const fc::Bytes value = Type2Payload(*crypto::rsaPrivateRaw(peer, fc::Bytes(wrapped.begin(), wrapped.begin() + len)));
    ASSERT_EQ(value.size(), 16u);
    const EcbCheck c = EncryptBoth(key, value);
    EXPECT_FALSE(c.token.empty());
    EXPECT_EQ(c.token, c.expected);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  }
  // Made by the library and wrapped for an SM2 peer.
  {
    std::vector<u8> blob(164 + 16);
    auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(cnt, SGD_SM4_ECB, &sm2PeerBlob, cipher, &key), SAR_OK);
    const auto value = crypto::sm2Decrypt(sm2Peer, C1C3C2(cipher));
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), 16u);
    const EcbCheck c = EncryptBoth(key, *value);
    EXPECT_EQ(c.token, c.expected);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  }
  // Made in the container, then handed out by handle to either kind of peer.
  {
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_Ex_GenerateKey(cnt, SGD_SM4_ECB, &key), SAR_OK);
    fc::Bytes wrapped(128);
    ULONG len = static_cast<ULONG>(wrapped.size());
    ASSERT_EQ(SKF_Ex_RSAExportSessionKeyByHandle(key, &peerBlob, wrapped.data(), &len), SAR_OK);
    const fc::Bytes value = Type2Payload(*crypto::rsaPrivateRaw(peer, fc::Bytes(wrapped.begin(), wrapped.begin() + len)));
    ASSERT_EQ(value.size(), 16u);
    std::vector<u8> blob(164 + 16);
    auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    ASSERT_EQ(SKF_Ex_ECCExportSessionKeyByHandle(key, &sm2PeerBlob, cipher), SAR_OK);
    EXPECT_EQ(crypto::sm2Decrypt(sm2Peer, C1C3C2(cipher)), value) << "one key, two wrappings";
    // The key lives in the library only, to be handed out: the token cannot encrypt with it.
    BLOCKCIPHERPARAM param{};
    EXPECT_EQ(SKF_EncryptInit(key, param), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  }
  // Wrapped by OpenSSL under the container's exchange key and imported (the Fat family opens it with the
  // container key and imports it plain).
  {
    const fc::Bytes value = Pattern(16, 77);
    const fc::Bytes wrapped = *crypto::rsaPublicRaw(Tail(exchange.Modulus, 256, 128),
                                                    Tail(exchange.PublicExponent, 4, 3), Pkcs1Type2(128, value));
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_ImportSessionKey(cnt, SGD_SM4_ECB, const_cast<BYTE *>(wrapped.data()), 128, &key), SAR_OK);
    const EcbCheck c = EncryptBoth(key, value);
    EXPECT_EQ(c.token, c.expected);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  }
}

// An RSA pair made by OpenSSL comes in as the standard envelope: its DER private key enciphered under a
// session key (SM4-ECB, zero-padded), the session key wrapped by the container's signing key. It lands as the
// exchange pair: its public key is exported, and it opens what OpenSSL enciphers for it.
TEST_P(SkfStandardCallsTest, ImportRsaKeyPairTakesAnOpenSslPairInTheStandardEnvelope) {
  HCONTAINER cnt = NewContainer("RsaImport");
  RSAPUBLICKEYBLOB signing{};
  PressOnce();
  ASSERT_EQ(SKF_GenRSAKeyPair(cnt, 1024, &signing), SAR_OK);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pair(EVP_RSA_gen(1024), EVP_PKEY_free);
  ASSERT_TRUE(pair);
  unsigned char *der = nullptr;
  const int derLen = i2d_PrivateKey(pair.get(), &der);
  ASSERT_GT(derLen, 0);
  fc::Bytes plain(der, der + derLen);
  OPENSSL_clear_free(der, static_cast<size_t>(derLen));
  plain.resize((plain.size() + 15) / 16 * 16, 0);
  BIGNUM *n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(pair.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  fc::Bytes modulus(128);
  BN_bn2binpad(n, modulus.data(), 128);
  BN_free(n);

  const fc::Bytes sessionKey = Pattern(16, 33);
  fc::Bytes wrapped = *crypto::rsaPublicRaw(Tail(signing.Modulus, 256, 128), Tail(signing.PublicExponent, 4, 3),
                                            Pkcs1Type2(128, sessionKey));
  fc::Bytes enveloped = *crypto::encrypt(crypto::Cipher::Sm4, false, sessionKey, {}, plain);
  PressOnce();
  ASSERT_EQ(SKF_ImportRSAKeyPair(cnt, SGD_SM4_ECB, wrapped.data(), 128, enveloped.data(),
                                 static_cast<ULONG>(enveloped.size())),
            SAR_OK);

  RSAPUBLICKEYBLOB exchange{};
  ULONG len = sizeof exchange;
  ASSERT_EQ(SKF_ExportPublicKey(cnt, 0, reinterpret_cast<BYTE *>(&exchange), &len), SAR_OK);
  EXPECT_EQ(Tail(exchange.Modulus, 256, 128), modulus);
  const fc::Bytes secret = Pattern(20, 8);
  const fc::Bytes cipher = *crypto::rsaPublicRaw(modulus, Tail(exchange.PublicExponent, 4, 3), Pkcs1Type2(128, secret));
  fc::Bytes out(128);
  len = static_cast<ULONG>(out.size());
  ASSERT_EQ(SKF_RSADecrypt(cnt, 0, const_cast<BYTE *>(cipher.data()), 128, out.data(), &len), SAR_OK);
  EXPECT_EQ(fc::Bytes(out.begin(), out.begin() + len), secret);
}

// SM2 exchange keys take session keys in an SKF ciphertext blob.
TEST_P(SkfStandardCallsTest, ImportSessionKeyUnderAnSm2ExchangeKey) {
  HCONTAINER cnt = NewContainer("Sm2Exchange");
  ECCPUBLICKEYBLOB exchange{};
  PressOnce();
  ASSERT_EQ(SKF_Ex_GenECCKeyPair(cnt, 1, SGD_SM2_1, &exchange), SAR_OK);
  const fc::Bytes value = Pattern(16, 91);
  std::vector<u8> blob = CipherBlob(crypto::sm2Encrypt(X(exchange), Y(exchange), value));
  ASSERT_FALSE(blob.empty());
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(cnt, SGD_SM4_ECB, blob.data(), static_cast<ULONG>(blob.size()), &key), SAR_OK);
  const EcbCheck c = EncryptBoth(key, value);
  EXPECT_EQ(c.token, c.expected);
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);

  // The library's front end of SM2 decryption by key spec (no export): 1 exchange, 2 signature.
  std::vector<u8> secret = CipherBlob(crypto::sm2Encrypt(X(exchange), Y(exchange), Pattern(40, 3)));
  ASSERT_FALSE(secret.empty());
  fc::Bytes out(40);
  ULONG len = 40;
  auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(secret.data());
  ASSERT_EQ(QeSKF_Ex_PrvKeyDecrypt(cnt, 1, cipher, out.data(), &len), SAR_OK);
  EXPECT_EQ(out, Pattern(40, 3));
  EXPECT_EQ(QeSKF_Ex_PrvKeyDecrypt(cnt, 2, cipher, out.data(), &len), SAR_KEYNOTFOUNTERR);
  EXPECT_EQ(QeSKF_Ex_PrvKeyDecrypt(cnt, 0, cipher, out.data(), &len), SAR_INVALIDPARAMERR);
  EXPECT_EQ(QeSKF_Ex_PrvKeyDecrypt(cnt, 3, cipher, out.data(), &len), SAR_INVALIDPARAMERR);
}

// The GM token's own calls: fingerprints enrolled, verified and removed through the SKF extensions, and the
// refusal of a MAC with a key made for another mode (a key made for MACs gives OpenSSL's MAC).
class SkfGmCallsTest : public SkfCryptoTest {
 protected:
  Family TokenFamily() const override { return Family::Gm; }
  HAPPLICATION App() const { return SkfHandleOut(app_); }
  BYTE HasFingerprint() {
    BYTE has = 9;
    EXPECT_EQ(SKF_Ex_HasFingerprint(App(), 1, &has), SAR_OK);
    return has;
  }
};

TEST_F(SkfGmCallsTest, FingerprintsAreRegisteredVerifiedAndRemoved) {
  EXPECT_EQ(HasFingerprint(), 0);
  ULONG max = 0, left = 0, retry = 0;
  ASSERT_EQ(SKF_Ex_FpGetInfo(App(), 1, &max, &left), SAR_OK);
  ASSERT_GT(max, 1u);
  EXPECT_EQ(left, max);
  EXPECT_EQ(SKF_Ex_FpGetInfo(App(), 1, nullptr, &left), SAR_INVALIDPARAMERR);

  ASSERT_EQ(sim::gmcard::runGmControl(*gmCard_, "finger match").rfind("ok", 0), 0u);
  ASSERT_EQ(SKF_Ex_FpRegister(App(), 1, 1), SAR_OK);
  EXPECT_EQ(HasFingerprint(), 1);
  BYTE present[10] = {};
  ASSERT_EQ(SKF_Ex_FpEnum(App(), 1, present), SAR_OK);
  EXPECT_EQ(present[1], 1);
  ASSERT_EQ(SKF_Ex_FpVerify(App(), 1, 0, &retry), SAR_OK) << "index 0 is the token's first finger";
  EXPECT_EQ(retry, max);
  ASSERT_EQ(sim::gmcard::runGmControl(*gmCard_, "finger nomatch").rfind("ok", 0), 0u);
  EXPECT_EQ(SKF_Ex_FpVerify(App(), 1, 1, &retry), SAR_PIN_INCORRECT);

  ASSERT_EQ(SKF_Ex_FpUnregister(App(), 1, 1), SAR_OK);
  EXPECT_EQ(HasFingerprint(), 0);
}

TEST_F(SkfGmCallsTest, AMacNeedsAKeyMadeForMacs) {
  HCONTAINER cnt = nullptr;
  ECCPUBLICKEYBLOB pub{};
  ASSERT_NO_FATAL_FAILURE(NewSm2Container("MacKeys", &cnt, &pub));
  const crypto::Sm2KeyPair peer = crypto::sm2Generate();
  ECCPUBLICKEYBLOB peerBlob = PubBlob(peer.x, peer.y);
  BLOCKCIPHERPARAM param{};
  HANDLE mac = nullptr;
  for (ULONG alg : {SGD_SM4_ECB, SGD_SM4_CBC}) {
    std::vector<u8> blob(164 + 16);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(cnt, alg, &peerBlob, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), &key),
              SAR_OK);
    EXPECT_EQ(SKF_MacInit(key, &param, &mac), SAR_NOTSUPPORTYETERR) << alg;
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  }
  std::vector<u8> blob(164 + 16);
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(cnt, SGD_SM4_MAC, &peerBlob, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), &key),
            SAR_OK);
  // A key made for MACs takes one (the GM token asks for the IV), and the MAC is OpenSSL's CBC chain.
  param.IVLen = 16;
  ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
  const auto value = crypto::sm2Decrypt(peer, C1C3C2(reinterpret_cast<ECCCIPHERBLOB *>(blob.data())));
  ASSERT_TRUE(value);
  const fc::Bytes data = Pattern(32, 21);
  BYTE out[16];
  ULONG outLen = sizeof out;
  ASSERT_EQ(SKF_Mac(mac, const_cast<BYTE *>(data.data()), 32, out, &outLen), SAR_OK);
  const fc::Bytes chain = *crypto::encrypt(crypto::Cipher::Sm4, true, *value, fc::Bytes(16, 0), data);
  EXPECT_EQ(fc::Bytes(out, out + outLen), fc::Bytes(chain.end() - 16, chain.end()));
}

// On the GM token the "qtv_app_" names are ordinary named files of the application: created, listed, written,
// read back and deleted through the file functions (only the Fat token keeps its own objects under them).
TEST_F(SkfGmCallsTest, ApplicationPrefixedNamesAreOrdinaryFiles) {
  char name[] = "qtv_app_Notes";
  const fc::Bytes data = Pattern(100, 4);
  ASSERT_EQ(SKF_CreateFile(App(), name, 100, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  char list[512] = {};
  ULONG size = sizeof list;
  ASSERT_EQ(SKF_EnumFiles(App(), list, &size), SAR_OK);
  bool listed = false;
  for (ULONG at = 0; at < size && list[at] != '\0'; at += static_cast<ULONG>(std::strlen(list + at)) + 1)
    listed = listed || std::string(list + at) == name;
  EXPECT_TRUE(listed);
  ASSERT_EQ(SKF_WriteFile(App(), name, 0, const_cast<BYTE *>(data.data()), 100), SAR_OK);
  fc::Bytes back(100);
  ULONG len = 100;
  ASSERT_EQ(SKF_ReadFile(App(), name, 0, 100, back.data(), &len), SAR_OK);
  EXPECT_EQ(back, data);
  EXPECT_EQ(SKF_DeleteFile(App(), name), SAR_OK);
  FILEATTRIBUTE attr{};
  EXPECT_NE(SKF_GetFileInfo(App(), name, &attr), SAR_OK);
}

// Neither family looks up a session key already on the token: the call fails and hands out no handle.
TEST_P(SkfStandardCallsTest, GetSessionKeyFindsNothingOnEitherFamily) {
  RSAPUBLICKEYBLOB exchange{};
  HCONTAINER cnt = RsaExchangeContainer("FindKey", &exchange);
  HANDLE key = nullptr;
  EXPECT_NE(SKF_Ex_GetSessionKey(cnt, SGD_SM4_ECB, &key), SAR_OK);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(SKF_Ex_GetSessionKey(cnt, SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
}

INSTANTIATE_TEST_SUITE_P(Families, SkfStandardCallsTest, ::testing::Values(Family::Fat, Family::Gm),
                         talv::slot_testing::FamilyName);

// Hook 9 sees SKF_Ex_GenECCKeyPair's own arguments before anything else; hook 13 may choose the padding of
// the raw private-key operation.
struct HookLog {
  HCONTAINER container = nullptr;
  ULONG algId = 0;
  ECCPUBLICKEYBLOB *blob = nullptr;
  u32 answer = 0;
  u32 keySpec = 0, inLen = 0;
};
HookLog g_hookLog;

u32 StandInEccGenBefore(HCONTAINER container, ULONG algId, ECCPUBLICKEYBLOB *blob) {
  g_hookLog.container = container, g_hookLog.algId = algId, g_hookLog.blob = blob;
  return g_hookLog.answer;
}
u32 StandInRawPadding(u32, u32, u32, u32 keySpec, const u8 *, u32 inLen, i32 *padding) {
  g_hookLog.keySpec = keySpec, g_hookLog.inLen = inLen;
  *padding = -1;  // raw: no padding removed
  return g_hookLog.answer;
}

TEST_F(SkfCryptoTest, HooksNineAndThirteenAreCalledWithTheirArguments) {
  BlkCustFunSkfTag table = gc_blkCustFunSkf;
  table.EccGenKeyPairBefore = StandInEccGenBefore;
  table.RsaPriKeyEncrypt = StandInRawPadding;
  SetSkfHooksForTesting(&table);
  g_hookLog = HookLog{};

  HCONTAINER cnt = NewContainer("Hooked");
  ECCPUBLICKEYBLOB pub{};
  g_hookLog.answer = SAR_NOTSUPPORTYETERR;
  EXPECT_EQ(SKF_Ex_GenECCKeyPair(cnt, 2, 0x00020800, &pub), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(g_hookLog.container, cnt);
  EXPECT_EQ(g_hookLog.algId, 0x00020800u);
  EXPECT_EQ(g_hookLog.blob, &pub);
  g_hookLog.answer = 0;
  PressOnce();
  ASSERT_EQ(SKF_Ex_GenECCKeyPair(cnt, 2, SGD_SM2_1, &pub), SAR_OK);

  RSAPUBLICKEYBLOB rsa{};
  PressOnce();
  ASSERT_EQ(SKF_Ex_GenRSAKeyPair(cnt, 1, 1024, &rsa), SAR_OK);
  fc::Bytes in = Pattern(128, 9), out(128);
  in[0] = 0;
  ULONG len = 128;
  g_hookLog.answer = SAR_NOTSUPPORTYETERR;
  EXPECT_EQ(QeSKF_Ex_RsaPriKeyEncrypt(cnt, 0, in.data(), 128, out.data(), &len), SAR_NOTSUPPORTYETERR);
  EXPECT_EQ(g_hookLog.keySpec, 1u);
  EXPECT_EQ(g_hookLog.inLen, 128u);
  g_hookLog.answer = 0;
  ASSERT_EQ(QeSKF_Ex_RsaPriKeyEncrypt(cnt, 0, in.data(), 128, out.data(), &len), SAR_OK);
  ASSERT_EQ(len, 128u);
  EXPECT_EQ(RsaOpen(rsa, out), in) << "the raw private-key operation, as the hook chose";
}

}  // namespace
}  // namespace talv::skf_testing
