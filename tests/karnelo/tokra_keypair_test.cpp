// Key pairs through the token layer against the fake daemon's emulated token; what the token computes is
// checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraKeyPair.h"
#include "karnelo/TokraObjectStore.h"
#include "tests/karnelo/daemon_fixture.h"
#include "tests/karnelo/rsa_blob.h"

namespace {

using talv::sim::Bytes;
using talv::sim::FakeTokraToken;
using karnelo_test::CodeOf;
using karnelo_test::Component;
using karnelo_test::PrivateBlob;
using namespace Tokra;

// Runs key generation, import, export and RSA operations through the token layer, then compares
// the results with OpenSSL and with the emulated token's own state. Tests look from three sides:
// the value or thrown code of the call, the number of commands sent with a given prefix, and the
// keys or files inside the token. Scripted answers stand in for the token's replies where a test
// needs a refusal or malformed data. Key slots count from 1, while the map in the store header
// marks slot 1 with bit 0.
constexpr u32 kSlot = 4;

// Does the opposite half of a token operation with PKCS#1 v1.5 padding. The buffer starts at the
// modulus size and is cut to the length OpenSSL reports; a failure gives an empty result, which
// matches none of the expected messages.
Bytes OpenSslCrypt(EVP_PKEY* key, bool decrypt, const Bytes& in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t size = out.size();
  (decrypt ? EVP_PKEY_decrypt_init(ctx) : EVP_PKEY_encrypt_init(ctx));
  // Must follow the init call, since the padding belongs to the operation that was chosen there.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  const int ok = decrypt ? EVP_PKEY_decrypt(ctx, out.data(), &size, in.data(), in.size())
                         : EVP_PKEY_encrypt(ctx, out.data(), &size, in.data(), in.size());
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok == 1 ? size : 0);
  return out;
}

class KeyPairTest : public karnelo_test::TokenTest<kSlot> {
 protected:
  // Reads the 16-bit map stored low byte first at offset 2 of the header file: bytes 01 00 there
  // give 0x0001, meaning slot 1 is marked. The header must have at least 4 bytes.
  u16 KeyPairMap() {
    Bytes header;
    Token([&](FakeTokraToken& t) { header = t.File(FILE_ID_STORE_HEADER); });
    return static_cast<u16>(header[2] | header[3] << 8);
  }
};

TEST_F(KeyPairTest, GenerationTakesTheLowestFreeSlotAndChecksTheSelfTest) {
  u32 keyNo = 0;
  EXPECT_EQ(TokraT_GeneratePairKey(kSlot, &keyNo, 1024, nullptr, 0), 0u);
  EXPECT_EQ(keyNo, 1u);
  EXPECT_EQ(Sent({0xE0, 0x46, 0x00, 0x01, 0x02, 0x00, 0x10}), 1u);
  EXPECT_EQ(KeyPairMap(), 0);  // recorded by the object that stores the key

  keyNo = 0;
  // The map is still 0 after the first generation, so slot 1 counts as free and this command again
  // carries 01 as its fourth byte.
  EXPECT_EQ(TokraT_GeneratePairKey(kSlot, &keyNo, 2048, nullptr, 0), 0u);
  EXPECT_EQ(Sent({0xE0, 0x46, 0x00, 0x01, 0x02, 0x01, 0x20}), 1u);
  EXPECT_EQ(CodeOf([&] { TokraT_GeneratePairKey(kSlot, &keyNo, 512, nullptr, 0); }), TOKRA_ERR_INVALID_PARAM);

  // A self-test value that does not open to 0x5A bytes, or none at all, is generated again, five times in all.
  for (const Bytes& answer : {Bytes(256, 0x11), Bytes{}}) {
    // The second case is the status 90 00 alone: success without any self-test value.
    Bytes scripted = answer;
    scripted.insert(scripted.end(), {0x90, 0x00});
    const Bytes command = {0xE0, 0x46, 0x00, 0x01, 0x02, 0x01, 0x20};
    daemon->ScriptAnswer(kSlot, command, scripted);
    // Sent counts from the start of the test, so only the difference is meaningful: the first
    // round goes from 1 to 6, the second from 6 to 11.
    const size_t before = Sent(command);
    EXPECT_EQ(CodeOf([&] { TokraT_GeneratePairKey(kSlot, &keyNo, 2048, nullptr, 0); }), TOKRA_ERR_GENERAL);
    EXPECT_EQ(Sent(command) - before, 5u);
  }
}

