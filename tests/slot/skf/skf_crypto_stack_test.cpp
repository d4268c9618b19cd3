// The cryptographic SKF functions over the real stack and the emulated Fat token, the container-key cases on
// the emulated GM token as well. OpenSSL is the judge of every result: SM2 signatures through its own SM2
// verification with the signer's identity, RSA signatures by opening them with the public key, ciphertexts and
// MACs against its SM4, and the SM2 key agreement against the emulator's OpenSSL-based key exchange acting as
// the peer.
#include <algorithm>
#include <cstring>
#include <string>

#include "sim/fatcard/crypto.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"
#include "common/runtime/qe_memory.h"
#include "token/shared/slot_key_records.h"
#include "slot/xslot/xslot.h"
#include "tests/slot/skf/openssl_judge.h"
#include "tests/slot/lib/slot_gm_fixture.h"
#include "tests/slot/skf/skf_crypto_fixture.h"
#include "tests/slot/skf/skf_stack_fixture.h"

namespace talv::skf_testing {
namespace {

using namespace qe::skf;
using namespace judge;
namespace crypto = fc::crypto;

// Follows one signing pair through generation, export, signing of a ready digest and the one-step
// forms. The public blob returned by the generation is the key OpenSSL verifies with, so a wrong
// export or a wrong digest rule shows up as a failed verification.
TEST_P(SkfKeyTest, Sm2KeyPairSignsDigestsAndMessagesThatOpenSslVerifies) {
  HCONTAINER cnt = NewContainer("Sm2Signing");
  ECCPUBLICKEYBLOB pub{};
  // The algorithm is refused as a parameter, so the button press is queued only afterwards, for
  // the call that does generate.
  EXPECT_EQ(SKF_GenECCKeyPair(cnt, 0x00020300, &pub), SAR_INVALIDPARAMERR);
  PressOnce();
  ASSERT_EQ(SKF_GenECCKeyPair(cnt, SGD_SM2_1, &pub), SAR_OK);
  ASSERT_EQ(pub.BitLen, 256u);

  // The exported key equals the generated one; sizes and short buffers.
  ULONG len = 0;
  EXPECT_EQ(SKF_ExportPublicKey(cnt, 1, nullptr, &len), SAR_OK);
  // 132 is 4 bytes of BitLen and two 64-byte coordinates.
  EXPECT_EQ(len, 132u);
  u8 small[100];
  len = sizeof small;
  EXPECT_EQ(SKF_ExportPublicKey(cnt, 1, small, &len), SAR_BUFFER_TOO_SMALL);
  // The refused call leaves the caller's length as it was and does not report the needed size
  // there.
  EXPECT_EQ(len, 100u);
  // The second argument chooses the key: 1 the signing key, 0 the exchange key, which this
  // container does not have yet.
  EXPECT_EQ(SKF_ExportPublicKey(cnt, 0, nullptr, &len), SAR_KEYNOTFOUNTERR);
  ECCPUBLICKEYBLOB exported{};
  len = sizeof exported;
  ASSERT_EQ(SKF_ExportPublicKey(cnt, 1, reinterpret_cast<BYTE *>(&exported), &len), SAR_OK);
  EXPECT_EQ(std::memcmp(&exported, &pub, sizeof pub), 0);

  const fc::Bytes message = Pattern(300, 1);
  // ECCSignData signs the caller's SM3(Za || M).
  fc::Bytes e = crypto::sm2Za(fc::Bytes(kDefaultId.begin(), kDefaultId.end()), X(pub), Y(pub));
  // At this point e holds Za; the message is appended and the whole is hashed, so e ends up as the
  // 32-byte value that gets signed.
  e.insert(e.end(), message.begin(), message.end());
  e = crypto::sm3(e);
  ECCSIGNATUREBLOB sig{};
  // The input must be a finished digest of exactly 32 bytes. One byte less or more is refused, not
  // padded or cut.
  EXPECT_EQ(SKF_ECCSignData(cnt, e.data(), 31, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignData(cnt, e.data(), 33, &sig), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_ECCSignData(cnt, e.data(), 32, &sig), SAR_OK);
  EXPECT_TRUE(Sm2Verifies(pub, kDefaultId, message, Rs(sig)));
  // r and s are 32-byte numbers right-aligned in 64-byte fields. The first 32 bytes of both must
  // be zero, which makes 64 zeros.
  EXPECT_EQ(std::count(sig.r, sig.r + 32, 0) + std::count(sig.s, sig.s + 32, 0), 64);
  EXPECT_EQ(SKF_ECCVerify(Dev(), &pub, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_ExtECCVerify(Dev(), &pub, e.data(), 32, &sig), SAR_OK);
  // The last byte of s belongs to the number itself, not to its padding, so this changes the
  // signature.
  sig.s[63] ^= 1;
  EXPECT_NE(SKF_ECCVerify(Dev(), &pub, e.data(), 32, &sig), SAR_OK);
  EXPECT_EQ(SKF_ExtECCVerify(Dev(), &pub, e.data(), 32, &sig), 0x0A100010u);

  // The one-step forms hash the message with Za of the default identity on the way.
  ULONG sigLen = 0;
  ASSERT_EQ(SKF_SignData(0x00020201, cnt, const_cast<BYTE *>(message.data()), 300, nullptr, &sigLen), SAR_OK);
  // The size query answers 64 bytes for r and 64 for s.
  EXPECT_EQ(sigLen, 128u);
  ECCSIGNATUREBLOB oneStep{};
  sigLen = sizeof oneStep;
  ASSERT_EQ(SKF_SignData(0x00020201, cnt, const_cast<BYTE *>(message.data()), 300,
                         reinterpret_cast<BYTE *>(&oneStep), &sigLen),
            SAR_OK);
  EXPECT_TRUE(Sm2Verifies(pub, kDefaultId, message, Rs(oneStep)));
  // The algorithm has to fit the container's key: an RSA signature id is refused here, even when
  // only the size is asked for.
  EXPECT_EQ(SKF_SignData(0x00010004, cnt, const_cast<BYTE *>(message.data()), 300, nullptr, &sigLen),
            SAR_INVALIDPARAMERR);
  ECCSIGNATUREBLOB ex{};
  ASSERT_EQ(SKF_ECCSignDataEx(cnt, 1, message.data(), 300, &ex), SAR_OK);
  EXPECT_TRUE(Sm2Verifies(pub, kDefaultId, message, Rs(ex)));
  // For an SM2 key this form takes hash 1 and refuses 2. The RSA form further down is refused
  // because the container holds an SM2 key.
  EXPECT_EQ(SKF_ECCSignDataEx(cnt, 2, message.data(), 300, &ex), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignDataEx(cnt, 1, message.data(), 300, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_RSASignDataEx(cnt, 4, message.data(), 300, nullptr, &sigLen), SAR_INVALIDPARAMERR);
}

// Checks SM3(Za || M) three ways: in one call, in parts, and through a signature over the hash
// handle. Za depends on the identity and the public key, so both are given to DigestInit, before
// any data.
TEST_P(SkfKeyTest, DigestWithIdentityIsSm3OfZaAndTheDataAndSignsOnceWithZa) {
  ECCPUBLICKEYBLOB pub{};
  HCONTAINER cnt = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewSm2Container("Sm2Digest", &cnt, &pub));
  const fc::Bytes message = Pattern(1000, 7);
  struct Case {
    // The id is passed with its full length, but it ends at its first zero byte: the 8 bytes of
    // "bob\0tail" count as "bob". An empty id stands for the default identity.
    std::string id;       // given to DigestInit
    std::string zaId;     // the identity of Za
  } cases[] = {{"alice@example", "alice@example"}, {"", kDefaultId}, {std::string("bob\0tail", 8), "bob"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.zaId);
    HANDLE hash = nullptr;
    ASSERT_EQ(SKF_DigestInit(Dev(), SGD_SM3, &pub, reinterpret_cast<unsigned char *>(const_cast<char *>(c.id.data())),
                             static_cast<ULONG>(c.id.size()), &hash),
              SAR_OK);
    u8 digest[32];
    ULONG digestLen = sizeof digest;
    ASSERT_EQ(SKF_Digest(hash, const_cast<BYTE *>(message.data()), 1000, digest, &digestLen), SAR_OK);
    // The expected value is built independently: Za from OpenSSL's SM3 over the effective
    // identity, then the message behind it.
    fc::Bytes expected = crypto::sm2Za(fc::Bytes(c.zaId.begin(), c.zaId.end()), X(pub), Y(pub));
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(fc::Bytes(digest, digest + 32), crypto::sm3(expected));
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);

    // The same digest in parts, signed with the container key: Za counts once.
    ASSERT_EQ(SKF_DigestInit(Dev(), SGD_SM3, &pub, reinterpret_cast<unsigned char *>(const_cast<char *>(c.id.data())),
                             static_cast<ULONG>(c.id.size()), &hash),
              SAR_OK);
    // The parts of 600 and 400 bytes are no multiples of SM3's 64-byte block, so the handle has to
    // carry a partial block from one call to the next.
    ASSERT_EQ(SKF_DigestUpdate(hash, const_cast<BYTE *>(message.data()), 600), SAR_OK);
    ASSERT_EQ(SKF_DigestUpdate(hash, const_cast<BYTE *>(message.data()) + 600, 400), SAR_OK);
    digestLen = sizeof digest;
    ASSERT_EQ(SKF_DigestFinal(hash, digest, &digestLen), SAR_OK);
    EXPECT_EQ(fc::Bytes(digest, digest + 32), crypto::sm3(expected));
    ECCSIGNATUREBLOB sig{};
    // The hash handle is still usable after DigestFinal. The signature verifies only if Za went
    // into the digest once; a second Za on the way to the token would give another value.
    ASSERT_EQ(SKF_ECCSignHash(cnt, 1, hash, &sig), SAR_OK);
    EXPECT_TRUE(Sm2Verifies(pub, c.zaId, message, Rs(sig)));
    EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
  }
  HANDLE hash = nullptr;
  // 8 is no hash algorithm this call knows.
  EXPECT_EQ(SKF_DigestInit(Dev(), 8, nullptr, nullptr, 0, &hash), SAR_INVALIDPARAMERR);
  // An SM2 key without an identity pointer is refused. The empty id in the table above differs:
  // its pointer is not null, only its length is 0.
  EXPECT_EQ(SKF_DigestInit(Dev(), SGD_SM3, &pub, nullptr, 0, &hash), SAR_INVALIDPARAMERR);
  // SHA-256 without a key.
  ASSERT_EQ(SKF_DigestInit(Dev(), SGD_SHA256, nullptr, nullptr, 0, &hash), SAR_OK);
  u8 digest[32];
  ULONG digestLen = 0;
  // Asking for the size must not consume the message: the same handle hashes the same data again
  // right below and gives the plain SHA-256.
  ASSERT_EQ(SKF_Digest(hash, const_cast<BYTE *>(message.data()), 1000, nullptr, &digestLen), SAR_OK);
  EXPECT_EQ(digestLen, 32u);
  ASSERT_EQ(SKF_Digest(hash, const_cast<BYTE *>(message.data()), 1000, digest, &digestLen), SAR_OK);
  EXPECT_EQ(fc::Bytes(digest, digest + 32), crypto::digest("SHA256", message));
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
}

// What is signed depends on how the input looks. A whole DigestInfo or a joined MD5 and SHA-1
// value is recognised; other input is an outside value. OpenSSL opens each signature with the
// public key, so the test sees the complete padded block and not just a yes or no.
TEST_P(SkfKeyTest, RsaKeyPairSignsWhatItsDataSaysAndOpenSslOpensIt) {
  HCONTAINER cnt = NewContainer("RsaSigning");
  RSAPUBLICKEYBLOB pub{};
  // 1536 bits is refused before a key is made, so no button press is queued for it.
  EXPECT_EQ(SKF_GenRSAKeyPair(cnt, 1536, &pub), SAR_INVALIDPARAMERR);
  PressOnce();
  ASSERT_EQ(SKF_GenRSAKeyPair(cnt, 1024, &pub), SAR_OK);
  ASSERT_EQ(pub.BitLen, 1024u);
  ULONG len = 0;
  EXPECT_EQ(SKF_ExportPublicKey(cnt, 1, nullptr, &len), SAR_OK);
  // The blob has a fixed size: 4 + 4 + 256 + 4 = 268 bytes, also for a 1024-bit key that fills
  // only half of the modulus field.
  EXPECT_EQ(len, 268u);

  const fc::Bytes message = Pattern(500, 3);
  const fc::Bytes sha1Info = DigestInfo("SHA1", message), sha256Info = DigestInfo("SHA256", message);
  // 16 bytes of MD5 followed by 20 of SHA-1, 36 in all, which are signed without a DigestInfo
  // around them.
  const fc::Bytes md5sha1 = [&] {
    fc::Bytes v = crypto::digest("MD5", message), s = crypto::digest("SHA1", message);
    v.insert(v.end(), s.begin(), s.end());
    return v;
  }();
  // As long as a SHA-1 digest, but without a prefix: the signature must hold these 20 bytes alone,
  // with no SHA-1 DigestInfo added.
  const fc::Bytes raw20 = Pattern(20, 9);
  // A DigestInfo with a cut digest is no digest of that kind: it is signed as the value it is.
  const fc::Bytes cutInfo(sha1Info.begin(), sha1Info.end() - 15);
  // outside: no digest of a known kind. An outside value the Fat family pads as PKCS#1 type 1; the GM family
  // signs it as it stands, right-aligned in zeros to the modulus length. Each verifies its own signature.
  struct Case {
    // signedPayload is what has to stand inside the opened block. It equals data in these rows, as
    // nothing is added to or taken from the input.
    const char *name;
    fc::Bytes data, signedPayload;
    bool outside;
  } cases[] = {
      {"SHA-1 DigestInfo", sha1Info, sha1Info, false},
      {"SHA-256 DigestInfo", sha256Info, sha256Info, false},
      {"MD5 and SHA-1 joined", md5sha1, md5sha1, false},
      {"outside value of 20 bytes", raw20, raw20, true},
      {"DigestInfo prefix with a short digest", cutInfo, cutInfo, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ULONG sigLen = 0;
    ASSERT_EQ(SKF_RSASignData(cnt, const_cast<BYTE *>(c.data.data()), static_cast<ULONG>(c.data.size()), nullptr,
                              &sigLen),
              SAR_OK);
    // A signature is as long as the modulus: 1024 bits make 128 bytes, whatever the input.
    EXPECT_EQ(sigLen, 128u);
    fc::Bytes sig(sigLen);
    ASSERT_EQ(SKF_RSASignData(cnt, const_cast<BYTE *>(c.data.data()), static_cast<ULONG>(c.data.size()), sig.data(),
                              &sigLen),
              SAR_OK);
    fc::Bytes opened = Pkcs1Type1(128, c.signedPayload);
    // For 20 bytes on the GM token the opened block is 108 zeros and then the value; the Fat token
    // gives 00 01, FF bytes, 00 and the value.
    if (c.outside && TokenFamily() == Family::Gm) {
      opened.assign(128 - c.signedPayload.size(), 0);
      opened.insert(opened.end(), c.signedPayload.begin(), c.signedPayload.end());
    }
    EXPECT_EQ(RsaOpen(pub, sig), opened);
    EXPECT_EQ(SKF_RSAVerify(Dev(), &pub, const_cast<BYTE *>(c.data.data()), static_cast<ULONG>(c.data.size()),
                            sig.data(), sigLen),
              SAR_OK);
    // One flipped bit must make the verification fail, which shows that the success just before
    // was not unconditional.
    sig[5] ^= 1;
    EXPECT_NE(SKF_RSAVerify(Dev(), &pub, const_cast<BYTE *>(c.data.data()), static_cast<ULONG>(c.data.size()),
                            sig.data(), sigLen),
              SAR_OK);
  }
  // PKCS#1 type 1 needs at least 11 bytes of its own, so 128 - 11 = 117 bytes is the longest value
  // for this key, and 118 is one too many.
  fc::Bytes tooLong(118, 1), sig(128);
  ULONG sigLen = 128;
  EXPECT_EQ(SKF_RSASignData(cnt, tooLong.data(), 118, sig.data(), &sigLen), SAR_INVALIDPARAMERR);
  fc::Bytes huge(513, 1);
  EXPECT_EQ(SKF_RSASignData(cnt, huge.data(), 513, sig.data(), &sigLen), SAR_INVALIDPARAMERR);

  // One step: the token signs DigestInfo(hash of the message).
  for (auto [alg, name] : {std::pair<ULONG, const char *>{0x00010002, "SHA1"}, {0x00010004, "SHA256"}}) {
    sigLen = 0;
    ASSERT_EQ(SKF_SignData(alg, cnt, const_cast<BYTE *>(message.data()), 500, nullptr, &sigLen), SAR_OK);
    fc::Bytes oneStep(sigLen);
    ASSERT_EQ(SKF_SignData(alg, cnt, const_cast<BYTE *>(message.data()), 500, oneStep.data(), &sigLen), SAR_OK);
    EXPECT_EQ(RsaOpen(pub, oneStep), Pkcs1Type1(128, DigestInfo(name, message))) << name;
    ULONG exLen = 128;
    fc::Bytes ex(128);
    // The hash number of this form is the low byte of the signature id: 0x00010002 gives 2 for
    // SHA-1, 0x00010004 gives 4 for SHA-256.
    ASSERT_EQ(SKF_RSASignDataEx(cnt, alg & 0xFF, message.data(), 500, ex.data(), &exLen), SAR_OK);
    EXPECT_EQ(RsaOpen(pub, ex), Pkcs1Type1(128, DigestInfo(name, message))) << name;
  }
  // 1 is the hash number the SM2 form accepts; for an RSA key it is refused, just as the SM2
  // signature id is in the next check.
  EXPECT_EQ(SKF_RSASignDataEx(cnt, 1, message.data(), 500, sig.data(), &sigLen), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SignData(0x00020201, cnt, const_cast<BYTE *>(message.data()), 500, nullptr, &sigLen),
            SAR_INVALIDPARAMERR);
}

// The caller's own RSA key and OpenSSL's signatures of outside values (PKCS#1 type 1 around the value itself):
// the Fat family verifies them on the host.
TEST_F(SkfCryptoTest, RsaVerifyTakesOutsideValuesOpenSslSigned) {
  // The key is made by OpenSSL and exists in no container: the verification works from the public
  // blob alone.
  const crypto::RsaKey key = crypto::rsaGenerate(1024);
  RSAPUBLICKEYBLOB pub{};
  pub.AlgID = SGD_RSA;
  pub.BitLen = 1024;
  // Both numbers are right-aligned in their fields. The 128-byte modulus goes to offset 128, and
  // an exponent of 3 bytes to offset 1 behind a zero.
  std::memcpy(pub.Modulus + sizeof pub.Modulus - key.n.size(), key.n.data(), key.n.size());
  std::memcpy(pub.PublicExponent + sizeof pub.PublicExponent - key.e.size(), key.e.data(), key.e.size());
  // 117 is the longest value that still leaves room for the 11 bytes of padding in a 128-byte
  // block.
  for (size_t n : {20u, 47u, 117u}) {
    SCOPED_TRACE(n);
    fc::Bytes value = Pattern(n, 41);
    fc::Bytes sig = *crypto::rsaPrivateRaw(key, Pkcs1Type1(128, value));
    EXPECT_EQ(SKF_RSAVerify(Dev(), &pub, value.data(), static_cast<ULONG>(n), sig.data(), 128), SAR_OK);
    fc::Bytes other = value;
    // First the value is changed under a good signature, then the signature under the good value,
    // so each of the two inputs is shown to matter.
    other[0] ^= 1;
    EXPECT_NE(SKF_RSAVerify(Dev(), &pub, other.data(), static_cast<ULONG>(n), sig.data(), 128), SAR_OK);
    sig[9] ^= 1;
    EXPECT_NE(SKF_RSAVerify(Dev(), &pub, value.data(), static_cast<ULONG>(n), sig.data(), 128), SAR_OK);
  }
}

// Encryption needs only the public blob and a device handle, while decryption needs the container
// that holds the private key. The test crosses both with OpenSSL's own ciphertext, so that a
// mistake shared by the library's two directions would not stay hidden.
TEST_P(SkfKeyTest, HostSm2EncryptionOpensOnTheTokenAndTheOtherWayRound) {
  ECCPUBLICKEYBLOB pub{};
  HCONTAINER cnt = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewSm2Container("Sm2Decrypt", &cnt, &pub));
  const fc::Bytes plain = Pattern(77, 5);
  // ECCCIPHERBLOB ends in cipher bytes of variable length, so the caller provides the room: 164
  // fixed bytes plus one for each of the 77 plain bytes.
  std::vector<u8> blob(164 + 77);
  auto *cipher = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
  ECCPUBLICKEYBLOB wide = pub;
  // The coordinate fields could hold 512 bits, but an SM2 key has 256, and another BitLen is
  // refused.
  wide.BitLen = 512;
  EXPECT_EQ(SKF_ExtECCEncrypt(Dev(), &wide, const_cast<BYTE *>(plain.data()), 77, cipher), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_ExtECCEncrypt(Dev(), &pub, const_cast<BYTE *>(plain.data()), 77, cipher), SAR_OK);
  EXPECT_EQ(cipher->CipherLen, 77u);
  ULONG outLen = 0;
  // A null output returns the plain length. outLen then matches the size of the buffer used in the
  // second call.
  ASSERT_EQ(SKF_ECCDecrypt(cnt, 1, cipher, nullptr, &outLen), SAR_OK);
  EXPECT_EQ(outLen, 77u);
  fc::Bytes out(77);
  ASSERT_EQ(SKF_ECCDecrypt(cnt, 1, cipher, out.data(), &outLen), SAR_OK);
  EXPECT_EQ(out, plain);
  // The ciphertext is good, but key 0 is the exchange key, and only a signing pair was generated
  // in this container.
  EXPECT_EQ(SKF_ECCDecrypt(cnt, 0, cipher, out.data(), &outLen), SAR_KEYNOTFOUNTERR);

  // OpenSSL's ciphertext opens on the token; the library's opens with OpenSSL.
  auto c1c3c2 = crypto::sm2Encrypt(X(pub), Y(pub), plain);
  ASSERT_TRUE(c1c3c2);
  std::vector<u8> openSslBlob = CipherBlob(*c1c3c2);
  outLen = 77;
  // Key choice 2 opens the text with the signing pair whose public key OpenSSL encrypted to.
  // Choice 3 is refused below.
  ASSERT_EQ(SKF_Ex_PrvKeyDecrypt(cnt, 2, reinterpret_cast<ECCCIPHERBLOB *>(openSslBlob.data()), out.data(), &outLen),
            SAR_OK);
  EXPECT_EQ(out, plain);
  EXPECT_EQ(SKF_Ex_PrvKeyDecrypt(cnt, 3, reinterpret_cast<ECCCIPHERBLOB *>(openSslBlob.data()), out.data(), &outLen),
            SAR_INVALIDPARAMERR);
}

// Feeds uneven pieces so that partial blocks are held between calls, then compares the joined
// output with OpenSSL's encryption of the text padded by hand. The second half checks the MAC,
// where no padding is involved.
TEST_F(SkfCryptoTest, Sm4SessionKeysEncryptInPiecesAndMacAsOpenSsl) {
  const fc::Bytes keyValue = Pattern(16, 11), iv = Pattern(16, 12), plain = Pattern(100, 13);
  for (ULONG alg : {SGD_SM4_ECB, SGD_SM4_CBC}) {
    SCOPED_TRACE(alg);
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(Dev(), const_cast<BYTE *>(keyValue.data()), alg, &key), SAR_OK);
    BLOCKCIPHERPARAM param{};
    std::memcpy(param.IV, iv.data(), 16);
    // ECB uses no IV and gets length 0, although the bytes are filled in.
    param.IVLen = alg == SGD_SM4_CBC ? 16 : 0;
    param.PaddingType = 2;
    // Padding type 2 is refused when the operation starts. The same key handle then accepts type
    // 1, so the refusal does not spoil it.
    EXPECT_EQ(SKF_EncryptInit(key, param), SAR_INVALIDPARAMERR);
    param.PaddingType = 1;
    ASSERT_EQ(SKF_EncryptInit(key, param), SAR_OK);
    fc::Bytes cipher;
    for (size_t at = 0; at < plain.size();) {
      // An even position takes 5 bytes and an odd one 33, which cuts the 100 bytes into 5, 33, 5,
      // 33, 5 and 19. None of these is a whole number of 16-byte blocks.
      const size_t n = std::min<size_t>(plain.size() - at, at % 2 == 0 ? 5 : 33);
      u8 out[64];
      ULONG outLen = sizeof out;
      ASSERT_EQ(SKF_EncryptUpdate(key, const_cast<BYTE *>(plain.data()) + at, static_cast<ULONG>(n), out, &outLen),
                SAR_OK);
      cipher.insert(cipher.end(), out, out + outLen);
      at += n;
    }
    u8 last[32];
    ULONG lastLen = sizeof last;
    // With padding on, the end of the text only comes out here, so the ciphertext is complete only
    // after these bytes are appended.
    ASSERT_EQ(SKF_EncryptFinal(key, last, &lastLen), SAR_OK);
    cipher.insert(cipher.end(), last, last + lastLen);
    fc::Bytes padded = plain;
    // 100 bytes need 12 more to reach 112, seven blocks, and each padding byte holds the number
    // 12.
    padded.resize(112, 12);
    EXPECT_EQ(cipher, *crypto::encrypt(crypto::Cipher::Sm4, alg == SGD_SM4_CBC, keyValue, iv, padded));

    // The same handle turns to decryption through a new init. The output length drops from 112 to
    // 100 because the padding is taken off.
    ASSERT_EQ(SKF_DecryptInit(key, param), SAR_OK);
    fc::Bytes back(cipher.size());
    ULONG backLen = static_cast<ULONG>(back.size());
    ASSERT_EQ(SKF_Decrypt(key, cipher.data(), static_cast<ULONG>(cipher.size()), back.data(), &backLen), SAR_OK);
    back.resize(backLen);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  }

  // MAC: OpenSSL's CBC-MAC of the whole blocks, with the IV of the parameters.
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(Dev(), const_cast<BYTE *>(keyValue.data()), SGD_SM4_MAC, &key), SAR_OK);
  BLOCKCIPHERPARAM param{};
  std::memcpy(param.IV, iv.data(), 16);
  param.IVLen = 16;
  HANDLE mac = nullptr;
  ASSERT_EQ(SKF_MacInit(key, &param, &mac), SAR_OK);
  const fc::Bytes data = Pattern(96, 14);
  ULONG macLen = 0;
  // Only the size is asked for. The data must not enter the MAC here, or the value after the two
  // updates would differ.
  ASSERT_EQ(SKF_Mac(mac, const_cast<BYTE *>(data.data()), 96, nullptr, &macLen), SAR_OK);
  EXPECT_EQ(macLen, 16u);
  u8 value[16];
  // 64 and 32 bytes are whole blocks, so the updates cover the 96 bytes without a remainder.
  ASSERT_EQ(SKF_MacUpdate(mac, const_cast<BYTE *>(data.data()), 64), SAR_OK);
  ASSERT_EQ(SKF_MacUpdate(mac, const_cast<BYTE *>(data.data()) + 64, 32), SAR_OK);
  ASSERT_EQ(SKF_MacFinal(mac, value, &macLen), SAR_OK);
  // A CBC-MAC is the last block of the CBC ciphertext, so encrypting the same data with the same
  // key and IV and keeping the last 16 bytes gives the expected value.
  const fc::Bytes chain = *crypto::encrypt(crypto::Cipher::Sm4, true, keyValue, iv, data);
  EXPECT_EQ(fc::Bytes(value, value + macLen), fc::Bytes(chain.end() - 16, chain.end()));
  // Closing the key closes its MAC handle.
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  EXPECT_EQ(SKF_MacUpdate(mac, const_cast<BYTE *>(data.data()), 16), SAR_INVALIDHANDLEERR);
}

// ECB encryption of the host-ECB algorithm runs on the host with the held partial block; it gives the
// token's ciphertext, and a final spends the held bytes.
TEST_F(SkfCryptoTest, HostEcbStreamingHoldsThePartialBlockAndMatchesTheToken) {
  // The host path is chosen by global settings: this algorithm id together with the switch. The
  // test turns the switch off near its end to compare with the token's path.
  g_blkSkfCfg.hostEcbAlgId = SGD_SM4_ECB;
  g_blkSkfCfg.hostEcbEnabled = 1;
  const fc::Bytes keyValue = Pattern(16, 31), plain = Pattern(45, 32);
  HANDLE host = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(Dev(), const_cast<BYTE *>(keyValue.data()), SGD_SM4_ECB, &host), SAR_OK);
  BLOCKCIPHERPARAM param{};
  param.PaddingType = 1;
  ASSERT_EQ(SKF_EncryptInit(host, param), SAR_OK);
  // Pieces of 5, 5, 20 and 15 bytes with a 16-byte block: 0, 0, 16 and 16 bytes out, then the padded rest.
  struct Step {
    // The held bytes run 5, 10, then 30 with one block out and 14 left, then 29 with one block out
    // and 13 left.
    size_t take, out;
  } steps[] = {{5, 0}, {5, 0}, {20, 16}, {15, 16}};
  fc::Bytes cipher;
  size_t at = 0;
  for (const Step &s : steps) {
    ULONG needed = 0;
    // The size query depends on the bytes already held but must not take in the piece, which is
    // handed over again in the real call.
    ASSERT_EQ(SKF_EncryptUpdate(host, const_cast<BYTE *>(plain.data()) + at, static_cast<ULONG>(s.take), nullptr,
                                &needed),
              SAR_OK);
    EXPECT_EQ(needed, s.out);
    u8 out[64];
    ULONG outLen = sizeof out;
    ASSERT_EQ(SKF_EncryptUpdate(host, const_cast<BYTE *>(plain.data()) + at, static_cast<ULONG>(s.take), out, &outLen),
              SAR_OK);
    EXPECT_EQ(outLen, s.out);
    cipher.insert(cipher.end(), out, out + outLen);
    at += s.take;
  }
  u8 last[16];
  ULONG lastLen = sizeof last;
  // 13 held bytes and 3 bytes of padding make the last block.
  ASSERT_EQ(SKF_EncryptFinal(host, last, &lastLen), SAR_OK);
  cipher.insert(cipher.end(), last, last + lastLen);
  fc::Bytes padded = plain;
  // 45 bytes are padded to 48 with three bytes of value 3.
  padded.resize(48, 3);
  const fc::Bytes expected = *crypto::encrypt(crypto::Cipher::Sm4, false, keyValue, {}, padded);
  EXPECT_EQ(cipher, expected);
  // A second final has nothing held: one block of padding alone.
  lastLen = sizeof last;
  // No init comes between the two finals. The held bytes were spent by the first, so padding an
  // empty rest gives sixteen bytes of value 16.
  ASSERT_EQ(SKF_EncryptFinal(host, last, &lastLen), SAR_OK);
  EXPECT_EQ(fc::Bytes(last, last + lastLen), *crypto::encrypt(crypto::Cipher::Sm4, false, keyValue, {}, fc::Bytes(16, 16)));

