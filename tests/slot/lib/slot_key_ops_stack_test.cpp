// Error paths and bookkeeping of hashing, sign-data preparation, session keys, parameters, fingerprints and
// the raw channel, over the real slot stack with a family double that records what it was asked (the Fat
// family and its emulator do not offer token hashing, fingerprints or the GM-only parameters).
#include <cstring>
#include <string>

#include "common/crypto/qe_hash.h"
#include "sim/fatcard/crypto.h"
#include "token/shared/slot_key_records.h"
#include "slot/platform/sign_data.h"
#include "tests/slot/lib/key_family_double.h"
#include "tests/slot/lib/sign_text_record.h"
#include "tests/slot/lib/slot_stack_fixture.h"
#include "token/fat/fat_token_cfg.h"
#include "token/funclist/container_info.h"

namespace talv::slot_testing {
namespace {

namespace fc = sim::fatcard;

// Fixture for slot 1 over the real slot library, with the family's function table filled by the
// double. Tests drive the public Slot functions, then read the double's records to see which calls
// got through to the family and with what values.
class SlotKeyOpsTest : public SlotStackTest {
 protected:
  void SetUp() override {
    SlotStackTest::SetUp();
    // The double is one shared object reached through Get(), so records of an earlier test must be
    // cleared before this one counts anything.
    KeyFamilyDouble::Get().Reset();
    // The replacement goes into the common hooks and is installed before SlotLibInit, so that the
    // library finds the double when the scripted token is listed.
    common_.PlatformFatTokenGetFunList = KeyFamilyDouble::Fill;
    Install();
    PlugScriptedToken();
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  }
  // This check covers all tests of the fixture: the double counts entries that ran without the
  // slot's transaction, and one such call fails the test even when its own expectations held.
  void TearDown() override {
    EXPECT_EQ(Family().outsideTransaction, 0u) << "a family entry ran outside the slot's transaction";
    SlotStackTest::TearDown();
  }
  static KeyFamilyDouble &Family() { return KeyFamilyDouble::Get(); }
  // Feeds the data in one call and returns the open handle. With final left at 1 the hash is
  // closed to more data; 0 keeps it open for a later part. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
  static u32 Hash(u32 hashId, const std::string &data, u32 final = 1) {
    u32 hash = 0;
    EXPECT_EQ(SlotHashInit(1, hashId, &hash), 0u);
    EXPECT_EQ(SlotHashData(hash, reinterpret_cast<const u8 *>(data.data()), static_cast<u32>(data.size()), final), 0u);
    return hash;
  }
};

// The family gets multiples of the 64-byte block until the final part. Of the first 100 bytes 64
// go out and 36 stay; with the next 100 there are 136, so 128 go out and 8 stay.
TEST_F(SlotKeyOpsTest, TokenHashingSendsWholeBlocksAndKeepsTheRestForTheFinalPart) {
  u32 hash = 0;
  ASSERT_EQ(SlotHashInit(1, 3, &hash), 0u);
  // The top byte of a hash handle is the slot number, which is how a handle altered to name slot 2
  // is told apart further down.
  EXPECT_EQ(hash >> 24, 1u);
  const std::vector<u8> data(100, 0x61);
  ASSERT_EQ(SlotHashData(hash, data.data(), 100, 0), 0u);
  ASSERT_EQ(SlotHashData(hash, data.data(), 100, 0), 0u);
  EXPECT_EQ(Family().hashUpdates, (std::vector<u32>{64, 128}));
  // A final part may be empty: null data with length 0 flushes the 8 bytes still held back.
  ASSERT_EQ(SlotHashData(hash, nullptr, 0, 1), 0u);
  EXPECT_EQ(Family().hashFinals, (std::vector<u32>{8}));
  // Once the final part is in, even a single further byte is refused, while the value can still be
  // read.
  EXPECT_EQ(SlotHashData(hash, data.data(), 1, 0), 0xE060300Bu);
  u32 len = 0;
  EXPECT_EQ(SlotHashGetValue(hash, nullptr, &len), 0u);
  EXPECT_EQ(len, 32u);
  u8 value[32];
  EXPECT_EQ(SlotHashGetValue(hash, value, &len), 0u);
  EXPECT_EQ(value[0], 0xA5);

  // Handles of another slot, released ones and unknown ids.
  EXPECT_EQ(SlotHashData((hash & 0xFFFFFF) | 2u << 24, data.data(), 1, 0), 0xE0603000u);
  EXPECT_EQ(SlotHashRelease(hash), 0u);
  // A released handle gives a different code from a handle that names another slot: 0xE0603005
  // here, 0xE0603000 above.
  EXPECT_EQ(SlotHashRelease(hash), 0xE0603005u);
  EXPECT_EQ(SlotHashGetValue(hash, nullptr, &len), 0xE0603005u);
}

// Splits 1000 bytes into 300 and 700 and reads the value between them. That read must not disturb
// the running hash, which is proved by the final digest still equalling SM3 of the whole message.
TEST_F(SlotKeyOpsTest, HostHashingMatchesOpenSslAndExportsTheChainingValueMidway) {
  const std::string message(1000, 'm');
  u32 hash = Hash(0x80000006, message.substr(0, 300), 0);
  u8 mid[32];
  // One byte too few: the call fails but sets the length to 32, so the same variable serves the
  // next call.
  u32 len = 31;
  EXPECT_EQ(SlotHashGetValue(hash, mid, &len), 0xE060300Cu);
  EXPECT_EQ(len, 32u);
  ASSERT_EQ(SlotHashGetValue(hash, mid, &len), 0u);
  ASSERT_EQ(SlotHashData(hash, reinterpret_cast<const u8 *>(message.data()) + 300, 700, 1), 0u);
  u8 digest[32];
  ASSERT_EQ(SlotHashGetValue(hash, digest, &len), 0u);
  EXPECT_EQ(fc::Bytes(digest, digest + 32), fc::crypto::sm3(fc::Bytes(message.begin(), message.end())));
  EXPECT_NE(0, std::memcmp(mid, digest, 32));
  // The bytes kept for the parse hook are handed out as extended parameter 2.
  u32 kept = 0;
  ASSERT_EQ(SlotGetParamEx(1, 2, nullptr, &kept, hash), 0u);
  EXPECT_EQ(kept, 1000u);
  // Flipping the lowest bit gives a handle that was not issued, and the parameter query rejects it
  // as the hash functions do.
  EXPECT_EQ(SlotGetParamEx(1, 2, nullptr, &kept, hash ^ 1), 0xE0603005u);
  EXPECT_EQ(SlotHashRelease(hash), 0u);
}

// The value is passed as a 4-byte length followed by the bytes. 509 is refused and leaves the
// handle usable, so 508 is then accepted on the same handle; afterwards data can no longer be
// hashed into it.
TEST_F(SlotKeyOpsTest, ValueComputedElsewhereHoldsAtMost508Bytes) {
  u32 hash = 0;
  ASSERT_EQ(SlotHashInit(1, 0x800000FF, &hash), 0u);
  std::vector<u8> value(4 + 512, 0x42);
  u32 length = 509;
  std::memcpy(value.data(), &length, 4);
  EXPECT_EQ(SlotHashSetValue(hash, value.data()), 0xE0603004u);
  length = 508;
  std::memcpy(value.data(), &length, 4);
  EXPECT_EQ(SlotHashSetValue(hash, value.data()), 0u);
  u32 len = 0;
  EXPECT_EQ(SlotHashGetValue(hash, nullptr, &len), 0u);
  EXPECT_EQ(len, 508u);
  EXPECT_EQ(SlotHashData(hash, value.data(), 1, 0), 0xE060300Bu);
}

// Sign-data preparation as the families receive it, seen by slot hook 10.
BlkSlotSignDataTag g_seen;
// Copies the record but not the message it points to, so tests may compare g_seen.message with
// null but must not read through it later. Returning 0 lets the signing go on.
u32 SeeSignData(u32, const BlkAsymKeyTag *, BlkSlotSignDataTag *sign) {
  g_seen = *sign;
  return 0;
}
// Number of leading message bytes that TextHook lets the host hash. It keeps its value between
// tests, so a test sets it before hashing or signing.
u32 g_hostHashable = 0;
u32 TextHook(u32, u32 hashAlg, const u8 *data, u32 len, BlkSignDataParseTag *r) {
  *r = SignTextRecord(hashAlg, data, len, g_hostHashable);
  return 0;
}

// Adds one container with a signing key to the double and catches the prepared sign data on its
// way to the family. No real signature is made; the tests judge g_seen.
class SlotSignDataTest : public SlotKeyOpsTest {
 protected:
  void SetUp() override {
    SlotKeyOpsTest::SetUp();
    FakeFamily::Get().SetContainers({{1, 0x3, 0x3, {}, {}}}, 8);
    // Za is computed over the signer's public key, so the double has to answer with the
    // coordinates of a real SM2 pair.
    const fc::crypto::Sm2KeyPair pair = fc::crypto::sm2Generate();
    std::memcpy(Family().pubKey.body.sm2.x, pair.x.data(), 32);
    std::memcpy(Family().pubKey.body.sm2.y, pair.y.data(), 32);
    slot_.ParseSignData = TextHook;
    // The hook field has one generic function type, hence the casts. A function may only be called
    // through its own type, so the signature of SeeSignData must be exactly what the caller of
    // hook 10 converts back to.
    slot_.SignBefore = reinterpret_cast<PFN_SlotHook>(reinterpret_cast<void (*)()>(SeeSignData));
    Install();
    // The function table of the slot's record is patched between Begin and End, under the same
    // transaction that family calls run in. End must follow, so no ASSERT may leave the function
    // between them.
    BlkSlotRecordTag *record = nullptr;
    ASSERT_EQ(SlotTransactionBegin(1, &record), 0u);
    record->funList.CntReadKeyUsage = [](u32, u32, u32, u32, u32 *usage) -> u32 {
      *usage = 3;
      return 0;
    };
    // Both signing entries report 64 bytes, the size of an SM2 signature, and write none. The
    // first and second generation are both replaced because the prepared data decides which one is
    // called.
    record->funList.CntSign1G = [](u32, u32, u32, u32, u32, const u8 *, u32, u32, u8 *, u32 *sigLen) -> u32 {
      *sigLen = 64;
      return 0;
    };
    record->funList.CntSign2G = [](u32, u32, u32, u32, u32 *, void *, void *sigLen) -> u32 {
      *static_cast<u32 *>(sigLen) = 64;
      return 0;
    };
    SlotTransactionEnd(record);
    g_seen = {};
  }
  // The handle holds slot 1 in its low byte and container 1 in its upper 16 bits; key spec 2 is
  // signed with. The signature itself is dropped.
  static u32 Sign(u32 hash) {
    u8 sig[64];
    u32 len = sizeof sig;
    return SlotCntSignHash(1 | 1u << 16, 2, hash, sig, &len);
  }
};

TEST_F(SlotSignDataTest, HostHashesZaAndWholeBlocksOfTheHostHashablePart) {
  // Za and 150 bytes make 182, enough for two 64-byte blocks but not for a third, which would need
  // 192.
  g_hostHashable = 150;
  const u32 hash = Hash(0x80000006, std::string(200, 'x'));
  ASSERT_EQ(Sign(hash), 0u);
  // Za (32) and 96 message bytes make two SM3 blocks; 104 bytes are left for the token.
  EXPECT_EQ(g_seen.hashedCount, 128u);
  EXPECT_EQ(g_seen.messageLen, 104u);
  // What remains of the host's allowance after its 96 message bytes: 150 - 96 = 54.
  EXPECT_EQ(g_seen.hostHashableLen, 54u);
  EXPECT_EQ(g_seen.digestLen, 32u);
  EXPECT_EQ(g_seen.hashId, 0x80000006u);
  // A prepared context signs again with the same sign data.
  g_seen = {};
  // g_seen was cleared just before, so the 128 below shows that the hook ran again and not that an
  // old record survived.
  ASSERT_EQ(Sign(hash), 0u);
  EXPECT_EQ(g_seen.hashedCount, 128u);
}

TEST_F(SlotSignDataTest, OneCompleteDerElementIsSignedAsADigest) {
  // Tag 0x30 and length 0x0A, followed by ten bytes, so the stated length ends exactly at the end
  // of the message.
  g_hostHashable = 0;
  std::string der = "\x30\x0A";
  der += std::string(10, 'd');
  const u32 hash = Hash(0x80000006, der);
  ASSERT_EQ(Sign(hash), 0u);
  EXPECT_EQ(g_seen.message, nullptr);
  EXPECT_EQ(g_seen.type, 1u);
  EXPECT_EQ(g_seen.hashedCount, 0xFFFFFFFFu);
  // Two DER elements in a row are not one element: the token shows them.
  der += "\x30\x00";
  const u32 two = Hash(0x80000006, der);
  ASSERT_EQ(Sign(two), 0u);
  EXPECT_NE(g_seen.message, nullptr);
  EXPECT_EQ(g_seen.type, 2u);
}

TEST_F(SlotSignDataTest, ParsingBeforeTheLastPartFollowsTheKeptBytes) {
  g_hostHashable = 0;
  // Passing 0 keeps the hash open, so the data type is asked for while more bytes may still come.
  u32 hash = Hash(0x80000006, std::string(40, 'a'), 0);
  u32 type = 0;
  EXPECT_NE(SlotHashGetDataType(hash, &type), 0u) << "no merged token configuration yet";
  BlkTokenCfgTag cfg{};
  ASSERT_EQ(DrvSet(1, DRV_PARAM_TOKEN_CFG, &cfg, sizeof cfg), 0u);
  ASSERT_EQ(SlotHashGetDataType(hash, &type), 0u);
  EXPECT_EQ(type, 2u);
  cfg.confirmMode = 1;  // the card cannot confirm: digests only
  ASSERT_EQ(DrvSet(1, DRV_PARAM_TOKEN_CFG, &cfg, sizeof cfg), 0u);
  // The same 40 bytes now give another type, so the answer follows the current configuration and
  // not the one of the first query.
  ASSERT_EQ(SlotHashGetDataType(hash, &type), 0u);
  EXPECT_EQ(type, 1u);
  // More bytes after an early parse must not leave the message pointing at released memory (ASan checks).
  const std::string rest(5000, 'b');
  ASSERT_EQ(SlotHashData(hash, reinterpret_cast<const u8 *>(rest.data()), 5000, 1), 0u);
  ASSERT_EQ(Sign(hash), 0u);
  // The 40 early bytes and the 5000 later ones, all left to the token because the host may hash
  // none.
  EXPECT_EQ(g_seen.messageLen, 5040u);
}

// Walks the argument checks of the session key calls. Most cases expect a refusal, and the empty
// import record shows that the bad import did not reach the family.
TEST_F(SlotKeyOpsTest, SessionKeyArgumentsAreCheckedBeforeTheToken) {
  for (u32 alg : {3u, 5u, 6u, 7u, 9u, 2048u}) {
    u64 key = 0;
    EXPECT_EQ(SlotSKeyCreate(1, alg, 0, nullptr, nullptr, nullptr, &key), 0xE0603004u) << alg;
  }
  u64 key = 0;
  ASSERT_EQ(SlotSKeyCreate(1 | 2u << 16, 1024, 0, nullptr, nullptr, nullptr, &key), 0u);
  // A session key handle carries the token's key id in its upper half, 9 from the double, and the
  // owning slot and container in its lower half.
  EXPECT_EQ(key, (u64{9} << 32) | (1 | 2u << 16));

  BlkAsymKeyTag sm2{};
  sm2.type = 2;
  sm2.length = 32;
  u8 out[200];
  // One less than needed: an SM4 key encrypted with SM2 takes 64 bytes for the point, 32 for the
  // hash and 16 for the key, 112 in all.
  u32 outLen = 111;
  EXPECT_EQ(SlotSKeyCreate(1, 1024, 0, &sm2, out, &outLen, &key), 0xE060300Cu);
  EXPECT_EQ(outLen, 112u);
  EXPECT_EQ(SlotSKeyExport(key, 1024, nullptr, out, &outLen), 0xE0603004u);
  BlkAsymKeyTag rsa{};
  rsa.type = 1;
  rsa.length = 200;
  EXPECT_EQ(SlotSKeyExport(key, 1024, &rsa, out, &outLen), 0xE0603004u);

  BlkSKeyImportInfoTag info{0, 256, 1, 1, 8, 0, {}};
  const std::vector<u8> data(15, 1);
  EXPECT_EQ(SlotSKeyImport(1, &info, data.data(), 15, &key), 0xE0603004u);
  EXPECT_TRUE(Family().imports.empty());

  // Starts at 5 to show that an empty update succeeds and sets the output length to 0 itself.
  outLen = 5;
  EXPECT_EQ(SlotSKeyOperationUpdate(key, data.data(), 0, out, &outLen), 0u);
  EXPECT_EQ(outLen, 0u);
  EXPECT_EQ(SlotSKeyOperationInit(key, nullptr), 0xE0603004u);
  BlkSKeyOpParamTag param{1024, 1, 2, 0, 0, {}};
  EXPECT_EQ(SlotSKeyOperationInit(key, &param), 0xE0603004u) << "mode 2";
  EXPECT_EQ(SlotSKeyCreateHandle(1, 1024, 0, 3, &key), 0xE0600013u) << "GM tokens only";
  u64 agreement = 0;
  EXPECT_EQ(SlotSm2KeyAgreeGenKey(agreement, nullptr, 0, nullptr, nullptr, &key), 0xE0603004u);
}

TEST_F(SlotKeyOpsTest, FatImportOfAWrappedKeyDecryptsOnTheTokenAndImportsItPlain) {
  std::vector<u8> wrapped(112, 0);
  // The last 16 of the 112 bytes are the ones the double returns as decrypted, so a recognisable
  // pattern there can be followed into the import.
  for (u32 i = 0; i < 16; ++i) wrapped[96 + i] = static_cast<u8>(0xC0 + i);
  BlkSKeyImportInfoTag info{0, 256, 2, 1, 1024, 0, {}};
  u64 key = 0;
  ASSERT_EQ(SlotSKeyImport(1 | 3u << 16, &info, wrapped.data(), 112, &key), 0u);
  EXPECT_EQ(Family().decryptCalls, 1u);
  ASSERT_EQ(Family().imports.size(), 1u);
  // The caller asked for method 2, a wrapped key; the family sees method 1, a plain one, after a
  // single decryption.
  EXPECT_EQ(Family().imports[0].method, 1u);
  EXPECT_EQ(Family().importData[0], std::vector<u8>(wrapped.end() - 16, wrapped.end()));
  EXPECT_EQ(key, (u64{7} << 32) | (1 | 3u << 16));

  // A plain key addresses the slot alone.
  info.method = 1;
  ASSERT_EQ(SlotSKeyImport(1, &info, wrapped.data(), 16, &key), 0u);
  // With no container involved, application and container are filled with ones: 0xFFFF, 0xFF and
  // slot 1 together form the lower half 0xFFFFFF01.
  EXPECT_EQ(Family().lastOwnerApp, 0xFFu);
  EXPECT_EQ(Family().lastOwnerCnt, 0xFFFFu);
  EXPECT_EQ(key, (u64{7} << 32) | 0xFFFFFF01u);
}

TEST_F(SlotKeyOpsTest, FinalPartIntoAShortBufferKeepsTheResult) {
  // Put together by hand as key id 5 in slot 1, since the double needs no key to exist. The id is
  // checked again at the end.
  const u64 key = (u64{5} << 32) | 1;
  Family().finalAnswerLen = 16;
  u8 out[32];
  // One byte short of the 16 the double will answer. The needed length must come back without
  // running the final step, which cannot be repeated on a token.
  u32 outLen = 15;
  EXPECT_EQ(SlotSKeyOperationFinal(key, out, &outLen), 0xE0600005u);
  EXPECT_EQ(outLen, 16u);
  EXPECT_EQ(Family().finals, 0u) << "the token's final step was not spent";
  ASSERT_EQ(SlotSKeyOperationFinal(key, out, &outLen), 0u);
  EXPECT_EQ(outLen, 16u);
  EXPECT_EQ(out[15], 0x5C);
  EXPECT_EQ(Family().lastKeyId, 5u);
  EXPECT_EQ(SlotSKeyOperationFinal(key, out, nullptr), 0xE0603004u);
}

TEST_F(SlotKeyOpsTest, ExtendedParameters) {
  u8 magic[8], again[8];
  u32 len = sizeof magic;
  ASSERT_EQ(SlotGetParamEx(1, 12, magic, &len, 0), 0u);
  EXPECT_EQ(len, 8u);
  ASSERT_EQ(SlotGetParamEx(1, 12, again, &len, 0), 0u);
  EXPECT_EQ(0, std::memcmp(magic, again, 8));
  // Parameter 12 takes no extra argument, so a value other than 0 is refused.
  EXPECT_EQ(SlotGetParamEx(1, 12, magic, &len, 1), 0xE0603004u);
  u8 info[512];
  len = 511;
  EXPECT_EQ(SlotGetParamEx(1, 0, info, &len, 0), 0xE060300Cu);
  // The short buffer is noticed before the family is asked.
  EXPECT_EQ(Family().infoExCalls, 0u);
  len = 512;
  ASSERT_EQ(SlotGetParamEx(1, 0, info, &len, 0), 0u);
  EXPECT_EQ(info[511], 0x11);
  EXPECT_EQ(SlotGetParamEx(1, 5, info, &len, 0), 0xE0603004u);
  EXPECT_EQ(SlotGetParamEx(1, 12, info, nullptr, 0), 0xE0603004u);

  const u8 word[4] = {1, 0, 0, 0};
  // Two kinds of refusal are kept apart: 4 and 5 are known but not offered by this family, while 2
  // and 13 cannot be set at all.
  EXPECT_EQ(SlotSetParamEx(1, 4, word, 4, 0), 0xE0603001u) << "GM only";
  EXPECT_EQ(SlotSetParamEx(1, 5, nullptr, 0, 0), 0xE0603001u);
  EXPECT_EQ(SlotSetParamEx(1, 2, word, 4, 0), 0xE0603004u);
  EXPECT_EQ(SlotSetParamEx(1, 13, word, 4, 0), 0xE0603004u);
  BlkTokenCfgTag cfg{};
  ASSERT_EQ(DrvSet(1, DRV_PARAM_TOKEN_CFG, &cfg, sizeof cfg), 0u);
  EXPECT_EQ(SlotSetParamEx(1, 8, nullptr, 0, 0x05000001), 0xE0603004u) << "finger kind 5";
  const u8 keySpec[4] = {2, 0, 0, 0};
  ASSERT_EQ(SlotSetParamEx(1 | 4u << 16, 10, keySpec, 4, 0), 0u);
  ASSERT_EQ(Family().setParams.size(), 1u);
  EXPECT_EQ(Family().setParams[0].first, 10u);
  // The family gets three little-endian words: application 0 and container 4, both taken from the
  // handle, then the caller's value 2.
  EXPECT_EQ(Family().setParams[0].second, (std::vector<u8>{0, 0, 0, 0, 4, 0, 0, 0, 2, 0, 0, 0}));
}

TEST_F(SlotKeyOpsTest, FingerprintsEnrolOnceAndUnregisterOnlyWhatIsThere) {
  EXPECT_EQ(SlotFpRegister(1, 6, 10, 0, "x"), 0xE0603004u);
  EXPECT_EQ(SlotFpRegister(1, 5, 1, 0, "x"), 0xE0603004u);
  // The alias has 17 characters, one more than fits beside the terminator in the 17 bytes reported
  // below.
  EXPECT_EQ(SlotFpRegister(1, 6, 1, 0, "seventeen chars!!"), 0xE0603004u);
  ASSERT_EQ(SlotFpRegister(1, 6, 1, 0, "left thumb"), 0u);
  EXPECT_EQ(SlotFpRegister(1, 6, 1, 0, "left thumb"), 0xE0603109u);
  EXPECT_EQ(SlotFpUnregister(1, 6, 3), 0u);
  EXPECT_EQ(SlotFpUnregister(1, 6, 255), 0u);
  // Just two calls got through: the first enrolment and the request for 255. The repeated
  // enrolment failed and the removal of finger 3 succeeded, both without the family.
  EXPECT_EQ(Family().fpCalls, (std::vector<std::pair<u32, u32>>{{1, 1}, {2, 255}}));
  u32 count = 0;
  ASSERT_EQ(SlotFpEnum(1, 6, nullptr, &count), 0u);
  EXPECT_EQ(count, 1u);
  u32 len = 0;
  ASSERT_EQ(SlotFpGetAlias(1, 6, 1, nullptr, &len), 0u);
  // The size query answers with the fixed field size, although "left thumb" needs 11 bytes with
  // its terminator.
  EXPECT_EQ(len, 17u);
  char alias[17];
  ASSERT_EQ(SlotFpGetAlias(1, 6, 1, alias, &len), 0u);
  EXPECT_STREQ(alias, "left thumb");
}

TEST_F(SlotKeyOpsTest, RawChannelRunsInsideTheTransaction) {
  const u8 apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  ASSERT_EQ(SlotSendApduPlus(1, apdu, sizeof apdu, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(Family().apdus.size(), 1u) << "sent without a response buffer";
  u8 resp[8];
  // The double answers with 4 bytes. A short buffer gives an error and the needed length, and the
  // retry reuses that length.
  u32 respLen = 3;
  EXPECT_EQ(SlotSendApdu(1, apdu, sizeof apdu, resp, &respLen), 0xE0600005u);
  EXPECT_EQ(respLen, 4u);
  ASSERT_EQ(SlotSendApdu(1, apdu, sizeof apdu, resp, &respLen), 0u);
  EXPECT_EQ(resp[2], 0x90);
  EXPECT_EQ(SlotSendApdu(1, nullptr, 5, resp, &respLen), 0xE0603004u);
  EXPECT_EQ(SlotSendApdu(1, apdu, sizeof apdu, resp, nullptr), 0xE0603004u);

  // A reset without room for its answer is refused before the card is reset.
  EXPECT_EQ(SlotReset(1, nullptr, nullptr), 0xE0603004u);
  EXPECT_EQ(Family().resets, 0u);
  u8 atr[16];
  u32 atrLen = sizeof atr;
  ASSERT_EQ(SlotReset(1, atr, &atrLen), 0u);
  EXPECT_EQ(atrLen, 4u);
  EXPECT_EQ(atr[0], 0x3B);
  EXPECT_EQ(Family().resets, 1u);
}


TEST_F(SlotKeyOpsTest, RemoteInitialisationChecksItsRecordsAndTellsOtherProcesses) {
  // Laid out by hand to be read as the authentication record, so the order and types of its fields
  // must stay in step with BlkRemoteAuthParamTag.
  struct {
    u32 mode, hashAlg;
    const u8 *data;
    u32 dataLen;
    const u8 *data2;
    u32 data2Len;
  } auth{0, 1, reinterpret_cast<const u8 *>("signed"), 6, nullptr, 0};
  // The initialisation record is built as raw bytes and addressed by offset. 0xFFFFFFFF at 72 and
  // 140 marks the label and the user PIN as absent.
  u8 init[392] = {};
  const u32 none = 0xFFFFFFFF;
  std::memcpy(init + 72, &none, 4);   // no label
  std::memcpy(init + 140, &none, 4);  // no user PIN
  const auto *authRecord = reinterpret_cast<const BlkRemoteAuthParamTag *>(&auth);
  const auto *initRecord = reinterpret_cast<const BlkTokenInitTag *>(init);
  u32 events = 0;
  ASSERT_EQ(SlotGetEvent(1, &events), 0u);
  init[0] = 1;
  EXPECT_EQ(SlotInitTokenRemote(1, authRecord, initRecord, nullptr, nullptr), 0xE0603004u) << "type 1";
  // Each bad field is put right before the next is broken, so a refusal has one possible cause.
  init[0] = 0;
  auth.dataLen = 0;
  EXPECT_EQ(SlotInitTokenRemote(1, authRecord, initRecord, nullptr, nullptr), 0xE0603004u) << "no data";
  // Neither refused record started an initialisation on the token.
  EXPECT_EQ(Family().remoteInits, 0u);
  auth.dataLen = 6;
  ASSERT_EQ(SlotInitTokenRemote(1, authRecord, initRecord, nullptr, nullptr), 0u);
  EXPECT_EQ(Family().remoteInits, 1u);
  ASSERT_EQ(SlotGetEvent(1, &events), 0u);
  EXPECT_NE(events & 0x8, 0u);
}

}  // namespace
}  // namespace talv::slot_testing