TEST_F(KeyPairTest, SlotHeldByTheCardIsMarkedAndSkipped) {
  // Status 64 01 is the refusal that makes generation treat slot 1 as taken and go on to slot 2.
  daemon->ScriptAnswer(kSlot, {0xE0, 0x46, 0x00, 0x01, 0x02, 0x00, 0x10}, {0x64, 0x01});
  u32 keyNo = 0;
  int keyData = 1;
  EXPECT_EQ(TokraT_GeneratePairKey(kSlot, &keyNo, 1024, &keyData, 0), 0u);
  EXPECT_EQ(keyNo, 2u);
  // Only the refused slot is marked. The new key in slot 2 is not recorded here, otherwise the map
  // would be 0x3.
  EXPECT_EQ(KeyPairMap(), 0x1);
  bool two = false;
  Token([&](FakeTokraToken& t) { two = t.HasKey(2); });
  EXPECT_TRUE(two);
}

TEST_F(KeyPairTest, ExtendedGenerationFillsTheRecords) {
  u8 publicKey[300] = {};
  S_DEV_KEYPAIRINFO record{};
  record.bits = 256;
  record.algorithmFlags = 0x400000;
  record.publicKey = publicKey;
  // Room on entry, actual length on return: the 300 becomes 65, the byte 04 followed by two
  // 32-byte coordinates.
  record.publicLength = sizeof publicKey;
  u32 keyNo = 0;
  EXPECT_EQ(TokraT_GeneratePairKeyEx(kSlot, 1, &record, &keyNo, nullptr), 0u);
  EXPECT_EQ(keyNo, 1u);
  EXPECT_EQ(u32{record.publicLength}, 65u);
  EXPECT_EQ(publicKey[0], 0x04);
  EXPECT_EQ(Sent({0xE0, 0x46, 0x40, 0x01, 0x00, 0x00, 0x03, 0x00, 0x84, 0x06}), 1u);

  // Zeroed records have no public key buffer. Generation still succeeds and reports the length,
  // 1024 / 8 = 128.
  S_DEV_KEYPAIRINFO pair[2] = {};
  for (S_DEV_KEYPAIRINFO& r : pair) {
    r.bits = 1024;
    r.algorithmFlags = 0x20000;
    // With this set, the command's third byte is 0x80 without the 0x40 bit that the single-key
    // command above carries.
    r.noP1Bit40 = 1;
  }
  u32 second = 0;
  keyNo = 0;
  EXPECT_EQ(TokraT_GeneratePairKeyEx(kSlot, 2, pair, &keyNo, &second), 0u);
  EXPECT_EQ(keyNo, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(u32{pair[1].publicLength}, 128u);
  EXPECT_EQ(Sent({0xE0, 0x46, 0x80, 0x01, 0x00, 0x00, 0x03, 0x00, 0x10, 0x80}), 1u);

  record.algorithmFlags = 0x20000;  // a 256-bit key needs 0x400000
  // This function returns its refusals instead of throwing them, so the call is not wrapped in
  // CodeOf.
  EXPECT_EQ(TokraT_GeneratePairKeyEx(kSlot, 1, &record, &keyNo, nullptr), TOKRA_ERR_INVALID_PARAM);
  record.algorithmFlags = 0x400000;
  record.publicLength = 10;  // room for less than the point
  EXPECT_EQ(TokraT_GeneratePairKeyEx(kSlot, 1, &record, &keyNo, nullptr), TOKRA_ERR_BUFFER_TOO_SMALL);
}

TEST_F(KeyPairTest, ImportedKeyEncryptsAndDecryptsOnTheToken) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  const Bytes blob = PrivateBlob(key);
  u32 keyNo = 0;
  EXPECT_EQ(TokraT_ImportPairKey(kSlot, &keyNo, KEY_FLAG_PRIVATE, blob.data(), static_cast<u32>(blob.size())), 0u);
  EXPECT_EQ(keyNo, 1u);
  bool same = false;
  // EVP_PKEY_eq compares the public parts only; the decryption further down is what exercises the
  // imported private part.
  Token([&](FakeTokraToken& t) { same = EVP_PKEY_eq(static_cast<const EVP_PKEY*>(t.KeyAt(1)), key) == 1; });
  EXPECT_TRUE(same);

  // The longest message PKCS#1 v1.5 allows for this key: 256 - 11 = 245, so 246 is refused below.
  // The 0xF6 in the command is 246, the message plus the one zero byte before it.
  const Bytes message(245, 0x42);
  u8 out[256];
  u32 outLength = sizeof out;
  EXPECT_EQ(TokraT_RsaEncrypt(kSlot, keyNo, message.data(), 245, out, &outLength), 0u);
  EXPECT_EQ(Sent({0xE0, 0x2A, 0x86, 0x80, 0xF6, 0x00}), 1u);
  EXPECT_EQ(OpenSslCrypt(key, true, Bytes(out, out + outLength)), message);
  EXPECT_EQ(CodeOf([&] { TokraT_RsaEncrypt(kSlot, keyNo, message.data(), 246, out, &outLength); }),
            TOKRA_ERR_INVALID_PARAM);

  const Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  const Bytes cipher = OpenSslCrypt(key, false, secret);
  // The length is both input and output, so the room has to be set again before each call.
  outLength = sizeof out;
  EXPECT_EQ(TokraT_RsaDecrypt(kSlot, keyNo, cipher.data(), 256, out, &outLength), 0u);
  EXPECT_EQ(Bytes(out, out + outLength), secret);
  u8 small[3];
  outLength = sizeof small;
  EXPECT_EQ(CodeOf([&] { TokraT_RsaDecrypt(kSlot, keyNo, cipher.data(), 256, small, &outLength); }),
            TOKRA_ERR_BUFFER_TOO_SMALL);
  // A refusal for lack of room still reports the 6 bytes needed, so the caller can retry with a
  // larger buffer.
  EXPECT_EQ(outLength, 6u);

  // The import command never shows up in a trace beyond its header; a blob whose lengths leave their areas
  // is refused before anything is sent.
  Bytes bad = blob;
  // One more than a 256-byte area holds (2304 / 9 = 256). It goes to offset 16, the length word of
  // area 4.
  const u32 tooLong = 257;
  std::memcpy(bad.data() + 16, &tooLong, 4);
  const size_t imports = Sent({0xE0, 0x48});
  EXPECT_EQ(CodeOf([&] { TokraT_ImportPairKey(kSlot, &keyNo, KEY_FLAG_PRIVATE, bad.data(), 2304); }),
            TOKRA_ERR_INVALID_DATA);
  // Starts again from the good blob, so the changed fourth byte is the only reason for the
  // refusal.
  bad = blob;
  bad[3] = '3';
  EXPECT_EQ(CodeOf([&] { TokraT_ImportPairKey(kSlot, &keyNo, KEY_FLAG_PRIVATE, bad.data(), 2304); }),
            TOKRA_ERR_INVALID_DATA);
  // An unchanged count shows that neither bad blob caused an import command.
  EXPECT_EQ(Sent({0xE0, 0x48}), imports);
  EVP_PKEY_free(key);
}