  // Single part: sizes, and the token path gives the same bytes.
  struct Size {
    // Padding adds a whole block when the text already ends on one: 16 bytes need 32. Without
    // padding the size is only rounded up, 17 to 32.
    size_t len;
    u32 padding;
    ULONG needed;
  } sizes[] = {{16, 1, 32}, {16, 0, 16}, {17, 0, 32}, {45, 1, 48}};
  for (const Size &z : sizes) {
    param.PaddingType = z.padding;
    ASSERT_EQ(SKF_EncryptInit(host, param), SAR_OK);
    ULONG needed = 0;
    ASSERT_EQ(SKF_Encrypt(host, const_cast<BYTE *>(plain.data()), static_cast<ULONG>(z.len), nullptr, &needed), SAR_OK);
    EXPECT_EQ(needed, z.needed) << z.len;
  }
  param.PaddingType = 0;
  ASSERT_EQ(SKF_EncryptInit(host, param), SAR_OK);
  fc::Bytes out(32);
  ULONG outLen = 32;
  // The size query above answered 32 for 17 bytes without padding, but encrypting them is refused,
  // since the text does not end on a block.
  EXPECT_EQ(SKF_Encrypt(host, const_cast<BYTE *>(plain.data()), 17, out.data(), &outLen), SAR_INVALIDPARAMERR);
  param.PaddingType = 1;
  g_blkSkfCfg.hostEcbEnabled = 0;
  HANDLE token = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(Dev(), const_cast<BYTE *>(keyValue.data()), SGD_SM4_ECB, &token), SAR_OK);
  // Both handles are initialised again with the switch off and must give in one call the same 48
  // bytes as the streamed pieces.
  for (HANDLE key : {host, token}) {
    ASSERT_EQ(SKF_EncryptInit(key, param), SAR_OK);
    fc::Bytes whole(48);
    ULONG wholeLen = 48;
    ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE *>(plain.data()), 45, whole.data(), &wholeLen), SAR_OK);
    EXPECT_EQ(whole, expected);
  }
}

