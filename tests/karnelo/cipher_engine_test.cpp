// The cipher engine against the fake daemon's token and the crypto library on the host: software ciphers,
// the token's symmetric families in pieces with the chaining and padding done on the host, software RSA
// encryption and the signing digests.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "karnelo/AlgCipherEngine.h"
#include "karnelo/Bin/krn_result.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/rezazad_fixtures.h"
#include "tests/karnelo/rsa_blob.h"

namespace {

using talv::sim::Bytes;
using karnelo_test::CodeOf;
using karnelo_test::Component;
using karnelo_test::HostCipher;
using namespace Tokra;

constexpr u32 kSlot = 9;

// The bytes run 3, 10, 17 and so on, and repeat only after 256, so neighbouring cipher blocks
// differ and a lost or swapped one shows. A shorter pattern is the beginning of a longer one.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 7 + 3);
  return b;
}

// Runs the engine on keys that exist only in the host's object list, with a started fake daemon
// behind kSlot for the mechanisms that need the token. A test makes a key with Key, starts an
// operation with Init and moves data through Run or through direct engine calls; all of them work
// on the one context.
class CipherEngineTest : public karnelo_test::TokenTest<kSlot> {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    engine.SetObjectList(&cache);
  }
  // Adds a key object with just the given attributes to the list and returns its handle. Nothing
  // is sent to the token here.
  CK_OBJECT_HANDLE Key(CK_KEY_TYPE type, const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>>& values) {
    ObjectPtr object = NewObject();
    object->slot = kSlot;
    object->SetValue(CKA_KEY_TYPE, &type, sizeof type, true);
    for (const auto& [attribute, value] : values) object->SetValue(attribute, value.data(), value.size(), true);
    return cache.Add(object);
  }
  // Direction 1 encrypts and any other value decrypts. An ASSERT in a helper ends only the helper,
  // so after a failed Init the calling test still goes on.
  void Init(u8 direction, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, Bytes* iv = nullptr) {
    // The context is filled with garbage first, so an Init that counts on zeroed memory does not
    // pass by luck. The fill also wipes the slot, which is why it is set again below.
    std::memset(&context, 0xEE, sizeof context);
    // The mechanism lives only as long as this call, so the later steps cannot go back to it;
    // whatever they need has to be in the context by then.
    CK_MECHANISM mechanism = {type, iv != nullptr ? iv->data() : nullptr, iv != nullptr ? iv->size() : 0};
    ASSERT_EQ(direction == 1 ? engine.ALG_EncryptInit(&context, &mechanism, key)
                             : engine.ALG_DecryptInit(&context, &mechanism, key),
              0u);
    context.slot = kSlot;
  }
  // Update over the parts, then Final; all output joined.
  Bytes Run(u8 direction, const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) {
      // Each part is passed twice, first for the size and then for the data. This works only if
      // the size query leaves the context unchanged, since otherwise the part would be counted
      // twice.
      u32 length = 0;
      auto update = [&](u8* out, u32* n) {
        return direction == 1 ? engine.ALG_EncryptUpdate(&context, part.data(), static_cast<u32>(part.size()), out, n)
                              : engine.ALG_DecryptUpdate(&context, part.data(), static_cast<u32>(part.size()), out, n);
      };
      EXPECT_EQ(update(nullptr, &length), 0u);
      Bytes out(length + 1);  // never empty: a null output only asks for the length
      // The length passed in is still the size from the query, not the one byte more that was
      // allocated. An update that needs more than it announced therefore fails here.
      EXPECT_EQ(update(out.data(), &length), 0u);
      all.insert(all.end(), out.begin(), out.begin() + length);
    }
    u32 length = 0;
    auto final = [&](u8* out, u32* n) {
      return direction == 1 ? engine.ALG_EncrypFinal(&context, out, n) : engine.ALG_DecrypFinal(&context, out, n);
    };
    // Final follows the same two calls, and its size query must not end the operation.
    EXPECT_EQ(final(nullptr, &length), 0u);
    Bytes out(length + 1);
    EXPECT_EQ(final(out.data(), &length), 0u);
    all.insert(all.end(), out.begin(), out.begin() + length);
    return all;
  }

  // The list is declared before the engine that points to it, so it is destroyed after the engine.
  CP11ObjectList cache;
  CAlgCipher engine;
  CK_DEVALG_DATA context{};
};