// A blob with the smaller prime first reaches the token with the larger prime first and a coefficient that
// fits the new order (checked with the crypto library on the token's side).
TEST_F(KeyPairTest, ImportPutsTheLargerPrimeFirst) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  Bytes blob = PrivateBlob(key);
  const size_t area = blob.size() / 9;
  // Exchanges two areas together with their 4-byte length words in the header. With 256-byte
  // areas, 4 and 5 swap bytes 1024-1279 with 1280-1535, and header bytes 16-19 with 20-23.
  auto swapAreas = [&](size_t a, size_t b) {
    std::swap_ranges(blob.begin() + a * area, blob.begin() + (a + 1) * area, blob.begin() + b * area);
    std::swap_ranges(blob.begin() + 4 * a, blob.begin() + 4 * a + 4, blob.begin() + 4 * b);
  };
  // Starting from null makes OpenSSL allocate the numbers, so they belong to this test and are
  // freed at the end.
  BIGNUM* p = nullptr;
  BIGNUM* q = nullptr;
  EVP_PKEY_get_bn_param(key, "rsa-factor1", &p);
  EVP_PKEY_get_bn_param(key, "rsa-factor2", &q);
  // Make p the smaller prime in the blob whichever way the generator ordered them.
  if (BN_cmp(p, q) > 0) {
    // Areas 6 and 7 hold values tied to the primes in 4 and 5, so they have to move with them.
    swapAreas(4, 5);
    swapAreas(6, 7);
  }
  u32 keyNo = 0;
  ASSERT_EQ(TokraT_ImportPairKey(kSlot, &keyNo, KEY_FLAG_PRIVATE, blob.data(), static_cast<u32>(blob.size())), 0u);
  Token([&](FakeTokraToken& t) {
    const EVP_PKEY* imported = static_cast<const EVP_PKEY*>(t.KeyAt(keyNo));
    // A failed assertion leaves only this lambda, so the cleanup after it still runs.
    ASSERT_NE(imported, nullptr);
    // Compares public parts only and would pass with the primes in either order; the order and the
    // coefficient need the checks below.
    EXPECT_EQ(EVP_PKEY_eq(imported, key), 1);
    BIGNUM* first = nullptr;
    BIGNUM* second = nullptr;
    BIGNUM* coefficient = nullptr;
    EVP_PKEY_get_bn_param(imported, "rsa-factor1", &first);
    EVP_PKEY_get_bn_param(imported, "rsa-factor2", &second);
    EVP_PKEY_get_bn_param(imported, "rsa-coefficient1", &coefficient);
    EXPECT_GT(BN_cmp(first, second), 0);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* product = BN_new();
    // The coefficient is the inverse of the second prime modulo the first. With primes 7 and 5 it
    // would be 3, as 3 * 5 = 15 leaves 1 modulo 7.
    BN_mod_mul(product, coefficient, second, first, ctx);
    EXPECT_TRUE(BN_is_one(product));
    BN_free(product);
    BN_CTX_free(ctx);
    BN_clear_free(first);
    BN_clear_free(second);
    BN_clear_free(coefficient);
  });
  BN_clear_free(p);
  BN_clear_free(q);
  EVP_PKEY_free(key);
}