// The token is the initiator and OpenSSL the responder. Neither side shows its key to the other,
// so the test proves that they are equal by comparing what each enciphers and deciphers.
TEST_P(SkfKeyTest, Sm2KeyAgreementWithAnOpenSslPeerGivesOneKey) {
  ECCPUBLICKEYBLOB own{};
  HCONTAINER cnt = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewSm2Container("Agreement", &cnt, &own));
  const std::string ownId = "initiator", peerId = "responder";
  // The agreement runs with the container's exchange key.
  PressOnce();
  // This overwrites own with the exchange key's public part. Za and the peer's calculation below
  // have to use that key, not the signing key NewSm2Container returned.
  ASSERT_EQ(SKF_Ex_GenECCKeyPair(cnt, 1, SGD_SM2_1, &own), SAR_OK);
  HANDLE agreement = nullptr;
  ECCPUBLICKEYBLOB ownTemp{};
  fc::Bytes longId(33, 'a');
  // A 33-byte identity is refused, before the agreement is started.
  EXPECT_EQ(SKF_GenerateAgreementDataWithECC(cnt, SGD_SM4_ECB, &ownTemp, longId.data(), 33, &agreement),
            SAR_INVALIDPARAMERR);
  // Besides the temporary public key for the peer, the call returns a handle that stands for the
  // agreement until the peer's keys are known.
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(cnt, SGD_SM4_ECB, &ownTemp,
                                             reinterpret_cast<BYTE *>(const_cast<char *>(ownId.data())),
                                             static_cast<ULONG>(ownId.size()), &agreement),
            SAR_OK);
  // The peer: its own key pair and temporary pair, and its side of the exchange (OpenSSL).
  const crypto::Sm2KeyPair peer = crypto::sm2Generate(), peerTemp = crypto::sm2Generate();
  // The initiator's Za comes first and the responder's second on both sides. Exchanging them would
  // derive a different key.
  const fc::Bytes zInit = crypto::sm2Za(fc::Bytes(ownId.begin(), ownId.end()), X(own), Y(own));
  const fc::Bytes zResp = crypto::sm2Za(fc::Bytes(peerId.begin(), peerId.end()), peer.x, peer.y);
  auto peerKey = crypto::sm2KeyExchange(peer, peerTemp, X(own), Y(own), X(ownTemp), Y(ownTemp), zInit, zResp, 16);
  ASSERT_TRUE(peerKey);
  ECCPUBLICKEYBLOB peerPub = PubBlob(peer.x, peer.y), peerTempPub = PubBlob(peerTemp.x, peerTemp.y);
  HANDLE key = nullptr;
  // Finishes the agreement with the peer's two public keys and identity, and returns a session key
  // handle; the key value itself is not handed out.
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &peerPub, &peerTempPub,
                                   reinterpret_cast<BYTE *>(const_cast<char *>(peerId.data())),
                                   static_cast<ULONG>(peerId.size()), &key),
            SAR_OK);
  // One key: the token's encryption equals OpenSSL's under the peer's key.
  BLOCKCIPHERPARAM param{};
  // The zeroed parameters mean no padding, so 32 bytes in give exactly 32 bytes out.
  ASSERT_EQ(SKF_EncryptInit(key, param), SAR_OK);
  const fc::Bytes plain = Pattern(32, 15);
  fc::Bytes cipher(32);
  ULONG cipherLen = 32;
  ASSERT_EQ(SKF_Encrypt(key, const_cast<BYTE *>(plain.data()), 32, cipher.data(), &cipherLen), SAR_OK);
  EXPECT_EQ(cipher, *crypto::encrypt(crypto::Cipher::Sm4, false, *peerKey, {}, plain));
  ExpectDecrypts(key, *peerKey);
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
}