// The host library gives the expected cipher text, and decrypting the engine's own output must
// give the data back. No token command is counted here, unlike in the test of the token families.
TEST_F(CipherEngineTest, SoftwareCiphersEqualTheHostLibrary) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    size_t keyLength;
    const EVP_CIPHER* (*cipher)();
    bool pad;
    size_t dataLength;
  };
  // A 16-byte key is compared with the two-key form of triple DES, a 24-byte key with the
  // three-key form. With padding, 5 bytes grow to one block of 8, while 40 bytes already fill
  // their blocks and still gain a whole one, 48 in all.
  const Case cases[] = {
      {CKM_DES3_CBC_PAD, 24, EVP_des_ede3_cbc, true, 5},  {CKM_DES3_CBC_PAD, 24, EVP_des_ede3_cbc, true, 40},
      {CKM_DES3_CBC, 16, EVP_des_ede_cbc, false, 32},     {CKM_DES3_ECB, 16, EVP_des_ede_ecb, false, 24},
      {CKM_DES3_ECB, 24, EVP_des_ede3_ecb, false, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mechanism << " key " << std::dec << c.keyLength);
    const Bytes key = Pattern(c.keyLength), data = Pattern(c.dataLength);
    Bytes iv(8, 0x21);
    const bool ecb = c.mechanism == CKM_DES3_ECB;
    const CK_OBJECT_HANDLE handle = Key(CKK_DES3, {{CKA_VALUE, key}});
    Init(1, c.mechanism, handle, ecb ? nullptr : &iv);
    if (c.dataLength == 5) {
      // Five bytes do not fill a block, so the update has nothing to give and the whole output
      // comes from Final. Starting at 99 shows that the query really writes the 0.
      u32 needed = 99;
      EXPECT_EQ(engine.ALG_EncryptUpdate(&context, data.data(), 5, nullptr, &needed), 0u);
      EXPECT_EQ(needed, 0u);
    }
    // Split so a part ends inside a block.
    const Bytes first(data.begin(), data.begin() + static_cast<long>(c.dataLength / 2 + 1));
    // Of 40 bytes the first part has 21: two blocks go out and 5 bytes are held, which the 19 of
    // the second part complete to three blocks.
    const Bytes second(data.begin() + static_cast<long>(first.size()), data.end());
    const Bytes cipher = Run(1, {first, second});
    EXPECT_EQ(cipher, HostCipher(c.cipher(), key, ecb ? Bytes() : iv, true, c.pad, data));
    // Each direction needs its own Init, because the encryption has ended and the chaining must
    // start from the IV again.
    Init(2, c.mechanism, handle, ecb ? nullptr : &iv);
    EXPECT_EQ(Run(2, {cipher}), data);
  }
}

TEST_F(CipherEngineTest, TokenFamiliesChainAndPadOnTheHost) {
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const EVP_CIPHER* (*cipher)();
    size_t keyLength;
    bool chained, pad;
    size_t dataLength;
    size_t commands;  // pieces of at most 400 bytes
  };
  // The command counts follow from the sizes: 1008 bytes go as 400, 400 and 208, and 800 as two
  // pieces. With padding, 16 bytes take one command in the update and one in Final for a full
  // block of padding; 33 bytes take one for 32 and one for the last byte with its 15 bytes of
  // padding. A piece of 400 bytes is 25 whole blocks, so chaining can go on from the last block of
  // the piece before.
  const Case cases[] = {
      {0x80110001, EVP_aes_128_cbc, 16, true, false, 1008, 3},  {0x80110002, EVP_aes_128_ecb, 16, false, false, 48, 1},
      {0x80110101, EVP_aes_128_cbc, 16, true, true, 16, 2},     {0x80120102, EVP_aes_256_ecb, 32, false, true, 33, 2},
      {0x80120001, EVP_aes_256_cbc, 32, true, false, 800, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mechanism);
    // The stored secret is 40 bytes long on purpose: the family decides the key size, and only the
    // first 16 or 32 bytes are used as the key.
    const Bytes value = Pattern(40), data = Pattern(c.dataLength);
    const Bytes key(value.begin(), value.begin() + static_cast<long>(c.keyLength));
    Bytes iv(16, 0x5C);
    const CK_OBJECT_HANDLE handle = Key(CKK_GENERIC_SECRET, {{CKA_VALUE, value}});
    // The token's request log covers the whole test, so the commands of one encryption are counted
    // as a difference.
    const size_t before = Sent({0x00, 0x8A});
    Init(1, c.mechanism, handle, c.chained ? &iv : nullptr);
    const Bytes cipher = Run(1, {data});
    EXPECT_EQ(Sent({0x00, 0x8A}) - before, c.commands);
    EXPECT_EQ(cipher, HostCipher(c.cipher(), key, c.chained ? iv : Bytes(), true, c.pad, data));
    Init(2, c.mechanism, handle, c.chained ? &iv : nullptr);
    // The cut never falls on a block boundary: 1008 bytes are cut at 507, 48 at 27 and 32 at 19.
    // The decryption has to hold a partial block between its two updates.
    const Bytes half(cipher.begin(), cipher.begin() + static_cast<long>(cipher.size() / 2 + 3));
    EXPECT_EQ(Run(2, {half, Bytes(cipher.begin() + static_cast<long>(half.size()), cipher.end())}), data);
  }
}