TEST_F(KeyPairTest, ExportGivesPublicPartsOnly) {
  Token([](FakeTokraToken& t) { t.GenerateKey(3, 1024); });
  u32 length = 0;
  // A null buffer only asks for the size, and that is answered even for the private form: 9 areas
  // of 256 bytes, against 3 for the public one. Asking for the private contents is refused below.
  EXPECT_EQ(TokraT_ExportPairKey(kSlot, 3, KEY_FLAG_PRIVATE, nullptr, &length), 0u);
  EXPECT_EQ(length, 2304u);
  EXPECT_EQ(TokraT_ExportPairKey(kSlot, 3, KEY_FLAG_PUBLIC, nullptr, &length), 0u);
  EXPECT_EQ(length, 768u);
  Bytes out(768);
  length = 768;
  EXPECT_EQ(TokraT_ExportPairKey(kSlot, 3, KEY_FLAG_PUBLIC, out.data(), &length), 0u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{'M', 'E', ' ', '3'}));
  // The low bytes of the length words: 128 for the 1024-bit modulus in area 1, and 3 for the
  // exponent 01 00 01 in area 2.
  EXPECT_EQ(out[4], 128);
  EXPECT_EQ(out[8], 3);
  Bytes modulus;
  Token([&](FakeTokraToken& t) {
    modulus = Component(const_cast<EVP_PKEY*>(static_cast<const EVP_PKEY*>(t.KeyAt(3))), "n");
  });
  EXPECT_EQ(Bytes(out.begin() + 256, out.begin() + 384), modulus);
  EXPECT_EQ(Bytes(out.begin() + 512, out.begin() + 515), (Bytes{1, 0, 1}));
  // Full room again, so the private flag is the only cause of the refusal.
  length = 768;
  EXPECT_EQ(CodeOf([&] { TokraT_ExportPairKey(kSlot, 3, KEY_FLAG_PRIVATE, out.data(), &length); }),
            TOKRA_ERR_INVALID_PARAM);
  length = 100;
  EXPECT_EQ(CodeOf([&] { TokraT_ExportPairKey(kSlot, 3, KEY_FLAG_PUBLIC, out.data(), &length); }),
            TOKRA_ERR_BUFFER_TOO_SMALL);
}