// The roles are reversed. The responder already has the peer's public and temporary keys, so one
// call makes its own temporary key and the session key, and no agreement handle is needed.
TEST_P(SkfKeyTest, Sm2KeyAgreementAsResponderDecryptsWhatTheOpenSslInitiatorEnciphered) {
  ECCPUBLICKEYBLOB own{};
  HCONTAINER cnt = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewSm2Container("Responder", &cnt, &own));
  PressOnce();
  ASSERT_EQ(SKF_Ex_GenECCKeyPair(cnt, 1, SGD_SM2_1, &own), SAR_OK);
  std::string sponsorId = "initiator", ownId = "responder";
  const crypto::Sm2KeyPair sponsor = crypto::sm2Generate(), sponsorTemp = crypto::sm2Generate();
  ECCPUBLICKEYBLOB sponsorPub = PubBlob(sponsor.x, sponsor.y), sponsorTempPub = PubBlob(sponsorTemp.x, sponsorTemp.y);
  ECCPUBLICKEYBLOB temp{};
  HANDLE key = nullptr;
  // The responder's own identity is passed before the sponsor's.
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(cnt, SGD_SM4_ECB, &sponsorPub, &sponsorTempPub, &temp,
                                                   reinterpret_cast<BYTE *>(ownId.data()),
                                                   static_cast<ULONG>(ownId.size()),
                                                   reinterpret_cast<BYTE *>(sponsorId.data()),
                                                   static_cast<ULONG>(sponsorId.size()), &key),
            SAR_OK);
  // The sponsor is the initiator here, so its Za is the first one, although it is the peer's and
  // not the token's.
  const fc::Bytes zInit = crypto::sm2Za(fc::Bytes(sponsorId.begin(), sponsorId.end()), sponsor.x, sponsor.y);
  const fc::Bytes zResp = crypto::sm2Za(fc::Bytes(ownId.begin(), ownId.end()), X(own), Y(own));
  // Run from the sponsor's side, this uses the temporary key the token has just returned, so it
  // can only follow the token's call.
  auto peerKey = crypto::sm2KeyExchange(sponsor, sponsorTemp, X(own), Y(own), X(temp), Y(temp), zInit, zResp, 16);
  ASSERT_TRUE(peerKey);
  ExpectDecrypts(key, *peerKey);
  EXPECT_EQ(SKF_CloseHandle(key), SAR_OK);
}