TEST_F(CipherEngineTest, PaddedFamilyKeepsTheLastBlockAndRefusesBadPadding) {
  const Bytes value = Pattern(16);
  const CK_OBJECT_HANDLE handle = Key(CKK_GENERIC_SECRET, {{CKA_VALUE, value}});
  const Bytes data = Pattern(16);
  // This mechanism takes no IV; the host library's AES-128 in ECB mode is what it is checked
  // against.
  Init(1, 0x80110102, handle);
  u8 out[64];
  u32 length = sizeof out;
  // Encryption gives a full block out at once, since padding can only be added after it.
  // Decryption cannot do that, as the second half of this test shows.
  EXPECT_EQ(engine.ALG_EncryptUpdate(&context, data.data(), 16, out, &length), 0u);
  EXPECT_EQ(length, 16u);
  length = sizeof out;
  EXPECT_EQ(engine.ALG_EncrypFinal(&context, out + 16, &length), 0u);
  EXPECT_EQ(length, 16u);
  const Bytes cipher(out, out + 32);
  // The last block, decrypted without removing padding, is sixteen bytes of value 16: data that
  // already fills its blocks gets a whole block of padding.
  EXPECT_EQ(HostCipher(EVP_aes_128_ecb(), value, {}, false, false, Bytes(cipher.begin() + 16, cipher.end())),
            Bytes(16, 16));
  // Decryption holds the last whole block back until Final.
  Init(2, 0x80110102, handle);
  length = sizeof out;
  // Of the 32 bytes only the first 16 come out. The other block may be the padding, and the update
  // cannot know whether more input follows. Final then finds 16 bytes of padding and has nothing
  // left to give.
  EXPECT_EQ(engine.ALG_DecryptUpdate(&context, cipher.data(), 32, out, &length), 0u);
  EXPECT_EQ(Bytes(out, out + length), data);
  length = sizeof out;
  EXPECT_EQ(engine.ALG_DecrypFinal(&context, out, &length), 0u);
  EXPECT_EQ(length, 0u);
  // A last block whose padding bytes do not agree is refused.
  const Bytes bad = HostCipher(EVP_aes_128_ecb(), value, {}, true, false,
                               {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 9, 2, 3});
  Init(2, 0x80110102, handle);
  length = sizeof out;
  // The block is held back unchecked, so the update succeeds and the refusal comes from Final.
  EXPECT_EQ(engine.ALG_DecryptUpdate(&context, bad.data(), 16, out, &length), 0u);
  EXPECT_EQ(length, 0u);
  length = sizeof out;
  EXPECT_EQ(CodeOf([&] { engine.ALG_DecrypFinal(&context, out, &length); }), TOKRA_ERR_FUNCTION_FAILED);
}

