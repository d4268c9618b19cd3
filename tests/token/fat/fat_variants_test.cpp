// The entries of other editions: each variant's own behaviour, against a scripted card whose challenges the
// test knows (cryptograms recomputed with OpenSSL), or against the emulated card.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_sm2.h"
#include "tests/token/fat/fat_fixture.h"
#include "tests/token/fat/openssl_rsa.h"
#include "tests/token/fat/scripted_card.h"
#include "token/fat/cos_cache.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_variants.h"

namespace talv::fat_testing {
namespace {

// Checks the edition-specific entries by the exact bytes they build or send. Most tests queue
// answers on a scripted card, call an entry, and compare the recorded commands and their sending
// mode with cryptograms recomputed here through OpenSSL. Answers are consumed in the order they
// were queued, so a script must follow the order in which the entry asks; installing the card
// again starts a fresh script and log. The last tests use the emulated card, where the files
// written can be inspected.
constexpr u32 kSlot = 3;

// Encrypts whole blocks without an IV. Padding is off, so the input must be a multiple of the
// block size, and the 16 spare bytes of the output are cut off at the end.
Bytes Cipher(const EVP_CIPHER *c, const Bytes &key, const Bytes &in) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(x, c, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(x, 0);
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(x, out.data() + n, &m);
  EVP_CIPHER_CTX_free(x);
  out.resize(static_cast<size_t>(n + m));
  return out;
}
// Two-key triple DES: the 16-byte key is K1 followed by K2, and K1 is used again for the third
// step.
Bytes Des3(const Bytes &key, const Bytes &in) { return Cipher(EVP_des_ede_ecb(), key, in); }
Bytes Sm4(const Bytes &key, const Bytes &in) { return Cipher(EVP_sm4_ecb(), key, in); }
// No final call is needed: with padding off, the update already returns all the whole blocks.
Bytes Sm4Decrypt(const Bytes &key, const Bytes &in) {
  EVP_CIPHER_CTX *x = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(x, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(x, 0);
  Bytes out(in.size());
  int n = 0;
  EVP_DecryptUpdate(x, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(x);
  return out;
}
// The result has the length of a, and b is repeated to cover it. An 8-byte challenge is thus
// applied to both halves of a 16-byte key, while two 16-byte halves of a long key are folded into
// one. b must not be empty.
Bytes Xor(Bytes a, const Bytes &b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] ^= b[i % b.size()];
  return a;
}
Bytes Not(Bytes a) {
  for (u8 &c : a) c = static_cast<u8>(~c);
  return a;
}
// There is no bounds check, so callers assert the size of a command before slicing it.
Bytes Slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// The MAC of the change commands: CBC over the whole blocks (single DES under K1 for 3DES), then the block
// holding the padding byte 80 under the whole key; the first 4 bytes.
Bytes Mac(bool des, const Bytes &key, const Bytes &iv, const Bytes &data) {
  const size_t block = des ? 8 : 16;
  Bytes chain = iv;
  // With K1 in both halves the encrypt and decrypt steps of triple DES cancel out, which leaves
  // single DES under K1.
  const Bytes k1 = des ? Concat(Slice(key, 0, 8), Slice(key, 0, 8)) : key;
  for (size_t at = 0; at < data.size(); at += block) chain = des ? Des3(k1, Xor(chain, Slice(data, at, block))) : Sm4(key, Xor(chain, Slice(data, at, block)));
  // The data are whole blocks, so the padding is a block of its own, 80 followed by zeros. XORing
  // it into the chain changes the first byte and nothing else.
  chain[0] ^= 0x80;
  return Slice(des ? Des3(key, chain) : Sm4(key, chain), 0, 4);
}

Bytes Digest(const EVP_MD *md, const Bytes &in) {
  u8 out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, md, nullptr);
  return Bytes(out, out + n);
}

// A settings file of the test's own, named by the environment variable the library reads.
class Settings {
 public:
  // Writes the text to a temporary file and points the environment variable at it. The unnamed
  // stream is destroyed at the end of its statement, so the content is on disk before the variable
  // is set.
  explicit Settings(const std::string &text) {
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/fat_variants_settings_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = path;
    std::ofstream(path_) << text;
    setenv("TALV_HELPER_SETTINGS", path_.c_str(), 1);
  }
  // The variable is removed, not put back to an earlier value, so after an inner Settings object
  // ends, an outer one is no longer in effect.
  ~Settings() {
    unsetenv("TALV_HELPER_SETTINGS");
    std::remove(path_.c_str());
  }

 private:
  std::string path_;
};

// Runs an entry against the scripted card with a known product configuration. Commands are
// recorded in order, so a test can check both what was sent and how many exchanges came first.
class ScriptedVariantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QeCommonLibInit();
    qe::fat::SetProductConfigSource(ProductConfig);
    card().Install();
  }
  void TearDown() override {
    ScriptedCard::Uninstall();
    // The card-OS cache and the token configuration belong to the slot, not to the test. They are
    // dropped while the library is still initialised, so that the next test does not start with
    // this card's version or identity.
    for (u32 id : {DRV_PARAM_COS_CACHE, DRV_PARAM_TOKEN_CFG}) DrvSet(kSlot, id, nullptr, 0);
    qe::fat::SetProductConfigSource(nullptr);
    QeCommonLibRelease();
  }
  static ScriptedCard &card() { return ScriptedCard::Get(); }
  // at() throws when fewer commands were sent than expected, instead of reading past the end.
  static Bytes Sent(size_t i) { return card().sent.at(i).apdu; }
  // The command a builder made (its result checked first).
  static Bytes Built(u32 rc, const u8 *apdu, const u32 &len) {
    EXPECT_EQ(rc, 0u);
    return Bytes(apdu, apdu + len);
  }
};