// The private key travels in two layers: enciphered with a random SM4 key, which is itself
// enciphered to the container's signing key. The container therefore needs its signing pair before
// the import.
TEST_P(SkfKeyTest, EnvelopedSm2KeyPairIsImportedAsTheExchangeKeyAndWorks) {
  ECCPUBLICKEYBLOB signPub{};
  HCONTAINER cnt = nullptr;
  ASSERT_NO_FATAL_FAILURE(NewSm2Container("Envelope", &cnt, &signPub));
  // The sender: a new SM2 pair, its private value under a random SM4 key, that key under the signature key.
  const crypto::Sm2KeyPair pair = crypto::sm2Generate();
  const fc::Bytes sessionKey = Pattern(16, 21);
  auto wrappedKey = crypto::sm2Encrypt(X(signPub), Y(signPub), sessionKey);
  ASSERT_TRUE(wrappedKey);
  // The 32-byte private value is exactly two SM4 blocks, so ECB without padding keeps its length.
  auto encryptedPrivate = crypto::encrypt(crypto::Cipher::Sm4, false, sessionKey, {}, pair.d.view());
  ASSERT_TRUE(encryptedPrivate);
  const std::vector<u8> cipherBlob = CipherBlob(*wrappedKey);
  // The cipher blob is the last member and has a variable length, so the size is its offset plus
  // the real blob: 164 + 16 = 180 bytes for the wrapped 16-byte key.
  std::vector<u8> envelope(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + cipherBlob.size());
  auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(envelope.data());
  env->Version = 1;
  env->ulSymmAlgID = SGD_SM4_ECB;
  env->ulBits = 256;
  // The enciphered private value is right-aligned in its 64-byte field, like the numbers of the
  // other blobs.
  std::memcpy(env->cbEncryptedPriKey + 32, encryptedPrivate->data(), 32);
  env->PubKey = PubBlob(pair.x, pair.y);
  std::memcpy(envelope.data() + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob), cipherBlob.data(), cipherBlob.size());
  // A wrong key length is refused first. The import that follows with 256 succeeds, so the refused
  // attempt left the container usable.
  env->ulBits = 512;
  EXPECT_EQ(SKF_ImportECCKeyPair(cnt, env), SAR_INVALIDPARAMERR);
  env->ulBits = 256;
  ASSERT_EQ(SKF_ImportECCKeyPair(cnt, env), SAR_OK);

  ECCPUBLICKEYBLOB exchange{};
  ULONG len = sizeof exchange;
  // Key 0 is the exchange key: the imported pair goes there and leaves the signing pair in its own
  // place.
  ASSERT_EQ(SKF_ExportPublicKey(cnt, 0, reinterpret_cast<BYTE *>(&exchange), &len), SAR_OK);
  EXPECT_EQ(X(exchange), pair.x);
  // The imported key opens what is encrypted to the sender's public key, and signs a finished hash.
  const fc::Bytes plain = Pattern(40, 22);
  std::vector<u8> blob = CipherBlob(crypto::sm2Encrypt(pair.x, pair.y, plain));
  ASSERT_FALSE(blob.empty());
  fc::Bytes out(40);
  ULONG outLen = 40;
  // Opening this text needs the imported private value, so the check goes beyond the public key
  // that was merely copied along.
  ASSERT_EQ(SKF_ECCDecrypt(cnt, 0, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), out.data(), &outLen), SAR_OK);
  EXPECT_EQ(out, plain);
  HANDLE hash = nullptr;
  ASSERT_EQ(SKF_DigestInit(Dev(), SGD_SM3, &exchange, reinterpret_cast<unsigned char *>(const_cast<char *>(kDefaultId.data())),
                           16, &hash),
            SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate(hash, const_cast<BYTE *>(plain.data()), 40), SAR_OK);
  ECCSIGNATUREBLOB sig{};
  // DigestFinal was not called on this handle: the signing call also accepts a hash that has only
  // been updated, and completes it.
  ASSERT_EQ(SKF_ECCSignHash(cnt, 0, hash, &sig), SAR_OK);
  EXPECT_TRUE(Sm2Verifies(exchange, kDefaultId, plain, Rs(sig)));
  EXPECT_EQ(SKF_CloseHandle(hash), SAR_OK);
}