TEST_F(CipherEngineTest, StateErrorsAndSizeQueries) {
  const CK_OBJECT_HANDLE handle = Key(CKK_GENERIC_SECRET, {{CKA_VALUE, Pattern(16)}});
  // The standard AES mechanism is refused although the key would fit; this engine reaches AES
  // through the 0x8011 and 0x8012 mechanism numbers used in these tests.
  CK_MECHANISM aes = {CKM_AES_ECB, nullptr, 0};
  EXPECT_EQ(CodeOf([&] { engine.ALG_EncryptInit(&context, &aes, handle); }), TOKRA_ERR_MECHANISM_INVALID);
  EXPECT_EQ(CodeOf([&] { engine.ALG_EncryptInit(nullptr, &aes, handle); }), TOKRA_ERR_INVALID_PARAM);
  Bytes iv(16, 1);
  Init(1, 0x80110001, handle, &iv);
  const Bytes data = Pattern(20);
  u32 length = 0;
  // Of 20 bytes one block can go out. The query reports those 16 and holds nothing back, so the
  // pending length stays 0.
  EXPECT_EQ(engine.ALG_EncryptUpdate(&context, data.data(), 20, nullptr, &length), 0u);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(context.pendingLength, 0u);
  u8 out[32];
  // One byte too little for the block. The call that follows passes the same 20 bytes and ends
  // with 4 pending, which shows that the refused call took none of them; otherwise 40 bytes would
  // have come in and 8 would be left.
  length = 15;
  EXPECT_EQ(CodeOf([&] { engine.ALG_EncryptUpdate(&context, data.data(), 20, out, &length); }),
            TOKRA_ERR_BUFFER_TOO_SMALL);
  length = sizeof out;
  EXPECT_EQ(engine.ALG_EncryptUpdate(&context, data.data(), 20, out, &length), 0u);
  EXPECT_EQ(context.pendingLength, 4u);
  // Not padded with 4 bytes left: the data does not fill a block; the operation ends.
  length = sizeof out;
  EXPECT_EQ(CodeOf([&] { engine.ALG_EncrypFinal(&context, out, &length); }), TOKRA_ERR_DATA_LEN_RANGE);
  EXPECT_EQ(context.finished, 1u);
  // Once ended, the operation stays ended: Final repeats its error, and an update answers that
  // nothing is initialized. A new Init is needed to go on.
  EXPECT_EQ(CodeOf([&] { engine.ALG_EncrypFinal(&context, out, &length); }), TOKRA_ERR_DATA_LEN_RANGE);
  EXPECT_EQ(CodeOf([&] { engine.ALG_EncryptUpdate(&context, data.data(), 20, out, &length); }),
            TOKRA_ERR_NOT_INITIALIZED);
}

