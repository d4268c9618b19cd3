// Keys and cryptography of the back end against the emulated Fat token: hashing over slot hash handles,
// signing and verification (every signature also verified by OpenSSL), public-key encryption and private-key
// decryption against OpenSSL, the SM2 public key, and symmetric ciphers with a clear key against OpenSSL.
#include <cstring>

#include "slot/pkcs11/p11_crypto.h"
#include "slot/pkcs11/pkcs_handles.h"
#include "tests/slot/lib/openssl_verify.h"
#include "tests/slot/pkcs11/p11_keys_fat_fixture.h"

namespace talv::p11_testing {
namespace {

using talv::slot_testing::RsaMessageVerifies;
using talv::slot_testing::Sm2MessageVerifies;

constexpr u64 kCkmSha256 = 0x250, kCkmSha224 = 0x255, kCkmSm3 = 0x10005;

// What the test's signing and decryption hooks saw.
struct HookLog {
  u32 signHashId = 0, signCalls = 0, decryptBefore = 0;
} g_log;

u32 SignHook(u32, u32, u32 cnt, u32 keySpec, u32 hashId, u32 hash, u8 *sig, u32 *sigLen) {
  g_log.signHashId = hashId;
  ++g_log.signCalls;
  return XSlotCntSignHash(cnt, keySpec, hash, sig, sigLen);
}
u32 DecryptBeforeHook(u32, u32, u32, u32) {
  ++g_log.decryptBefore;
  return 0;
}

class P11CryptoTest : public P11KeysFatTest {
 protected:
  void SetUp() override {
    P11KeysFatTest::SetUp();
    g_log = {};
    hooks_.CntSign = SignHook;
    hooks_.DecBefore = DecryptBeforeHook;
    InstallHooks();
  }
  // The key object handle of a container item (kind 2 public, 3 private key).
  static u64 KeyHandle(u32 cnt, u32 keySpec, u32 kind) {
    u32 handle = 0;
    EXPECT_EQ(MakeCntObjectHandle(1, keySpec, cnt, kind, &handle), 0u);
    return handle;
  }
  // Hashes the message in two parts through a back-end hash handle; the hash stays open.
  static u64 Hash(u64 mechanism, const fc::Bytes &message) {
    u64 hash = 0;
    EXPECT_EQ(PKLib_HashInit(kSlot, mechanism, &hash), 0u);
    const size_t half = message.size() / 2;
    EXPECT_EQ(PKLib_HashUpdate(hash, message.data(), half), 0u);
    EXPECT_EQ(PKLib_HashUpdate(hash, message.data() + half, message.size() - half), 0u);
    EXPECT_EQ(PKLib_HashFinal(hash, nullptr, nullptr), 0u);
    return hash;
  }
  fc::Bytes Sign(u64 mechanism, u64 key, u64 hash) {
    u64 length = 0;
    EXPECT_EQ(PKLib_PriKeySign(mechanism, 0, kSlot, key, hash, nullptr, &length), 0u);
    fc::Bytes sig(length);
    EXPECT_EQ(PKLib_PriKeySign(mechanism, 0, kSlot, key, hash, sig.data(), &length), 0u);
    sig.resize(length);
    return sig;
  }
};

TEST_F(P11CryptoTest, HashMechanismsAndTheFinishedHashGivesItsValueAgain) {
  const fc::Bytes message(300, 0x5A);
  struct Case {
    u64 mechanism;
    const char *name;
  } cases[] = {{0x210, "MD5"}, {0x220, "SHA1"}, {kCkmSha256, "SHA256"}, {0x260, "SHA384"}, {0x270, "SHA512"},
               {kCkmSm3, "SM3"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const u64 hash = Hash(c.mechanism, message);
    // The usual pattern: ask for the length, then fetch; the hash is finished only once.
    u64 length = 0;
    ASSERT_EQ(PKLib_HashFinal(hash, nullptr, &length), 0u);
    fc::Bytes value(length);
    u64 shortLength = length - 1;
    EXPECT_EQ(PKLib_HashFinal(hash, value.data(), &shortLength), 0x150u);
    EXPECT_EQ(shortLength, length);
    ASSERT_EQ(PKLib_HashFinal(hash, value.data(), &length), 0u);
    EXPECT_EQ(value, crypto::digest(c.name, message));
    EXPECT_EQ(PKlib_HashHandleClose(hash), 0u);
  }
  u64 hash = 0;
  EXPECT_EQ(PKLib_HashInit(kSlot, kCkmSha224, &hash), 0x70u);
  EXPECT_EQ(PKLib_Hash(1, 2, 3), 0u);
}

TEST_F(P11CryptoTest, Sm2AndRsaSignaturesVerifyHereAndWithOpenSsl) {
  const u32 ready = Container("Container1"), rsaCnt = Container("Rsa");
  const BlkAsymKeyTag rsaRecord = RsaRecord(crypto::rsaGenerate(1024));
  ASSERT_EQ(XSlotCntWriteAsymKey(rsaCnt, 1, 2, &rsaRecord), 0u);
  const BlkAsymKeyTag sm2 = PubKey(ready, 2), rsa = PubKey(rsaCnt, 1);
  fc::Bytes message(1000);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<u8>(i * 13);

  // SM2 through the back end's hash path: SM3 over Za of the default identity and the message.
  u64 hash = Hash(kCkmSm3, message);
  const fc::Bytes sm2Sig = Sign(kCkmSm3, KeyHandle(ready, 2, 3), hash);
  EXPECT_EQ(g_log.signHashId, 0x80000006u);
  EXPECT_TRUE(Sm2MessageVerifies(sm2, message, sm2Sig));
  EXPECT_EQ(PKLib_PubKeyVerify(0, kSlot, KeyHandle(ready, 2, 2), hash, sm2Sig.data(), sm2Sig.size()), 0u);
  fc::Bytes forged = sm2Sig;
  forged[10] ^= 1;
  EXPECT_NE(PKLib_PubKeyVerify(0, kSlot, KeyHandle(ready, 2, 2), hash, forged.data(), forged.size()), 0u);
  EXPECT_EQ(PKlib_HashHandleClose(hash), 0u);

  hash = Hash(kCkmSha256, message);
  const fc::Bytes rsaSig = Sign(kCkmSha256, KeyHandle(rsaCnt, 1, 3), hash);
  EXPECT_TRUE(RsaMessageVerifies(rsa, "SHA256", message, rsaSig));
  EXPECT_EQ(PKLib_PubKeyVerify(0, kSlot, KeyHandle(rsaCnt, 1, 2), hash, rsaSig.data(), rsaSig.size()), 0u);
  // A short room gives the length; a mechanism that names no digest reaches the hook as hash id 0.
  u64 length = 10;
  fc::Bytes sig(128);
  EXPECT_EQ(PKLib_PriKeySign(kCkmSha256, 0, kSlot, KeyHandle(rsaCnt, 1, 3), hash, sig.data(), &length), 0x150u);
  EXPECT_EQ(length, 128u);
  ASSERT_EQ(PKLib_PriKeySign(kCkmSha224, 0, kSlot, KeyHandle(rsaCnt, 1, 3), hash, sig.data(), &length), 0u);
  EXPECT_EQ(g_log.signHashId, 0u);
  EXPECT_TRUE(RsaMessageVerifies(rsa, "SHA256", message, sig));
  EXPECT_EQ(PKlib_HashHandleClose(hash), 0u);

  // A value computed elsewhere, set into the handle, is signed as it stands.
  hash = 0;
  ASSERT_EQ(PKLib_HashInit(kSlot, kCkmSha256, &hash), 0u);
  const fc::Bytes digest = crypto::digest("SHA256", message);
  ASSERT_EQ(PKLib_HashSetValue(hash, digest.data(), digest.size()), 0u);
  EXPECT_TRUE(RsaMessageVerifies(rsa, "SHA256", message, Sign(kCkmSha256, KeyHandle(rsaCnt, 1, 3), hash)));
  EXPECT_EQ(PKlib_HashHandleClose(hash), 0u);
  // Without the signing hook there is no signature.
  hooks_.CntSign = nullptr;
  InstallHooks();
  hash = Hash(kCkmSha256, message);
  length = sig.size();
  EXPECT_EQ(PKLib_PriKeySign(kCkmSha256, 0, kSlot, KeyHandle(rsaCnt, 1, 3), hash, sig.data(), &length), 0xE0600003u);
  EXPECT_EQ(PKlib_HashHandleClose(hash), 0u);
}

TEST_F(P11CryptoTest, PublicKeyEncryptionAndDecryptionAgainstOpenSsl) {
  const u32 cnt = Container("Crypt");
  const crypto::RsaKey openssl = crypto::rsaGenerate(1024);
  const BlkAsymKeyTag rsaRecord = RsaRecord(openssl);
  ASSERT_EQ(XSlotCntWriteAsymKey(cnt, 1, 2, &rsaRecord), 0u);
  const u64 publicKey = KeyHandle(cnt, 1, 2), privateKey = KeyHandle(cnt, 1, 3);
  const fc::Bytes message{'b', 'a', 'c', 'k', ' ', 'e', 'n', 'd'};

  // Encrypted by the back end, opened by OpenSSL's raw private operation: a PKCS#1 type-2 block.
  u64 length = 0;
  ASSERT_EQ(PKLib_PubKeyEnc(kSlot, publicKey, nullptr, &length, message.data(), message.size(), 1), 0u);
  ASSERT_EQ(length, 128u);
  fc::Bytes cipher(length);
  ASSERT_EQ(PKLib_PubKeyEnc(kSlot, publicKey, cipher.data(), &length, message.data(), message.size(), 1), 0u);
  const auto block = crypto::rsaPrivateRaw(openssl, cipher);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ((*block)[1], 2);
  EXPECT_EQ(fc::Bytes(block->end() - message.size(), block->end()), message);

  // Decrypted by the token; the length query does not call the before-hook.
  length = 0;
  ASSERT_EQ(PKLib_PriKeyDec(kSlot, privateKey, nullptr, &length, cipher.data(), cipher.size(), 1), 0u);
  EXPECT_EQ(g_log.decryptBefore, 0u);
  fc::Bytes plain(length);
  ASSERT_EQ(PKLib_PriKeyDec(kSlot, privateKey, plain.data(), &length, cipher.data(), cipher.size(), 1), 0u);
  EXPECT_EQ(g_log.decryptBefore, 1u);
  plain.resize(length);
  EXPECT_EQ(plain, message);
  length = message.size() - 1;
  EXPECT_EQ(PKLib_PriKeyDec(kSlot, privateKey, plain.data(), &length, cipher.data(), cipher.size(), 1), 0x150u);
  EXPECT_EQ(length, message.size());
  // A handle that names no key of the token.
  length = plain.size();
  EXPECT_NE(PKLib_PriKeyDec(kSlot, 0x03006F00, plain.data(), &length, cipher.data(), cipher.size(), 1), 0u);
}

TEST_F(P11CryptoTest, Sm2PublicKeyIsHandedOutWithinTheRoomsAndOnlyForSm2) {
  const u32 ready = Container("Container1"), rsaCnt = Container("Rsa");
  const BlkAsymKeyTag rsaRecord = RsaRecord(crypto::rsaGenerate(1024));
  ASSERT_EQ(XSlotCntWriteAsymKey(rsaCnt, 1, 2, &rsaRecord), 0u);
  const BlkAsymKeyTag sm2 = PubKey(ready, 2);
  u8 x[32], y[32];
  u64 xLength = 0, yLength = 0;
  ASSERT_EQ(PKLib_ReadSm2PubKey(kSlot, KeyHandle(ready, 2, 2), nullptr, &xLength, nullptr, &yLength), 0u);
  EXPECT_EQ(xLength, 32u);
  EXPECT_EQ(yLength, 32u);
  ASSERT_EQ(PKLib_ReadSm2PubKey(kSlot, KeyHandle(ready, 2, 2), x, &xLength, y, &yLength), 0u);
  EXPECT_EQ(fc::Bytes(x, x + 32), X(sm2));
  EXPECT_EQ(fc::Bytes(y, y + 32), Y(sm2));
  xLength = 31;
  yLength = 32;
  EXPECT_EQ(PKLib_ReadSm2PubKey(kSlot, KeyHandle(ready, 2, 2), x, &xLength, y, &yLength), 0x150u);
  EXPECT_EQ(xLength, 32u);
  EXPECT_EQ(PKLib_ReadSm2PubKey(kSlot, KeyHandle(rsaCnt, 1, 2), x, &xLength, y, &yLength), 0x63u);
}

TEST_F(P11CryptoTest, SymmetricCiphersWithAClearKeyAgreeWithOpenSsl) {
  const fc::Bytes data = crypto::randomBytes(64), iv16 = crypto::randomBytes(16), iv8 = crypto::randomBytes(8);
  struct Case {
    u8 kind;
    size_t keyLength;
    crypto::Cipher cipher;
  } cases[] = {{16, 8, crypto::Cipher::Des},     {16, 16, crypto::Cipher::Des2},   {16, 24, crypto::Cipher::Des3},
               {19, 16, crypto::Cipher::Aes128}, {19, 24, crypto::Cipher::Aes192}, {19, 32, crypto::Cipher::Aes256}};
  for (const Case &c : cases) {
    for (u8 mode : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " key " << c.keyLength << " mode " << int(mode));
      const fc::Bytes key = crypto::randomBytes(c.keyLength);
      const fc::Bytes &iv = crypto::blockSize(c.cipher) == 8 ? iv8 : iv16;
      const auto expected = crypto::encrypt(c.cipher, mode == 2, key, iv, data);
      ASSERT_TRUE(expected.has_value());
      fc::Bytes out(data.size());
      u64 length = out.size();
      ASSERT_EQ(PKLib_Encrypt(kSlot, 0, c.kind, mode, key.data(), key.size(), iv.data(), iv.size(), out.data(), &length,
                              data.data(), data.size()),
                0u);
      EXPECT_EQ(out, *expected);
      fc::Bytes back(data.size());
      length = back.size();
      ASSERT_EQ(PKLib_Decrypt(kSlot, 0, c.kind, mode, key.data(), key.size(), iv.data(), iv.size(), back.data(),
                              &length, out.data(), out.size()),
                0u);
      EXPECT_EQ(back, data);
      // The caller's length is the room: one byte short writes nothing and gives the length.
      fc::Bytes guard(data.size(), 0xEE);
      length = data.size() - 1;
      EXPECT_EQ(PKLib_Encrypt(kSlot, 0, c.kind, mode, key.data(), key.size(), iv.data(), iv.size(), guard.data(),
                              &length, data.data(), data.size()),
                0x150u);
      EXPECT_EQ(length, data.size());
      EXPECT_EQ(guard, fc::Bytes(data.size(), 0xEE));
    }
  }
  const fc::Bytes key16 = crypto::randomBytes(16);
  fc::Bytes out(data.size());
  u64 length = out.size();
  // A CBC IV shorter than the block is refused before the cipher could read past it.
  EXPECT_EQ(PKLib_Encrypt(kSlot, 0, 19, 2, key16.data(), 16, iv8.data(), 8, out.data(), &length, data.data(),
                          data.size()),
            0x71u);
  // Kind 16 with a 12-byte key names no cipher.
  length = out.size();
  EXPECT_NE(PKLib_Encrypt(kSlot, 0, 16, 1, key16.data(), 12, nullptr, 0, out.data(), &length, data.data(), data.size()),
            0u);
  // Kind 17 runs on the token, which offers no SSF33: its refusal comes back.
  length = out.size();
  EXPECT_NE(PKLib_Encrypt(kSlot, 0, 17, 1, key16.data(), 16, nullptr, 0, out.data(), &length, data.data(), data.size()),
            0u);
}

TEST_F(P11CryptoTest, RandomBytesComeFromTheToken) {
  u8 first[32] = {}, second[32] = {};
  ASSERT_EQ(PKLib_GetRandom(kSlot, first, sizeof first), 0u);
  ASSERT_EQ(PKLib_GetRandom(kSlot, second, sizeof second), 0u);
  EXPECT_NE(std::memcmp(first, second, sizeof first), 0);
  EXPECT_EQ(PKLib_GetPkcs11ExMechDef(nullptr, nullptr, nullptr, nullptr), 0u);
}

}  // namespace
}  // namespace talv::p11_testing