// First checks that the table holds the platform's functions, then calls these directly to see the
// options and the wrapped bytes they produce.
TEST_F(SkfCryptoTest, HookTableCarriesThePoliciesOfThisBuild) {
  EXPECT_EQ(gc_blkCustFunSkf.GenKeyPairBefore, &PlatformSkfGenKeyPairBefore);
  EXPECT_EQ(gc_blkCustFunSkf.SignDataBefore, &PlatformSkfSignBefore);
  EXPECT_EQ(gc_blkCustFunSkf.SignHashBefore, &PlatformSkfSignBefore);
  EXPECT_EQ(gc_blkCustFunSkf.WrappedDataToEncSKey, &PlatformSkfWrappedDataToEncSKey);
  // Generation option: the emulated token's extended information has 1 at byte 5, so the container name
  // decides ("@1" 5, "@2" 6, "@3" 7); other names keep 7 for RSA and 5 for SM2.
  u8 extended[512] = {};
  u32 extendedLen = sizeof extended;
  ASSERT_EQ(XSlotGetParamEx(1, 0, extended, &extendedLen, 0), 0u);
  u32 marker = 0;
  // Byte 5 is not aligned for a 32-bit read, so the word is copied out.
  std::memcpy(&marker, extended + 5, 4);
  ASSERT_EQ(marker, 1u);
  struct Case {
    // "@4Other" looks like the marked names but has no rule of its own, so it gets the same
    // options as "Plain".
    const char *name;
    u32 rsa, sm2;
  } cases[] = {{"@1First", 5, 5}, {"@2Second", 6, 6}, {"@3Third", 7, 7}, {"Plain", 7, 5}, {"@4Other", 7, 5}};
  // Declared outside the loop because the last container is used again for the wrapped key below.
  u32 slotCnt = 0;
  for (const Case &c : cases) {
    ASSERT_EQ(XSlotCntCreate(1, c.name, &slotCnt), 0u);
    u32 option = 0;
    // The argument before the key length is the algorithm, 1 for RSA and 2 for SM2. The option is
    // written anew by each call, so the same container can be asked for both.
    EXPECT_EQ(PlatformSkfGenKeyPairBefore(1, 1, slotCnt, 2, 1, 1024, &option), 0u);
    EXPECT_EQ(option, c.rsa) << c.name;
    EXPECT_EQ(PlatformSkfGenKeyPairBefore(1, 1, slotCnt, 1, 2, 256, &option), 0u);
    EXPECT_EQ(option, c.sm2) << c.name;
  }
  // An RSA exchange key: the wrapped bytes unchanged; an SM2 one: the token's order, never past the input.
  BlkSKeyImportInfoTag info{};
  info.keySpec = 1;
  const fc::Bytes wrapped = Pattern(128, 1);
  u8 *out = nullptr;
  u32 outLen = 0;
  ASSERT_EQ(PlatformSkfWrappedDataToEncSKey(1, 1, slotCnt, &info, wrapped.data(), 128, &out, &outLen), 0u);
  EXPECT_EQ(fc::Bytes(out, out + outLen), wrapped);
  // The hook allocated the buffer and the caller has to free it. QeMemFree takes the address of a
  // void pointer, hence the copy.
  void *block = out;
  QeMemFree(&block);
}