// SM2 encryption on the token: the size query says what the call writes, so no input sends no piece and
// writes nothing, and a length whose pieces would not fit 32 bits is refused.
TEST_F(CipherEngineTest, TokenEccEncryptionWritesWhatTheSizeQuerySaid) {
  // The public point is 64 bytes, without a leading format byte.
  const CK_OBJECT_HANDLE handle = Key(CKK_EC, {{CKA_EC_POINT, Bytes(64, 4)}, {0x80000002, {1}}});
  Init(1, CKM_ECDSA, handle);
  // The answers are scripted so that a piece sent by mistake would get its 113 bytes back. It
  // would then be seen as a write past the one-byte buffer and in the count of E0 2A commands.
  daemon->ScriptAnswer(kSlot, {0xE0, 0xB4, 0x01, 0x01, 0x02, 0x20, 0x00}, talv::sim::Answer(0x9000, Bytes(64, 4)));
  daemon->ScriptAnswer(kSlot, {0xE0, 0x22, 0x81, 0xB8, 0x03, 0x01, 0x00, 0x00}, talv::sim::Answer(0x9000));
  daemon->ScriptAnswer(kSlot, {0xE0, 0x2A, 0x86, 0x80, 0x00, 0x00, 0x01, 0x00},
                       talv::sim::Answer(0x9000, Bytes(113, 0x3C)));
  u32 length = 99;
  EXPECT_EQ(engine.ALG_EncryptUpdate(&context, nullptr, 0, nullptr, &length), 0u);
  EXPECT_EQ(length, 0u);
  const std::unique_ptr<u8[]> out(new u8[1]);  // on the heap, where a write past it is caught
  length = 0;
  EXPECT_EQ(engine.ALG_EncryptUpdate(&context, nullptr, 0, out.get(), &length), 0u);
  EXPECT_EQ(length, 0u);
  // A real buffer with no bytes in it, the call that wrote past the output before.
  length = 0;
  EXPECT_EQ(engine.ALG_EncryptUpdate(&context, out.get(), 0, out.get(), &length), 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Sent({0xE0, 0x2A}), 0u);
  // The cipher text is longer than its input, so for lengths this near 4 GiB its size no longer
  // fits 32 bits. Even the size query must refuse, and before reading any data, since the input
  // pointer has one byte behind it.
  for (u32 huge : {0xFFFFFFF0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(CodeOf([&] { engine.ALG_EncryptUpdate(&context, out.get(), huge, nullptr, &length); }),
              TOKRA_ERR_DATA_LEN_RANGE)
        << huge;
  }
}

// A decryption update whose held bytes and new length pass 4 GiB is refused, not sized from a sum that wrapped.
TEST_F(CipherEngineTest, DecryptionLengthsAreAddedWithoutWrapping) {
  const CK_OBJECT_HANDLE handle = Key(CKK_DES3, {{CKA_VALUE, Pattern(16)}});
  Init(2, CKM_DES3_ECB, handle);
  const Bytes part = Pattern(3);
  u8 out[16];
  u32 length = sizeof out;
  ASSERT_EQ(engine.ALG_DecryptUpdate(&context, part.data(), 3, out, &length), 0u);  // 3 bytes held
  // With 3 bytes held, these lengths add up in 32 bits to 0, 1 and 2, so a wrapped sum would look
  // like a tiny input. The real buffer has 3 bytes, so the refusal has to come before any of it is
  // read.
  for (u32 huge : {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    length = 0;
    EXPECT_EQ(CodeOf([&] { engine.ALG_DecryptUpdate(&context, part.data(), huge, nullptr, &length); }),
              TOKRA_ERR_DATA_LEN_RANGE)
        << huge;
  }
  // The operation goes on: the held bytes are no whole block, which the final step refuses.
  length = sizeof out;
  // Left-over bytes give FUNCTION_FAILED when decrypting, while an encryption without padding
  // answers DATA_LEN_RANGE for the same state.
  EXPECT_EQ(CodeOf([&] { engine.ALG_DecrypFinal(&context, out, &length); }), TOKRA_ERR_FUNCTION_FAILED);
}

TEST_F(CipherEngineTest, SoftwareRsaEncryptionOpensWithThePrivateKey) {
  // A 1024-bit modulus makes every cipher text 128 bytes, however short the message is, so the
  // size query answers 128 for 3 bytes.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(1024), EVP_PKEY_free);
  const CK_OBJECT_HANDLE handle =
      Key(CKK_RSA, {{CKA_MODULUS, Component(key.get(), "n")}, {CKA_PUBLIC_EXPONENT, Component(key.get(), "e")},
                    {0x80000002, {0}}});
  Init(1, CKM_RSA_PKCS, handle);
  const Bytes message = {'p', 'a', 'y'};
  u32 length = 0;
  EXPECT_EQ(engine.ALG_EncryptUpdate(&context, message.data(), 3, nullptr, &length), 0u);
  EXPECT_EQ(length, 128u);
  u8 small[100];
  length = sizeof small;
  // The refusal leaves the operation usable: the same message is accepted below with enough room.
  EXPECT_EQ(CodeOf([&] { engine.ALG_EncryptUpdate(&context, message.data(), 3, small, &length); }),
            TOKRA_ERR_BUFFER_TOO_SMALL);
  Bytes cipher(128);
  length = 128;
  EXPECT_EQ(engine.ALG_EncryptUpdate(&context, message.data(), 3, cipher.data(), &length), 0u);
  ASSERT_EQ(length, 128u);
  // PKCS #1 encryption padding contains random bytes, so two encryptions of one message differ and
  // there is no fixed cipher text to compare with. Opening the result with the private key is the
  // check instead.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes plain(128);
  size_t plainLength = plain.size();
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plainLength, cipher.data(), cipher.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  plain.resize(plainLength);
  EXPECT_EQ(plain, message);
  length = 0;
  // The update has already written everything, so Final only ends the operation and lets go of the
  // software key. A key still in the context would be lost at the next Init of this fixture, which
  // overwrites the memory.
  EXPECT_EQ(engine.ALG_EncrypFinal(&context, nullptr, &length), 0u);
  EXPECT_EQ(context.softKey, nullptr);
}

// The last argument of X_CalcDigest chooses the form: 1 gives the bare digest, 0 puts the DER
// header in front of it that RSA signing needs.
TEST_F(CipherEngineTest, SigningDigestIsTheDigestInfo) {
  const Bytes data = Pattern(100);
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)();
  };
  for (const Case& c : {Case{CKM_SHA256_RSA_PKCS, EVP_sha256}, Case{CKM_SHA1_RSA_PKCS, EVP_sha1},
                        Case{CKM_SHA512_RSA_PKCS, EVP_sha512}}) {
    // Room for the longest of the three, SHA-512; the size returned then cuts it for the others.
    Bytes digest(64);
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, c.md(), nullptr);
    digest.resize(size);
    u8 out[128];
    u32 length = sizeof out;
    EXPECT_EQ(CAlgCipher::X_CalcDigest(c.mechanism, data.data(), 100, out, &length, 1), 0u);
    EXPECT_EQ(Bytes(out, out + length), digest);
    length = sizeof out;
    EXPECT_EQ(CAlgCipher::X_CalcDigest(c.mechanism, data.data(), 100, out, &length, 0), 0u);
    ASSERT_GT(length, size);
    // The digest is the tail of the structure, whatever the length of the header before it.
    EXPECT_EQ(Bytes(out + length - size, out + length), digest);
    EXPECT_EQ(out[0], 0x30);
    // One length byte is enough for all three: a SHA-512 structure is 83 bytes, so the byte is 81,
    // still below the 128 where DER needs the longer form.
    EXPECT_EQ(out[1], length - 2);
  }
}

}  // namespace