TEST_F(ScriptedVariantTest, VerifyCommandsCarryTheirSchemesCryptogram) {
  const Bytes k = Hex("00112233445566778899AABBCCDDEEFF"), k32 = Concat(k, Hex("0F1E2D3C4B5A69788796A5B4C3D2E1F0"));
  const Bytes r = Hex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8");
  struct Case {
    const char *what;
    PFN_FatGenVerifyApdu gen;
    Bytes key, challenge;
    size_t length;
    Bytes head;
  };
  const Case cases[] = {
      {"3DES old", PlatformPinGenVerifyApdu3DesOld, k, Slice(r, 0, 8), 13, Hex("00 82 00 01 08")},
      {"SM4 of the standard scheme", PlatformPinGenVerifyApduSm4RTZ, k, r, 21, Hex("80 82 00 01 10")},
      {"SM4 with a folded key", PlatformPinGenVerifyApduSm4, k32, r, 37, Hex("80 82 00 01 20")},
      {"PIN on the token", PlatformPinGenVerifyApduTokra, k, {}, 5, Hex("80 82 00 01 00")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    card().Install();
    // The variant with the PIN on the token has no challenge and a command of 5 bytes, so nothing
    // is queued for it.
    if (!c.challenge.empty()) card().Answer(c.challenge);
    u8 apdu[64];
    u32 len = sizeof apdu;
    // Built takes len by reference because the order in which arguments are evaluated is
    // unspecified. A copy could be taken before the generator has stored the real length.
    const Bytes cmd = Built(c.gen(kSlot, 1, c.key.data(), static_cast<u32>(c.key.size()), apdu, &len), apdu, len);
    ASSERT_EQ(cmd.size(), c.length);
    EXPECT_EQ(Slice(cmd, 0, 5), c.head);
    if (c.gen == PlatformPinGenVerifyApdu3DesOld) {
      // The old scheme encrypts the 8-byte challenge directly under the PIN key, giving 5 + 8 = 13
      // bytes.
      EXPECT_EQ(Slice(cmd, 5, 8), Des3(k, Slice(r, 0, 8)));
    }
    if (c.gen == PlatformPinGenVerifyApduSm4RTZ) {
      // The session key comes from the second half of the challenge and its complement, so B1 to
      // B8 are followed by 4E, 4D and so on. The first half, filled up with 8 zero bytes, is then
      // encrypted under it.
      const Bytes sk = Sm4(k, Concat(Slice(r, 8, 8), Not(Slice(r, 8, 8))));
      EXPECT_EQ(Slice(cmd, 5, 16), Sm4(sk, Concat(Slice(r, 0, 8), Bytes(8, 0))));
    }
    if (c.gen == PlatformPinGenVerifyApduSm4) {
      // The folded key deciphers the challenge in front of the library's own random half.
      const Bytes plain = Sm4Decrypt(Xor(Slice(k32, 0, 16), Slice(k32, 16, 16)), Slice(cmd, 5, 32));
      EXPECT_EQ(Slice(plain, 0, 16), r);
    }
  }
}

TEST_F(ScriptedVariantTest, ChangeCommandsCarryTheirSchemesCryptogram) {
  const Bytes oldKey = Hex("0123456789ABCDEFFEDCBA9876543210"), newKey = Hex("00112233445566778899AABBCCDDEEFF");
  const Bytes r8 = Hex("1122334455667788"), r16 = Hex("99AABBCCDDEEFF000102030405060708");
  const Bytes old32 = Concat(oldKey, Hex("0F0E0D0C0B0A09080706050403020100")), new32 = Concat(newKey, newKey);
  struct Case {
    const char *what;
    PFN_FatGenChangeApduEx gen;
    Bytes oldK, newK, challenge;
    Bytes expected;  // empty: checked below
  };
  const Bytes cm1 = Des3(oldKey, newKey);
  // The first 8 bytes prove knowledge of the old key. The new key is XORed with the challenge in
  // both halves before it is encrypted, so the data length is 8 + 16 = 24, or 0x18.
  const Bytes vc = Concat(Des3(oldKey, r8), Des3(oldKey, Xor(newKey, r8)));
  // The session key is derived from the old key and the challenge with its complement. It encrypts
  // the new key and also keys the MAC, whose IV is the challenge filled up with zeros.
  const Bytes sk = Sm4(oldKey, Concat(r8, Not(r8)));
  const Bytes std4 = Sm4(sk, newKey);
  const Case cases[] = {
      {"3DES Cm1", PlatformPinGenChangeApduEx3DesCm1, oldKey, newKey, r8,
       Concat(Concat(Hex("80 24 00 01 14"), cm1), Mac(true, oldKey, r8, cm1))},
      {"3DES Vc", PlatformPinGenChangeApduEx3DesVc, oldKey, newKey, r8, Concat(Hex("80 24 00 01 18"), vc)},
      {"SM4 standard", PlatformPinGenChangeApduExSm4Std, oldKey, newKey, r8,
       Concat(Concat(Hex("80 24 00 01 14"), std4), Mac(false, sk, Concat(r8, Bytes(8, 0)), std4))},
      {"SM4 Vc", PlatformPinGenChangeApduExSm4Vc, old32, new32, r16, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The generators get a plain pointer to the new key, so a copy is needed to notice a change
    // made behind it.
    const Bytes keep = c.newK;
    u8 apdu[128];
    u32 len = sizeof apdu;
    const Bytes cmd = Built(c.gen(kSlot, 1, c.oldK.data(), static_cast<u32>(c.oldK.size()), c.newK.data(),
                                  static_cast<u32>(c.newK.size()), apdu, &len, c.challenge.data(),
                                  static_cast<u32>(c.challenge.size())),
                            apdu, len);
    EXPECT_EQ(c.newK, keep) << "the caller's key material is never changed";
    if (!c.expected.empty()) {
      EXPECT_EQ(cmd, c.expected);
      continue;
    }
    // The header of 5 bytes is followed by 0x60 = 96 bytes: 32 for the encrypted challenge and
    // random half, and 64 for the new key with its digest.
    ASSERT_EQ(cmd.size(), 101u);
    EXPECT_EQ(Slice(cmd, 0, 5), Hex("80 24 00 01 60"));
    // E1 = SM4_K(R || N) gives N; E2 = SM4_N(new || SM3(new)).
    const Bytes rn = Sm4Decrypt(Xor(Slice(old32, 0, 16), Slice(old32, 16, 16)), Slice(cmd, 5, 32));
    EXPECT_EQ(Slice(rn, 0, 16), r16);
    EXPECT_EQ(Slice(cmd, 37, 64), Sm4(Slice(rn, 16, 16), Concat(new32, Digest(EVP_sm3(), new32))));
  }
  u8 apdu[128];
  u32 len = sizeof apdu;
  // This scheme needs a 16-byte challenge; one of 8 bytes is refused by its length.
  EXPECT_EQ(PlatformPinGenChangeApduExSm4Vc(kSlot, 1, old32.data(), 32, new32.data(), 32, apdu, &len, r8.data(), 8),
            QE_ERR_DATA_LENGTH);
  // The length is the buffer size going in and the command size coming out, so it has to be set
  // again before the next call.
  len = sizeof apdu;
  ASSERT_EQ(PlatformPinGenChangeApduTokra(kSlot, 3, nullptr, 0, nullptr, 0, apdu, &len), 0u);
  EXPECT_EQ(Bytes(apdu, apdu + len), Hex("80 24 00 03 00"));
  // The forms without a challenge ask the card for it first.
  card().Answer(r8);
  len = sizeof apdu;
  ASSERT_EQ(PlatformPinGenChangeApdu3DesVc(kSlot, 1, oldKey.data(), 16, newKey.data(), 16, apdu, &len), 0u);
  EXPECT_EQ(Bytes(apdu, apdu + len), Concat(Hex("80 24 00 01 18"), vc));
  EXPECT_EQ(Sent(0), Hex("00 84 00 00 08"));
}

TEST_F(ScriptedVariantTest, PinTransformsAreDigestsOfThePin) {
  const Bytes pin = {'1', '2', '3', '4', '5', '6'};
  struct Case {
    const char *what;
    PFN_FatPinConvert convert;
    Bytes expected;
  };
  const Case cases[] = {
      {"MD5", PlatformPinExtConvertMd5, Digest(EVP_md5(), pin)},
      {"SHA-1, first 16 bytes", PlatformPinExtConvertSHA1, Slice(Digest(EVP_sha1(), pin), 0, 16)},
  };
  for (const Case &c : cases) {
    // A null output asks for the size alone, which is 16 for both transforms: MD5 has that length,
    // and the 20 bytes of SHA-1 are cut to it.
    u32 len = 0;
    ASSERT_EQ(c.convert(kSlot, pin.data(), 6, nullptr, &len), 0u) << c.what;
    EXPECT_EQ(len, 16u);
    u8 out[16];
    // One byte short of the need, to hit the edge of the size check.
    len = 15;
    EXPECT_EQ(c.convert(kSlot, pin.data(), 6, out, &len), QE_ERR_BUFFER_TOO_SMALL) << c.what;
    len = 16;
    ASSERT_EQ(c.convert(kSlot, pin.data(), 6, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + 16), c.expected) << c.what;
  }
}

TEST_F(ScriptedVariantTest, SendVariantsChooseTheModeByCardVersion) {
  struct Case {
    PFN_FatSendApdu send;
    u16 version;
    u32 mode;
  };
  const Case cases[] = {
      {PlatformCosSendApduSmRTZ, 0x0202, 1},
      {PlatformCosSendApduSmRTZ, 0x0203, 4},
      {PlatformCosSendApduSmV3V4, 0x0202, 3},
      {PlatformCosSendApduSmV3V4, 0x0205, 4},
  };
  for (const Case &c : cases) {
    card().Install();
    // The version and the configuration cached for the slot would otherwise survive from the case
    // before, and the mode would be chosen for the wrong card.
    DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
    DrvSet(kSlot, DRV_PARAM_TOKEN_CFG, nullptr, 0);
    // The version follows the tag and length with its high byte first, so 0x0203 is sent as BD 02
    // 02 03.
    card().Answer({0xBD, 0x02, static_cast<u8>(c.version >> 8), static_cast<u8>(c.version)});
    u16 v = 0;
    ASSERT_EQ(CosGetVersion(kSlot, 0x0201, &v), 0u);  // what a connect does first
    if (c.send == PlatformCosSendApduSmV3V4) {
      // The token feature: identity, media id and the merged configuration.
      card().Answer(Hex("B6 0C 3C 71 D0 80 51 4C 00 00 00 00 00 07"));
      card().Answer(Hex("D1 04 41 42 43 44"));
      // Setting the parameter without data makes the library gather the token configuration, and
      // this uses up the two answers queued just above. They must be queued in that order, ahead
      // of the answer to the command itself.
      ASSERT_EQ(DrvSet(kSlot, DRV_PARAM_TOKEN_CFG, nullptr, sizeof(BlkTokenCfgTag)), 0u);
    }
    card().Answer({});
    const Bytes cmd = Hex("80 CA 00 00 00");
    u8 answer[8];
    u32 len = sizeof answer;
    // The result is not looked at, since the test is about the mode recorded for the last command.
    // Earlier entries in the log belong to the version and configuration queries.
    c.send(kSlot, cmd.data(), static_cast<u32>(cmd.size()), answer, &len);
    ASSERT_FALSE(card().sent.empty());
    EXPECT_EQ(card().sent.back().apdu, cmd);
    EXPECT_EQ(card().sent.back().mode, c.mode) << std::hex << c.version;
  }
}

TEST_F(ScriptedVariantTest, MediaIdWithPrefixHonoursTheCallersLength) {
  struct Case {
    Bytes answer, expected;
  };
  const Case cases[] = {
      {Hex("D1 0A 30 31 32 33 34 35 36 37 38 39"), Concat(Bytes{'V', 'A', 'R', 'N', 'E', 'L'}, Hex("30313233343536373839"))},
      {Hex("D1 04 41 42 43 44"), Hex("41 42 43 44")},
  };
  for (const Case &c : cases) {
    card().Answer(c.answer);
    u8 small[4];
    // Three bytes are too few for both cases. The call must report the full need, which is 6 + 10
    // = 16 with the prefix and 4 for the short id that gets none.
    u32 len = 3;
    EXPECT_EQ(PlatformCosGetMediaIdPyke(kSlot, small, &len), QE_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, c.expected.size());
    // The call that failed on the buffer size had already asked the card and used up its answer,
    // so the same answer is queued again.
    card().Answer(c.answer);
    u8 out[64];
    len = sizeof out;
    ASSERT_EQ(PlatformCosGetMediaIdPyke(kSlot, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), c.expected);
    // The query carries a tag, a length and 16 zero bytes as room for the answer, 18 in all, which
    // is the 0x12 in the header.
    EXPECT_EQ(Sent(0), Concat(Hex("80 33 00 00 12 D1 10"), Bytes(16, 0)));
  }
}

TEST_F(ScriptedVariantTest, TokenConfigurationIsBuiltFromTheProductWithoutACardRecord) {
  // 6A88 reports that the referenced data was not found, which sends the entry to the product
  // configuration instead of making it fail.
  card().Status(0x6A88);  // the card has no configuration record
  u8 record[128];
  // The fill makes a byte the entry leaves alone visible. The first and the last byte being 0
  // afterwards shows that the record was written from end to end.
  std::memset(record, 0xEE, sizeof record);
  ASSERT_EQ(PlatformGetTokenCfgMerged(kSlot, record, sizeof record), 0u);
  EXPECT_EQ(Slice(Bytes(record, record + 128), 15, 4), Hex("0004000E"));
  EXPECT_EQ(record[23], 0);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[127], 0);
  // A card record is taken as it is.
  card().Answer(Bytes(128, 0x21));
  ASSERT_EQ(PlatformGetTokenCfgMerged(kSlot, record, sizeof record), 0u);
  // The same byte was 0 in the record built from the product, so this value can only come from the
  // card's own record.
  EXPECT_EQ(record[23], 0x21);
}

TEST_F(ScriptedVariantTest, RemoteCommandsAndTheUnblockCode) {
  struct Case {
    Bytes first, second, head;
  };
  const Bytes big(300, 0x5A);
  const Case cases[] = {
      {Hex("0102"), Hex("3E5D"), Hex("80 3B 02 07 0A C0 00 02 01 02 C1 00 02 3E 5D")},
      {big, {}, Concat(Hex("80 3B 02 07 00 01 32 C0 01 2C"), Slice(big, 0, 4))},
  };
  // Both fields are wrapped as tag and two-byte length, even when empty. The small case gives 5 +
  // 5 = 0x0A data bytes. The large one gives 3 + 300 + 3 = 306 = 0x132, which no longer fits one
  // byte and switches the command to the extended length 00 01 32.
  for (const Case &c : cases) {
    u8 out[400];
    u32 len = sizeof out;
    ASSERT_EQ(PlatformGenRemoteUnblockDevApdu(7, 2, c.first.data(), static_cast<u32>(c.first.size()),
                                              c.second.data(), static_cast<u32>(c.second.size()), out, &len),
              0u);
    EXPECT_EQ(Slice(Bytes(out, out + len), 0, c.head.size()), c.head);
  }
  // 70000 is above 65535, the largest value a two-byte length can carry, so the builder must
  // refuse instead of cutting the length off.
  std::vector<u8> huge(70000);
  u32 len = 0;
  EXPECT_EQ(PlatformGenRemoteUnblockDevApdu(0, 1, huge.data(), 70000, nullptr, 0, nullptr, &len), COS_ERR_ANSWER);

  u8 code[16];
  // The code has 8 bytes, so a buffer of 7 is refused before an answer is needed; none has been
  // queued yet.
  len = 7;
  EXPECT_EQ(PlatformGetUnblockCode(kSlot, 0, code, &len), FAT_ERR_PARAM);
  card().Answer(Hex("0102030405060708"));
  len = 8;
  ASSERT_EQ(PlatformGetUnblockCode(kSlot, 1, code, &len), 0u);
  EXPECT_EQ(Sent(0), Hex("80 3B 00 00 08"));
  EXPECT_EQ(card().sent.at(0).mode, 4u) << "asked through the protected entry";

  BlkFatRemoteRecordTag remote{};
  BlkFatInitRecordExTag init{};
  remote.dataLen = 2;
  remote.data[0] = 0xAB, remote.data[1] = 0xCD;
  card().Answer({});
  u8 answer[16];
  len = sizeof answer;
  ASSERT_EQ(PlatformFatTokenInitRemoteV1(kSlot, 0x11, &remote, &init, answer, &len), 0u);
  // Index 1, because the unblock code query above is still the first entry in the log. The
  // record's two data bytes go into the first field and the application id into the second.
  EXPECT_EQ(Sent(1), Hex("80 3B 02 11 0A C0 00 02 AB CD C1 00 02 3E 5D"));
  // A record version other than 0 is refused here, and the version must be set back before the
  // record is used again.
  remote.version = 1;
  EXPECT_EQ(PlatformFatTokenInitRemoteV1(kSlot, 0x11, &remote, &init, answer, &len), FAT_ERR_PARAM);

  remote.version = 0;
  remote.challengeLen = 8;
  const Bytes k = Hex("0123456789ABCDEFFEDCBA9876543210");
  u8 apdu[128];
  len = sizeof apdu;
  EXPECT_EQ(PlatformPinGenUnblockRemoteApduV1(kSlot, 2, 0, &remote, k.data(), 16, k.data(), 16, apdu, &len),
            QE_ERR_INVALID_DATA);
  ASSERT_EQ(PlatformPinGenUnblockRemoteApduV1(kSlot, 1, 0x22, &remote, k.data(), 16, k.data(), 16, apdu, &len), 0u);
  // The inner change command takes 5 + 20 = 25 bytes, or 0x19. With its own 3-byte header and the
  // 3 bytes of the empty second field the outer length is 31, or 0x1F.
  EXPECT_EQ(Slice(Bytes(apdu, apdu + len), 0, 8), Hex("80 3B 01 22 1F C0 00 19"));
  EXPECT_EQ(Slice(Bytes(apdu, apdu + len), 8, 5), Hex("80 24 00 01 14"));
}

TEST_F(ScriptedVariantTest, SecretsOfOtherEditionsAreSettingsWithoutDefault) {
  // An empty settings file makes sure that no value configured on the machine running the test can
  // be picked up.
  Settings none("");
  u8 apdu[32];
  u32 len = sizeof apdu;
  const Bytes k8 = Hex("0102030405060708");
  EXPECT_EQ(PlatformPinGenVerifyApdu3DesKSPA(kSlot, 1, k8.data(), 8, apdu, &len), QE_ERR_INVALID_DATA);
  EXPECT_EQ(VerifycKspaPin(kSlot), QE_ERR_INVALID_DATA);
  EXPECT_EQ(PlatformFatTokenInitV1RTZ(kSlot, nullptr, nullptr, nullptr), QE_ERR_INVALID_DATA);
  EXPECT_TRUE(card().sent.empty()) << "nothing reaches the card without the settings";

  // With the key configured the KSPA verification derives its keys from it and the serial.
  const Bytes fixed = Hex("00112233445566778899AABBCCDDEEFF"), serial = Hex("5152535455565758");
  // This second object takes over the environment variable while the empty one is still alive.
  Settings kspa("fat.kspa_key = 00112233445566778899AABBCCDDEEFF\n");
  // The three answers follow the order of the queries: the card version, the identity ending in
  // the serial, then the challenge.
  card().Answer(Hex("BD 02 02 02"));
  card().Answer(Concat(Hex("B6 0C 3C 71 D0 80"), serial));
  const Bytes challenge = Hex("C1C2C3C4C5C6C7C8");
  card().Answer(challenge);
  len = sizeof apdu;
  ASSERT_EQ(PlatformPinGenVerifyApdu3DesKSPA(kSlot, 1, k8.data(), 8, apdu, &len), 0u);
  // The keys are derived in two steps: the PIN with its complement is encrypted under the
  // configured key, then the serial with its complement under that result. The challenge is
  // encrypted under the second key.
  const Bytes k1 = Des3(fixed, Concat(k8, Not(k8))), k2 = Des3(k1, Concat(serial, Not(serial)));
  EXPECT_EQ(Bytes(apdu, apdu + len), Concat(Hex("00 82 00 82 08"), Des3(k2, challenge)));
  EXPECT_EQ(card().sent.back().apdu, Hex("00 84 00 00 08"));
  EXPECT_EQ(card().sent.back().mode, 3u) << "card OS below 0x0203 takes the RSA session";
}

// All ones in both PIN lengths chooses application 3E5F and ordinary lengths choose 3E5D. All ones
// in just one of them is contradictory and refused, as is a record version other than 0.
TEST_F(ScriptedVariantTest, ExtendedInitialisationChoosesTheApplication) {
  struct Case {
    u32 version, soPinLen, userPinLen, rc;
    Bytes sent;  // empty: nothing sent
  };
  const Case cases[] = {
      {1, 0, 0, QE_ERR_INVALID_PARAM, {}},
      {0, kFatAllOnes, 0, QE_ERR_INVALID_PARAM, {}},
      {0, kFatAllOnes, kFatAllOnes, 0, Hex("80 33 00 00 04 88 02 3E 5F")},
      {0, 6, 6, 0, Hex("80 33 00 00 04 88 02 3E 5D")},
  };
  for (const Case &c : cases) {
    card().Install();
    // Queued for the refused cases as well, where it stays unused until the next Install drops it.
    card().Answer({});
    BlkFatInitRecordExTag record{};
    record.version = c.version, record.soPinLen = c.soPinLen, record.userPinLen = c.userPinLen;
    u8 answer[64];
    u32 len = sizeof answer;
    // The entry's signature names the plain request type although it reads the extended record,
    // hence the cast.
    EXPECT_EQ(PlatformFatTokenInitV1Ex(kSlot, reinterpret_cast<const BlkFatInitRequestTag *>(&record), answer, &len),
              c.rc);
    if (c.sent.empty()) {
      EXPECT_TRUE(card().sent.empty());
    } else {
      ASSERT_EQ(card().sent.size(), 1u);
      EXPECT_EQ(Sent(0), c.sent);
      EXPECT_EQ(card().sent[0].mode, 4u);
    }
  }
}

// First-generation signing of the Yarek edition: with parameter 9 the PIN verification rides in the signing
// command, built from this process's own cache record.
TEST_F(ScriptedVariantTest, SigningWithTheVerificationInside) {
  // Without data and with a size, this sets up a context for the slot.
  ASSERT_EQ(DrvSet(kSlot, DRV_PARAM_FAT_CONTEXT, nullptr, kFatContextSize), 0u);
  BlkFatInfoTag *ctx = nullptr;
  u32 n = sizeof ctx;
  // What comes back is a pointer to the context and not a copy, so the version, parameter and key
  // set below are seen by the signing entry.
  ASSERT_EQ(DrvGet(kSlot, DRV_PARAM_FAT_CONTEXT, &ctx, &n), 0u);
  ctx->version = 0x0205;
  const Bytes hash(32, 0x11), k = Hex("00112233445566778899AABBCCDDEEFF"), r = Hex("A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8");
  u8 sig[64];
  u32 len = sizeof sig;
  card().Answer(Bytes(64, 0x77));
  ASSERT_EQ(PlatformFatSign1GYarekWmtr(kSlot, 0x9000, 1, 0x42, hash.data(), 32, sig, &len), 0u);
  // The data are C0 02 with the key file id (4 bytes), C1 20 (2 bytes) and the 32-byte hash: 38
  // bytes, or 0x26.
  EXPECT_EQ(Sent(0), Concat(Hex("80 38 01 42 26 C0 02 90 00 C1 20"), hash));

  ctx->param9 = 1;
  len = sizeof sig;
  EXPECT_EQ(PlatformFatSign1GYarekWmtr(kSlot, 0x9000, 1, 0x42, hash.data(), 32, sig, &len), QE_ERR_INVALID_DATA)
      << "no key material in this process";
  // The cache record is a 4-byte length followed by the key itself. Until it is filled, the call
  // fails with invalid data.
  const u32 keyLen = 16;
  std::memcpy(ctx->pinCache, &keyLen, 4);
  std::memcpy(ctx->pinCache + 4, k.data(), 16);
  card().Install();
  // The challenge must be queued before the signature, because the cryptogram has to exist before
  // the signing command can be built.
  card().Answer(r);
  card().Answer(Bytes(64, 0x77));
  len = sizeof sig;
  ASSERT_EQ(PlatformFatSign1GYarekWmtr(kSlot, 0x9000, 1, 0x42, hash.data(), 32, sig, &len), 0u);
  // The second half of the challenge with its complement gives the session key, and the first half
  // is encrypted under it. The verification field adds B0 0A 01 01 and 8 bytes, so the length
  // grows from 38 to 50, or 0x32.
  const Bytes sk = Des3(k, Concat(Slice(r, 8, 8), Not(Slice(r, 8, 8))));
  EXPECT_EQ(Sent(1), Concat(Concat(Hex("80 38 01 42 32 B0 0A 01 01"), Des3(sk, Slice(r, 0, 8))),
                            Concat(Hex("C0 02 90 00 C1 20"), hash)));
  // TearDown clears the card-OS cache and the token configuration but not this context, so it is
  // removed here.
  DrvSet(kSlot, DRV_PARAM_FAT_CONTEXT, nullptr, 0);
}

// Second-generation signing: the commands each variant sends for a long message.
class SignVariantTest : public ScriptedVariantTest {
 protected:
  // The request points into message_, not into the argument. It stays valid until the next call of
  // Request or the end of the test, so two requests with different data cannot be used side by
  // side.
  BlkSign2GRequestTag Request(const std::string &data) {
    BlkSign2GRequestTag r{};
    r.keyAlg = 1;
    r.hashAlg = HASH_ALG_SHA256;
    r.count = 0xFFFFFFFFu;
    message_ = data;
    r.data = reinterpret_cast<const u8 *>(message_.data());
    r.dataLen = static_cast<u32>(message_.size());
    return r;
  }
  // Answers every command with success, the last with a signature; the card's time-out query is refused.
  void ScriptSigning(size_t commands) {
    // The refusal is the first reply, commands - 1 empty successes follow, and the signature comes
    // last. A value of 3 therefore scripts four replies, and one of the successes goes to a query
    // that is not a signing command.
    card().Status(0x6D00);
    for (size_t i = 1; i < commands; ++i) card().Answer({});
    card().Answer(Bytes(64, 0x55));
  }
  std::vector<Bytes> SignCommands() {
    std::vector<Bytes> out;
    // The log also holds the queries made ahead of the signature, so the commands are picked by
    // class and instruction. The size check comes first and protects the two byte accesses.
    for (const talv::fat_testing::Sent &s : card().sent)
      if (s.apdu.size() > 4 && s.apdu[0] == 0x80 && s.apdu[1] == 0x38) out.push_back(s.apdu);
    return out;
  }
  // Signs data with a variant against a card that answers every command; the signing commands sent.
  std::vector<Bytes> SignWith(PFN_FatSign2GWithTip sign, const std::string &data, size_t commands) {
    // The request has to be built before signing because the variant reads the text through the
    // pointer it holds.
    const BlkSign2GRequestTag r = Request(data);
    ScriptSigning(commands);
    u8 sig[64];
    u32 len = sizeof sig;
    EXPECT_EQ(sign(kSlot, 0x9000, 0, 0x42, &r, sig, &len), 0u);
    return SignCommands();
  }
  // The data bytes of a command (extended length).
  static u32 DataLen(const Bytes &apdu) { return static_cast<u32>(apdu[5] << 8 | apdu[6]); }
  // Owns the text that the request points to.
  std::string message_;
};

TEST_F(SignVariantTest, DisplayTextGoesAheadOfTheFirstPart) {
  // The message is 1000 bytes, then 40 bytes of display text with both markers, a zero byte that
  // ends the text, and 2000 more bytes: 3041 in all.
  std::string data(1000, 'a');
  data += "_field_DispNameCNs=x;_field_dispNames=yz";
  data += std::string(1, '\0') + std::string(2000, 'b');
  const std::string text = data.substr(1000, 40);
  const std::vector<Bytes> cmds = SignWith(PlatformSign2GWithTipForPLQ, data, 3);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0][2], 0x04);
  // The text field is a tag and a two-byte length, here B1 00 28 for 40 bytes.
  EXPECT_EQ(Slice(cmds[0], 7, 3), (Bytes{0xB1, static_cast<u8>(text.size() >> 8), static_cast<u8>(text.size())}));
  EXPECT_EQ(Slice(cmds[0], 10, text.size()), Bytes(text.begin(), text.end()));
  // The text takes room away from the first part, and what remains is rounded down to a multiple
  // of 32: 1917 - 40 = 1877 gives 1856.
  const u32 first = (1917 - static_cast<u32>(text.size())) / 32 * 32;
  // The text field takes 43 bytes, the fields that follow 4 + 2, and the header of the data 3, so
  // the command carries 52 + 1856 = 1908 bytes.
  EXPECT_EQ(DataLen(cmds[0]), 3 + text.size() + 4 + 2 + 3 + first);
  EXPECT_EQ(cmds[1][2], 0x06);
  // The last command carries bare message data, and the display text inside the message is still
  // signed as part of it: 3041 - 1856 = 1185 bytes.
  EXPECT_EQ(DataLen(cmds[1]), data.size() - first);

  // Without both markers a long message is refused before anything is sent.
  card().Install();
  const BlkSign2GRequestTag plain = Request(std::string(3000, 'c') + "_field_dispNames");
  u8 sig[64];
  u32 len = sizeof sig;
  EXPECT_EQ(PlatformSign2GWithTipForPLQ(kSlot, 0x9000, 0, 0x42, &plain, sig, &len), FAT_ERR_SIGN_REFUSED);
  EXPECT_TRUE(SignCommands().empty());
}