TEST_F(SkfCryptoTest, SoftwareOperationsOnCallerKeysMatchOpenSsl) {
  RSAPRIVATEKEYBLOB priv{};
  ASSERT_EQ(SKF_GenExtRSAKey(Dev(), 1024, &priv), SAR_OK);
  RSAPUBLICKEYBLOB pub{};
  // The private blob begins with the same fields as the public one, so copying that many bytes
  // yields the public key.
  std::memcpy(&pub, &priv, sizeof pub);
  fc::Bytes in = Pattern(128, 1);
  // The raw operation treats the block as a number, which has to be smaller than the modulus; a
  // zero first byte makes sure of that.
  in[0] = 0;
  fc::Bytes enc(128), dec(128);
  ULONG len = 0;
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(Dev(), &pub, in.data(), 128, nullptr, &len), SAR_OK);
  EXPECT_EQ(len, 128u);
  // Without padding the input must be exactly as long as the modulus, so 127 bytes are refused.
  EXPECT_EQ(SKF_ExtRSAPubKeyOperation(Dev(), &pub, in.data(), 127, enc.data(), &len), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_ExtRSAPubKeyOperation(Dev(), &pub, in.data(), 128, enc.data(), &len), SAR_OK);
  // Tail takes the last 128 of the 256 modulus bytes and the last 3 of the 4 exponent bytes, which
  // is the form OpenSSL is given.
  EXPECT_EQ(enc, *crypto::rsaPublicRaw(Tail(pub.Modulus, 256, 128), Tail(pub.PublicExponent, 4, 3), in));
  ASSERT_EQ(SKF_ExtRSAPriKeyOperation(Dev(), &priv, enc.data(), 128, dec.data(), &len), SAR_OK);
  EXPECT_EQ(dec, in);

  const crypto::Sm2KeyPair pair = crypto::sm2Generate();
  ECCPRIVATEKEYBLOB sm2Priv{};
  sm2Priv.BitLen = 256;
  std::memcpy(sm2Priv.PrivateKey + 32, pair.d.data(), 32);
  const fc::Bytes e = Pattern(32, 3);
  ECCSIGNATUREBLOB sig{};
  EXPECT_EQ(SKF_ExtECCSign(Dev(), &sm2Priv, const_cast<BYTE *>(e.data()), 31, &sig), SAR_INVALIDPARAMERR);
  ASSERT_EQ(SKF_ExtECCSign(Dev(), &sm2Priv, const_cast<BYTE *>(e.data()), 32, &sig), SAR_OK);
  // e is signed as a finished digest, so it is verified as one, without Za or a message.
  EXPECT_TRUE(crypto::sm2VerifyDigest(pair.x, pair.y, e, Rs(sig)));
  const fc::Bytes plain = Pattern(50, 4);
  std::vector<u8> blob = CipherBlob(crypto::sm2Encrypt(pair.x, pair.y, plain));
  ASSERT_FALSE(blob.empty());
  fc::Bytes out(50);
  // The buffer length offered is one byte short of the 50 plain bytes. This function answers with
  // a parameter error, not with the too-small status seen for SKF_ExportPublicKey.
  len = 49;
  EXPECT_EQ(SKF_ExtECCDecrypt(Dev(), &sm2Priv, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), out.data(), &len),
            SAR_INVALIDPARAMERR);
  len = 50;
  ASSERT_EQ(SKF_ExtECCDecrypt(Dev(), &sm2Priv, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), out.data(), &len),
            SAR_OK);
  EXPECT_EQ(out, plain);
}

