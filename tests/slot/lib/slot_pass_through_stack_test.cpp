// Slot operations that check their arguments and pass them on to the family: what the family is handed on
// the main path, and the main refusal. The family is the recording double; the object handles are parsed on
// the emulated GM token.
#include "common/crypto/qe_hash.h"
#include "token/shared/slot_key_records.h"
#include "token/shared/slot_result.h"
#include "tests/slot/lib/recording_family.h"
#include "tests/slot/lib/slot_gm_fixture.h"

// Exported by the slot library for the card families; no header declares it.
QE_API u32 PlatformGetHashInfo(u32 hashId, u32 *block, u32 *state, u32 *digest);

namespace talv::slot_testing {
namespace {

using Call = RecordingFamily::Call;

// Drives slot calls with a container or slot handle and compares what came out at the family's end
// with a literal list of calls. SetUp swaps the recording double into the common table, reinstalls
// the tables, then plugs a token and starts the library, so slot 1 is listed before a test body
// runs. The double is one shared object whose log is emptied by reading it, so each check covers
// the calls since the previous one. The hash sizes need no token, and the object handles use the
// GM emulator instead.
class SlotPassThroughTest : public SlotStackTest {
 protected:
  void SetUp() override {
    SlotStackTest::SetUp();
    common_.PlatformFatTokenGetFunList = RecordingFamily::Fill;
    Install();
    // The double outlives a single test, so whatever an earlier one left in its log is dropped
    // here.
    RecordingFamily::Get().Take();
    PlugScriptedToken();
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  }
  // Reading also clears the log, so an empty result after a refused call shows that the slot layer
  // turned it down before the family was reached.
  static std::vector<Call> Calls() { return RecordingFamily::Get().Take(); }
};

TEST_F(SlotPassThroughTest, FileSelectionAndTheSigningTimeOut) {
  EXPECT_EQ(SlotSelectFile(1, 0x3F00), 0u);
  EXPECT_EQ(SlotSet2GSignTimeOut(1, 45), 0u);
  EXPECT_EQ(Calls(), (std::vector<Call>{{"SelectFile", {0x3F00}}, {"Set2GSignTimeOut", {45}}}));
  EXPECT_EQ(SlotSelectFile(2, 0x3F00), 0xE0603000u) << "no token in slot 2";
  EXPECT_EQ(SlotSet2GSignTimeOut(2, 45), 0xE0603000u);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SlotPassThroughTest, FingerprintAliasesComeBackWithTheCallersCapacity) {
  BlkFpEnumInfoTag info{};
  u32 capacity = sizeof info.bytes;
  // The caller's capacity travels inside the record, in the four bytes at offset 4, and is written
  // again before the call that must find it too small.
  std::memcpy(info.bytes + 4, &capacity, 4);
  ASSERT_EQ(SlotFpEnumAlias(1, 6, &info), 0u);
  EXPECT_EQ(info.bytes[8], 6u);
  EXPECT_EQ(Calls(), (std::vector<Call>{{"FpEnumAlias", {0, 6}}}));
  capacity = 10;
  std::memcpy(info.bytes + 4, &capacity, 4);
  EXPECT_EQ(SlotFpEnumAlias(1, 6, &info), 0xE060300Cu);
  EXPECT_EQ(SlotFpEnumAlias(1, 5, &info), 0xE0603004u) << "not a fingerprint type";
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SlotPassThroughTest, SessionKeysAreFoundInTheOwnersContainer) {
  BlkSKeyImportInfoTag info{};
  info.method = 2;
  info.algorithm = 1024;
  const u32 cnt = 1 | 0 << 8 | 3 << 16;
  u64 key = 0;
  ASSERT_EQ(SlotSKeyFind(cnt, &info, &key), 0u);
  // The key handle carries 0x77 in its upper half and the container handle in its lower half: 1 |
  // 0 << 8 | 3 << 16 is 0x00030001, which makes 0x7700030001.
  EXPECT_EQ(key, u64{0x77} << 32 | cnt);
  EXPECT_EQ(Calls(), (std::vector<Call>{{"SKeyFind", {0, 3}}}));
  EXPECT_EQ(SlotSKeyFind(cnt, &info, nullptr), 0xE0603004u);
  info.algorithm = 3;
  EXPECT_EQ(SlotSKeyFind(cnt, &info, &key), 0xE0603004u) << "no such algorithm";
  EXPECT_TRUE(Calls().empty());
}

TEST_F(SlotPassThroughTest, RemoteAuthorisationAndDeviceSignatureRequests) {
  u8 out[16] = {};
  u32 len = sizeof out;
  ASSERT_EQ(SlotGetRemoteAuthParam(1, 2, out, &len), 0u);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(out[0], 0x5Au);
  EXPECT_EQ(SlotGetRemoteAuthParam(1 | 1 << 8, 2, out, &len), 0xE0603004u) << "a device PIN has no application";
  EXPECT_EQ(SlotGetRemoteAuthParam(1, 2, nullptr, &len), 0xE0603004u);

  u32 request[8] = {};
  ASSERT_EQ(SlotCntGetDevSignature(1 | 2 << 16, 1, request), 0u);
  request[3] = 5;  // the mode word
  EXPECT_EQ(SlotCntGetDevSignature(1 | 2 << 16, 1, request), 0xE0603004u);
  // The handle 0x00020001 reaches the family as application 0 and container 2, while the device
  // PIN goes with 0xFF in place of an application. Two entries for five calls: the three refusals
  // left no trace.
  EXPECT_EQ(Calls(), (std::vector<Call>{{"GetRemoteAuthParam", {0xFF, 2, 0}}, {"CntGetDevSignature", {0, 2, 1}}}));
  EXPECT_EQ(SlotObjectParseHandle(1, 0x90000005, nullptr, nullptr, nullptr), 0xE0603001u) << "GM objects only";
}

// Not a pass-through, but the same double serves: an SM2-wrapped key import that the token refuses the first
// time is tried again after the user is verified anew, by the finger when nothing is cached.
TEST_F(SlotPassThroughTest, AKeyImportRetriedWithoutACachedPinAsksForTheFinger) {
  const u8 cipher[128] = {};
  BlkCntEnvelopeTag env{0, kEnvelopeSm2Wrap, nullptr, 0, cipher, sizeof cipher};
  const u32 cnt = 1 | 0 << 8 | 2 << 16;
  struct Case {
    const char *what;
    u32 confirmKind, third, rc;
    bool finger;
  } cases[] = {
      {"the token reads fingerprints", 5, 1, 0, true},
      {"the policy does not allow it", 5, 3, 0xE060300D, false},
      {"no fingerprints on the token", 2, 1, 0xE060300D, false},
  };
  for (const Case &c : cases) {
    RecordingFamily::Get().SetConfirmKind(c.confirmKind);
    // The configuration record is static, but the base SetUp copies the shipped one over it, so
    // this change does not reach the next test.
    PlatConfig().pinPolicy[6].third = c.third;
    // One refusal is queued per round, so a second import in the same round succeeds.
    RecordingFamily::Get().QueueEnvImportAnswer(0xE0616A80);
    EXPECT_EQ(SlotCntEnvImportAsymKey2(cnt, 1, 0, &env, nullptr), c.rc) << c.what;
    std::vector<Call> expected = {{"CntEnvImportAsymKey", {0, 2, 1}}};
    // The comma keeps both calls under the condition: the finger check, then the second import.
    // The other rows stop after one import and report 0xE060300D, not the token's own 0xE0616A80.
    if (c.finger) expected.push_back({"FpVerify", {0, 6, 1}}), expected.push_back({"CntEnvImportAsymKey", {0, 2, 1}});
    EXPECT_EQ(Calls(), expected) << c.what;
  }
}

TEST(SlotHashInfoTest, BlockStateAndDigestSizesByHash) {
  struct Case {
    u32 hash, block, state, digest;
  } cases[] = {{HASH_ALG_MD5, 64, 16, 16}, {HASH_ALG_SHA1, 64, 20, 20}, {HASH_ALG_SM3, 64, 32, 32},
               {HASH_ALG_MD5_SHA1, 64, 36, 36}};
  for (const Case &c : cases) {
    u32 block = 0, state = 0, digest = 0;
    ASSERT_EQ(PlatformGetHashInfo(c.hash, &block, &state, &digest), 0u) << std::hex << c.hash;
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(digest, c.digest);
  }
  EXPECT_EQ(PlatformGetHashInfo(HASH_ALG_MD5_SHA1 + 1, nullptr, nullptr, nullptr), 0xFFFFFFFEu);
}

class SlotGmObjectHandleTest : public SlotFamilyStackTest {};

TEST_P(SlotGmObjectHandleTest, HandlesSplitIntoClassIdAndApplication) {
  PlugToken();
  ASSERT_EQ(SlotLibInit(), 0u);
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  u32 cls = 0, id = 0, app = 0;
  ASSERT_EQ(SlotObjectParseHandle(1, 0x90000005, &cls, &id, &app), 0u);
  EXPECT_EQ(cls, 0x80000001u);
  EXPECT_EQ(id, 5u);
  // The handle is 0x40210000; the 2 placed at bit 20 is the application, and it comes back joined
  // to the slot as 0x0201.
  EXPECT_EQ(SlotObjectParseHandle(1, 0x40010000 | 2 << 20, &cls, &id, &app), 0u);
  EXPECT_EQ(cls, 0x8004u) << "a key object";
  EXPECT_EQ(app, 1u | 2 << 8);
  EXPECT_EQ(SlotObjectParseHandle(1, 0xA0000005, &cls, &id, &app), 0xE0603004u);
}

INSTANTIATE_TEST_SUITE_P(Gm, SlotGmObjectHandleTest, ::testing::Values(Family::Gm), FamilyName);

}  // namespace
}  // namespace talv::slot_testing