TEST_F(SignVariantTest, SeparatedDataIsCutAtSeparators) {
  // Fields of 700 bytes each followed by "~|~".
  std::string data;
  // Six fields of 703 bytes with their separators make 4218 bytes.
  for (int i = 0; i < 6; ++i) data += std::string(700, static_cast<char>('a' + i)) + "~|~";
  card().Answer(Hex("BD 08 02 05 20 20 01 01 00 00"));  // another build: the library cuts
  const std::vector<Bytes> cmds = SignWith(PlatformSign2GWithTipForHvlm, data, 4);
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0][3], 0x00) << "P2 0 in every command";
  // Nine bytes of field headers are taken off first. Two fields end at 1406 and a third would end
  // at 2109, past the limit of 1920, so the cut falls after the second.
  EXPECT_EQ(DataLen(cmds[0]) - 4 - 2 - 3, 2 * 703u) << "first part ends at the last separator within 1920 bytes";
  EXPECT_EQ(DataLen(cmds[1]), 2 * 703u);
  EXPECT_EQ(DataLen(cmds[2]), 2 * 703u);

  u32 cut = 0;
  const std::string none(3000, 'z');
  EXPECT_EQ(CheckSignDataLenForHvlm(reinterpret_cast<const u8 *>(none.data()), 3000, 1920, &cut), FAT_ERR_SIGN_REFUSED);
  // A separator that only starts inside the limit does not end a part there.
  const std::string edge = std::string(1918, 'y') + "~|~";
  // The separator starts at 1918 and ends at 1921, one byte past the limit, and there is no
  // earlier one to fall back on.
  EXPECT_EQ(CheckSignDataLenForHvlm(reinterpret_cast<const u8 *>(edge.data()), 1921, 1920, &cut), FAT_ERR_SIGN_REFUSED);
  EXPECT_EQ(CheckEndSignDataLenForHvlm(nullptr, 0, 1536), 0u);
  // The limit for the last part is inclusive; 1537 bytes are one too many.
  EXPECT_EQ(CheckEndSignDataLenForHvlm(reinterpret_cast<const u8 *>(none.data()), 1537, 1536), FAT_ERR_SIGN_REFUSED);
}