TEST_F(SkfCryptoTest, DeviceExtensionsAnswerOnTheFatToken) {
  // The naturally aligned device information holds the packed one's fields at their aligned places.
  DEVINFO packed{};
  ASSERT_EQ(SKF_GetDevInfo(Dev(), &packed), SAR_OK);
  // 296 bytes: 198 that stay in place, 2 of padding and the remaining 96, which move from offset
  // 198 to the aligned offset 200.
  u8 aligned[296];
  // The fill is not zero, so the zeros found at 198 and 199 show that the padding was written.
  std::memset(aligned, 0xA5, sizeof aligned);
  ASSERT_EQ(SKF_GetDevInfoP0(Dev(), aligned), SAR_OK);
  EXPECT_EQ(std::memcmp(aligned, &packed, 198), 0);
  EXPECT_EQ(aligned[198], 0);
  EXPECT_EQ(aligned[199], 0);
  EXPECT_EQ(std::memcmp(aligned + 200, reinterpret_cast<const u8 *>(&packed) + 198, 96), 0);
  EXPECT_EQ(SKF_GetDevInfoP0(Dev(), nullptr), SAR_INVALIDPARAMERR);

  // The device-key change is the GM family's; key lengths are checked first.
  u8 oldKey[16] = {}, newKey[16] = {1};
  // The calls go from bad arguments to good ones: only with both keys present and 16 bytes long
  // does the answer come from the token's family.
  EXPECT_EQ(SKF_Ex_ChangeDevAuthKey(Dev(), oldKey, 16, newKey, 15), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(SKF_Ex_ChangeDevAuthKey(Dev(), nullptr, 16, newKey, 16), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_Ex_ChangeDevAuthKey(Dev(), oldKey, 16, newKey, 16), SAR_NOTSUPPORTYETERR);

  // Fingerprints: arguments first; the Fat family offers none.
  HAPPLICATION app = SkfHandleOut(app_);
  u8 present[10];
  ULONG retry = 0;
  struct Case {
    const char *name;
    // The calls run while the table is being built, in the order of its rows; the loop afterwards
    // only compares their results.
    ULONG got, want;
  } cases[] = {
      {"enum user type 2", SKF_Ex_FpEnum(app, 2, present), SAR_USER_TYPE_INVALID},
      {"enum without output", SKF_Ex_FpEnum(app, 1, nullptr), SAR_INVALIDPARAMERR},
      {"register 10", SKF_Ex_FpRegister(app, 1, 10), SAR_INVALIDPARAMERR},
      {"register 255", SKF_Ex_FpRegister(app, 1, 255), SAR_INVALIDPARAMERR},
      {"unregister 10", SKF_Ex_FpUnregister(app, 1, 10), SAR_INVALIDPARAMERR},
      {"verify user type 3", SKF_Ex_FpVerify(app, 3, 0, &retry), SAR_USER_TYPE_INVALID},
      {"verify without retry word", SKF_Ex_FpVerify(app, 1, 0, nullptr), SAR_INVALIDPARAMERR},
      {"register on the Fat token", SKF_Ex_FpRegister(app, 1, 0), SAR_NOTSUPPORTYETERR},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Repeats the fixture on the GM token, for calls whose effect can be read from the emulated card's
// own state.
class SkfGmDeviceTest : public SkfCryptoTest {
 protected:
  Family TokenFamily() const override { return Family::Gm; }
  // Returns a copy, so the key can be compared after the card's lock is released and after later
  // calls have changed the card.
  fc::Bytes CardDeviceKey() {
    auto lock = gmCard_->lock();
    const auto key = gmCard_->state().deviceAuthKey.view();
    return fc::Bytes(key.begin(), key.end());
  }
};

// Reads the key from the card after each attempt that matters, since a status alone would not show
// whether a refused change had altered it.
TEST_F(SkfGmDeviceTest, TheDeviceKeyIsChangedUnderThePresentOneOnly) {
  const fc::Bytes present = CardDeviceKey(), next = Pattern(16, 0x21), other = Pattern(16, 0x77);
  ASSERT_EQ(present.size(), 16u);
  // The cryptogram and MAC made under a wrong key are refused, and the key stays.
  EXPECT_NE(SKF_Ex_ChangeDevAuthKey(Dev(), const_cast<BYTE *>(other.data()), 16, const_cast<BYTE *>(next.data()), 16),
            SAR_OK);
  EXPECT_EQ(CardDeviceKey(), present);
  ASSERT_EQ(
      SKF_Ex_ChangeDevAuthKey(Dev(), const_cast<BYTE *>(present.data()), 16, const_cast<BYTE *>(next.data()), 16),
      SAR_OK);
  EXPECT_EQ(CardDeviceKey(), next);
  // From now on only the new key changes it again.
  EXPECT_NE(SKF_Ex_ChangeDevAuthKey(Dev(), const_cast<BYTE *>(present.data()), 16, const_cast<BYTE *>(other.data()), 16),
            SAR_OK);
  ASSERT_EQ(SKF_Ex_ChangeDevAuthKey(Dev(), const_cast<BYTE *>(next.data()), 16, const_cast<BYTE *>(other.data()), 16),
            SAR_OK);
  EXPECT_EQ(CardDeviceKey(), other);
}

// Wrong device-authentication cryptograms count down the GM token's tries as wrong PINs do: the SKF layer
// answers "incorrect" while tries are left, "locked" for the one that blocks the key and after it, and a
// right cryptogram before that restores the tries.
TEST_F(SkfGmDeviceTest, WrongDeviceCryptogramsCountDownTheTriesLeft) {
  const fc::Bytes present = CardDeviceKey(), wrong = Pattern(16, 0x21);
  // Each attempt fetches a fresh 16-byte random value from the token and enciphers it under the
  // given key. An error from that step is returned instead of the authentication's answer.
  auto authWith = [&](const fc::Bytes &key) {
    BYTE random[16];
    if (ULONG rc = SKF_GenRandom(Dev(), random, sizeof random); rc != SAR_OK) return rc;
    fc::Bytes cryptogram = *crypto::encrypt(crypto::Cipher::Sm4, false, key, {}, fc::Bytes(random, random + 16));
    return SKF_DevAuth(Dev(), cryptogram.data(), static_cast<ULONG>(cryptogram.size()));
  };
  // The lock lasts only for this read, so it is not held during the SKF calls in between.
  auto triesLeft = [&] {
    auto lock = gmCard_->lock();
    return unsigned{gmCard_->state().deviceAuthRemaining};
  };
  const unsigned tries = triesLeft();
  // The first part spends one try and must leave more, so that the success after it can restore
  // the count.
  ASSERT_GT(tries, 2u);
  EXPECT_EQ(authWith(wrong), SAR_PIN_INCORRECT);
  EXPECT_EQ(triesLeft(), tries - 1);
  ASSERT_EQ(authWith(present), SAR_OK);
  EXPECT_EQ(triesLeft(), tries);
  // The count starts full again, so tries - 1 wrong cryptograms leave one. With 5 tries, for
  // example, four answer "incorrect" and the fifth, below the loop, blocks the key.
  for (unsigned left = tries - 1; left > 0; --left) EXPECT_EQ(authWith(wrong), SAR_PIN_INCORRECT) << left;
  EXPECT_EQ(authWith(wrong), SAR_PIN_LOCKED) << "the try that blocks the key";
  EXPECT_EQ(authWith(present), SAR_PIN_LOCKED) << "blocked: the right key no longer helps";
  EXPECT_EQ(triesLeft(), 0u);
}

// The vendor call writes the device serial (the token's media id), at most 32 bytes.
TEST_F(SkfGmDeviceTest, TheDeviceSerialIsWrittenToTheToken) {
  BYTE serial[] = "GMSERIAL-0042";
  // 13 is the length of the text without its closing zero, and exactly these bytes must be on the
  // card.
  ASSERT_EQ(QeSKF_Ex_SetDevSn(Dev(), serial, 13), SAR_OK);
  {
    auto lock = gmCard_->lock();
    EXPECT_EQ(gmCard_->state().mediaId, fc::Bytes(serial, serial + 13));
  }
  BYTE longer[33] = {};
  // 33 bytes is one above the limit. A null pointer gives the same length error, even with a
  // length that would fit.
  EXPECT_EQ(QeSKF_Ex_SetDevSn(Dev(), longer, 33), SAR_NAMELENERR);
  EXPECT_EQ(QeSKF_Ex_SetDevSn(Dev(), nullptr, 4), SAR_NAMELENERR);
}

// Runs each SkfKeyTest case once for each family; FamilyName puts the family into the test's name.
INSTANTIATE_TEST_SUITE_P(Families, SkfKeyTest, ::testing::Values(Family::Fat, Family::Gm),
                         talv::slot_testing::FamilyName);

}  // namespace
}  // namespace talv::skf_testing