// The token's public part is checked before it becomes a blob: empty, too long, or not the 64 bytes the
// modulus-only form claims, it is invalid data.
TEST_F(KeyPairTest, ExportRefusesAPublicPartOfTheWrongLength) {
  Token([](FakeTokraToken& t) { t.GenerateKey(3, 1024); });
  const Bytes readModulus = {0xE0, 0xB4, 0x01, 0x03, 0x02, 0x20, 0x00};
  // 257 is one byte more than an area holds. The 64-byte case succeeds although key 3 has a
  // 128-byte modulus, so the check looks at the answer's length and not at the key's size.
  const struct {
    const char* name;
    Bytes part;
    u32 flags;
    u32 code;
  } cases[] = {
      {"empty", {}, KEY_FLAG_PUBLIC, TOKRA_ERR_INVALID_DATA},
      {"above 256 bytes", Bytes(257, 0xC5), KEY_FLAG_PUBLIC, TOKRA_ERR_INVALID_DATA},
      {"empty, modulus only", {}, KEY_FLAG_PUBLIC | KEY_FLAG_MODULUS_ONLY, TOKRA_ERR_INVALID_DATA},
      {"128 bytes, modulus only", Bytes(128, 0xC5), KEY_FLAG_PUBLIC | KEY_FLAG_MODULUS_ONLY, TOKRA_ERR_INVALID_DATA},
      {"64 bytes, modulus only", Bytes(64, 0xC5), KEY_FLAG_PUBLIC | KEY_FLAG_MODULUS_ONLY, 0},
  };
  // All answers are scripted for the same command before the first export, so both loops must walk
  // the table in the same order for each case to meet its own answer.
  for (const auto& c : cases) daemon->ScriptAnswer(kSlot, readModulus, talv::sim::Answer(0x9000, c.part));
  for (const auto& c : cases) {
    Bytes out(768, 0xEE);
    u32 length = 768;
    EXPECT_EQ(CodeOf([&] { TokraT_ExportPairKey(kSlot, 3, c.flags, out.data(), &length); }), c.code) << c.name;
    // A refused export has no blob to inspect.
    if (c.code != 0) continue;
    EXPECT_EQ(out[4], 64) << c.name;
    EXPECT_EQ(Bytes(out.begin() + 256, out.begin() + 320), c.part) << c.name;
  }
}

}  // namespace