TEST_F(SignVariantTest, SigningOnASecondThreadShowsTheTipOnlyForSm2) {
  struct Case {
    PFN_FatSign2GWithTip sign;
    u32 keyAlg;
    bool tip;   // the confirmation parameters are asked (the card's time-out query goes out first), then the
                // UI configuration (the device information's media-id query, refused here: no text)
    bool kopr;  // the signing answer is discarded: a KOPR poll (80 38 02 81 00) and 80 38 03 fetch the result
  };
  const Case cases[] = {
      {PlatformSign2GNoTip, 1, false, false},
      {PlatformSign2GNoTip, 2, true, false},
      {PlatformSign2GNoTipForKOPR, 1, false, false},
      {PlatformSign2GNoTipForKOPR, 2, true, true},
  };
  for (const Case &c : cases) {
    card().Install();
    BlkSign2GRequestTag r = Request("short message");
    r.keyAlg = c.keyAlg;
    // The two refusals belong to the time-out query and the UI configuration query, which go out
    // before the signing command.
    if (c.tip) card().Status(0x6D00), card().Status(0x6D00);
    // 908C answers the signing command and 6FF3 the first poll. The empty success comes next, so
    // the signature queued below is reached by the last command.
    if (c.kopr) card().Status(0x908C), card().Status(0x6FF3), card().Answer({});
    card().Answer(Bytes(64, 0x55));
    u8 sig[64];
    u32 len = sizeof sig;
    ASSERT_EQ(c.sign(kSlot, 0x9000, 0, 0x42, &r, sig, &len), 0u);
    EXPECT_EQ(Bytes(sig, sig + len), Bytes(64, 0x55));
    // Without a tip the signing command is the whole exchange. With one, two queries come first,
    // making 3, and the KOPR form needs three more commands to get its result, making 6.
    ASSERT_EQ(card().sent.size(), c.tip ? (c.kopr ? 6u : 3u) : 1u);
    EXPECT_EQ(card().sent.back().apdu[1], 0x38);
    if (c.tip) {
      EXPECT_EQ(Slice(card().sent[1].apdu, 0, 7), Hex("80 33 00 00 0E D1 0C")) << "the UI configuration is read";
    }
    if (c.kopr) {
      EXPECT_EQ(Bytes(card().sent[3].apdu.begin(), card().sent[3].apdu.end()), Hex("80 38 02 81 00"));
    }
  }
}

TEST_F(SignVariantTest, SignaturesVerifiedWithThePaddingsOfOtherEditions) {
  // RSA with padding type 9: the key's raw operation, from an OpenSSL key.
  EVP_PKEY *pkey = EVP_RSA_gen(1024);
  ASSERT_NE(pkey, nullptr);
  const BlkAsymKeyTag key = RsaPublicKey(pkey, 128);
  // Both must start as null so that OpenSSL allocates them; they are released at the end of this
  // part.
  BIGNUM *n = nullptr, *d = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d);
  const BlkSign2GRequestTag r = Request("message of the DLWN and 009 editions");
  const Bytes digest = Digest(EVP_sha256(), Bytes(message_.begin(), message_.end()));
  // The DigestInfo is a fixed prefix of 19 bytes that names SHA-256, followed by the 32-byte
  // digest: 51 bytes.
  const Bytes info = Concat(Hex("3031300D060960864801650304020105000420"), digest);
  Bytes block = {0x00, 0x09};
  // Filling up to 128 - 51 - 1 = 76 bytes leaves room for the zero byte and the DigestInfo, so the
  // block comes out at exactly 128 bytes.
  block.resize(128 - info.size() - 1, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), info.begin(), info.end());
  BN_CTX *bn = BN_CTX_new();
  BIGNUM *m = BN_bin2bn(block.data(), 128, nullptr), *s = BN_new();
  // The signature is made with the bare private operation, since the block is already padded. It
  // starts with a zero byte, so its value is below the modulus.
  BN_mod_exp(s, m, d, n, bn);
  Bytes sig(128);
  // The padded form keeps leading zeros. A plain conversion could return fewer than 128 bytes.
  BN_bn2binpad(s, sig.data(), 128);
  EXPECT_EQ(PlatformVerify2GRsaAny009(kSlot, &key, &r, sig.data(), 128), 0u);
  // Only the type byte changes and the block is signed again, so the refusal below is due to the
  // padding type and not to a broken signature.
  block[1] = 0x01;
  BN_bin2bn(block.data(), 128, m);
  BN_mod_exp(s, m, d, n, bn);
  BN_bn2binpad(s, sig.data(), 128);
  EXPECT_EQ(PlatformVerify2GRsaAny009(kSlot, &key, &r, sig.data(), 128), QE_ERR_VERIFY) << "type 1 is not type 9";
  for (BIGNUM *b : {n, d, m, s}) BN_free(b);
  BN_CTX_free(bn);
  EVP_PKEY_free(pkey);

  // SM2: two signatures over the halves of the type-9 block whose DigestInfo names 0x28 bytes.
  BlkAsymKeyTag sm2{};
  sm2.type = ASYM_ALG_SM2;
  sm2.length = 32;
  ASSERT_EQ(QeSm2GenKey(sm2.body.sm2.d, sm2.body.sm2.x, sm2.body.sm2.y), 0u);
  BlkSign2GRequestTag r3 = Request("message of the DLWN edition");
  r3.hashAlg = HASH_ALG_SM3;
  const Bytes sm3Info = Concat(Hex("3030300C06082A811CCF550183110500" "0428"), Digest(EVP_sm3(), Bytes(message_.begin(), message_.end())));
  Bytes half = {0x00, 0x09};
  // The information takes 18 + 32 = 50 bytes, so the filling stops at 13 and the zero byte brings
  // the block to 64.
  half.resize(64 - sm3Info.size() - 1, 0xFF);
  half.push_back(0x00);
  half.insert(half.end(), sm3Info.begin(), sm3Info.end());
  Bytes dsig(128);
  // The 64-byte block is signed as two 32-byte halves in place of a digest. The two signatures
  // stand one after the other, each as r then s, which gives 128 bytes.
  for (int h = 0; h < 2; ++h)
    ASSERT_EQ(QeSm2Sign(sm2.body.sm2.d, half.data() + 32 * h, dsig.data() + 64 * h, dsig.data() + 64 * h + 32), 0u);
  EXPECT_EQ(PlatformVerify2GDLWN(kSlot, &sm2, &r3, dsig.data(), 128), 0u);
  // Byte 100 lies in the second signature, so this fails unless the second half is verified as
  // well as the first.
  dsig[100] ^= 1;
  EXPECT_EQ(PlatformVerify2GDLWN(kSlot, &sm2, &r3, dsig.data(), 128), QE_ERR_VERIFY);
  r3.hashAlg = HASH_ALG_SHA1;
  EXPECT_EQ(PlatformVerify2GDLWN(kSlot, &sm2, &r3, dsig.data(), 128), FAT_ERR_NOT_SUPPORTED);
}

class EmulatedVariantTest : public FatCardTest {};

TEST_F(EmulatedVariantTest, SecurityFileWithItsFiveRecords) {
  PlugBlank();
  ASSERT_EQ(CosCreateSecFile(kSlot), 0u);
  const fc::Bytes &file = CardFile(0xEF01);
  // Five records of 4 bytes fill the first 20 bytes of the file.
  EXPECT_EQ(fc::Bytes(file.begin(), file.begin() + 20), Hex("41410000 41420000 41430000 42414200 42424300"));
}

// The customer lookups read the token's product id or media id; no customer table is known here, so the
// code is 0. Without a connected token the failure comes back and the code stays 0. With one, each lookup
// asks the card (the identity and media id this process's card-OS cache held dropped first).
TEST_F(EmulatedVariantTest, CustomerLookupsReadTheTokenAndKnowNoCustomer) {
  struct Case {
    const char *name;
    u32 (*lookup)(u32, u32 *);
    std::vector<fc::Bytes> queries;  // the card command, by its header and length
  } cases[] = {
      {"bank id from the product id", GetBankId,
       {{0x80, 0x33, 0x00, 0x00, 0x1E, 0xB6}, {0x80, 0x33, 0x00, 0x00, 0x16, 0xB6}}},
      {"features from the media id", GetKspaPrePlantFeatures, {{0x80, 0x33, 0x00, 0x00, 0x0E, 0xD1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lookup(kSlot, nullptr), QE_ERR_INVALID_PARAM);
    // Preset to a non-zero pattern so that a lookup which fails without writing the code is
    // noticed.
    u32 code = 0xAAAAAAAA;
    EXPECT_NE(c.lookup(kSlot, &code), 0u) << "no token";
    EXPECT_EQ(code, 0u);
  }
  PlugReady();
  ASSERT_NE(Connected(), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A lookup may use one of several forms of the query, so the counts are added up and the sum
    // is compared before and after.
    auto asked = [&] {
      size_t n = 0;
      for (const fc::Bytes &query : c.queries) n += emulator_->Count(query);
      return n;
    };
    BlkCosCacheTag *cache = nullptr;
    ASSERT_EQ(qe::fat::CosCache(kSlot, &cache), 0u);
    // Connecting may have filled these entries. With the flags cleared the lookup has to go to the
    // card, which is what the count below relies on.
    cache->flags &= ~(kCosCacheIdentity | kCosCacheMediaId);
    const size_t before = asked();
    u32 code = 0xAAAAAAAA;
    EXPECT_EQ(c.lookup(kSlot, &code), 0u);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(asked(), before + 1) << "the query reached the card once";
  }
}

TEST_F(EmulatedVariantTest, SerialTransformAndTheLibraryWrittenTableHeader) {
  PlugReady();
  BlkFatInfoTag *ctx = Connected();
  ASSERT_NE(ctx, nullptr);
  const Bytes pin = {'1', '2', '3', '4', '5', '6'};
  u8 out[32];
  u32 len = sizeof out;
  ASSERT_EQ(PlatformPinExtConvertSM3Sn(kSlot, pin.data(), 6, out, &len), 0u);
  // The PIN is followed by the token's media id and the two are hashed together, so the same PIN
  // gives different results on tokens with different ids.
  EXPECT_EQ(Bytes(out, out + len), Digest(EVP_sm3(), Concat(pin, Bytes(ctx->mediaId, ctx->mediaId + ctx->mediaIdLen))));

  // The RTZ initialisation rewrites the header with the edition's values and the two token files.
  Settings rtz("fat.rtz_product_text = RTZ PRODUCT\nfat.rtz_label = RTZ Label\n"
               "fat.rtz_token_record = 0102030405060708090A0B0C0D0E0F1011121314\n");
  u8 answer[64];
  u32 answerLen = sizeof answer;
  const u32 rc = PlatformFatTokenInitV1RTZ(kSlot, nullptr, answer, &answerLen);
  ASSERT_EQ(rc, 0u) << std::hex << rc;
  const fc::Bytes &t = CardFile(0x3C71);
  EXPECT_EQ(t[0x39], 8);
  EXPECT_EQ(t[0x3A], 64);
  // Two-byte numbers in the header are stored low byte first.
  EXPECT_EQ(t[0x3B] | t[0x3C] << 8, 832);
  EXPECT_EQ(fc::Bytes(t.begin() + 0x3D, t.begin() + 0x47), Hex("00580000 000C0000 4000"));
  EXPECT_EQ(t[0x97] | t[0x98] << 8, 0x55AA);
  // The certificate store record starts at 0x99, the place where FatCertTest reads it. Its bytes 2
  // and 3 are the unit size, so 00 02 means 512 bytes.
  EXPECT_EQ(fc::Bytes(t.begin() + 0x99, t.begin() + 0x9D), Hex("08 20 00 02"));
  EXPECT_EQ(std::string(t.begin() + 41, t.begin() + 52), "RTZ PRODUCT");
  u8 info[56];
  // The file is reached through the context that was connected before the initialisation, so that
  // context must already describe the rewritten table.
  ASSERT_EQ(fatFileSelect(ctx, 0xF001, nullptr, 1, nullptr), 0u);
  ASSERT_EQ(fatFileRead(ctx, 0, 56, info), 0u);
  EXPECT_EQ(std::string(info + 4, info + 13), "RTZ Label");
  // The configured token record has 20 bytes and fills the file from byte 36 to its end at 56; the
  // label stands ahead of it from byte 4.
  EXPECT_EQ(fc::Bytes(info + 36, info + 40), Hex("01020304"));
  ExpectTableSound(ctx->layout);
}

}  // namespace
}  // namespace talv::fat_testing
