// Slot-level hooks that read the slot's token: the PIN policy of each operation.
#include "slot/platform/cust_fun_slot.h"
#include "tests/slot/lib/slot_stack_fixture.h"

namespace talv::slot_testing {
namespace {

class SlotHooksTest : public SlotStackTest {};

TEST_F(SlotHooksTest, PinPolicyOfEachOperation) {
  for (u32 i = 0; i < 7; ++i) PlatConfig().pinPolicy[i] = {10 + i, 20 + i, 30 + i};
  PlatConfig().pinPolicy[1].requirement = 0;  // operation 1 asks for no PIN
  ASSERT_EQ(SlotLibInit(), 0u);
  PlugScriptedToken();
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  struct Case {
    u32 operation, tokenType, requirement, flag, third;
  } cases[] = {
      {0, 1, 13, 23, 1}, {1, 1, 0, 21, 31}, {1, 2, 1, 21, 31}, {2, 1, 12, 22, 32}, {3, 1, 13, 23, 33},
      {4, 1, 14, 24, 34}, {5, 2, 15, 25, 35}, {6, 1, 10, 20, 30}, {7, 1, 1, 0, 0}, {8, 1, 16, 26, 36},
      {9, 1, 99, 99, 0},  // unknown: only the third word is written
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.operation);
    FakeFamily::Get().SetInfoTokenType(c.tokenType);
    u32 requirement = 99, flag = 99, third = 99;
    EXPECT_EQ(gc_blkCustFunSlot.PinPermission(1, c.operation, &requirement, &flag, &third), 0u);
    EXPECT_EQ(requirement, c.requirement);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(third, c.third);
  }
  // Without a token nothing is written, and the answer is still 0.
  u32 requirement = 99;
  EXPECT_EQ(PlatformPinGetPermissionCfg(7, 1, &requirement, nullptr, nullptr), 0u);
  EXPECT_EQ(requirement, 99u);
}

TEST_F(SlotHooksTest, ShippedSlotTableEntries) {
  const BlkCustFunSlotTag &t = gc_blkCustFunSlot;
  EXPECT_EQ(t.size, 0xC8u);
  EXPECT_EQ(t.RemoteGuard, PFN_SlotGuard{PlatformDetectRemoteDeskStd});
  EXPECT_EQ(t.RemoteGuard(1u, 2u, 3u), 0u);  // never a remote session on this platform
  EXPECT_NE(t.ParseSignData, nullptr);
  EXPECT_EQ(t.PinPermission, PlatformPinGetPermissionCfg);
  EXPECT_EQ(t.SignatureLen, PlatformGetSignatureLen);
  for (PFN_SlotHook empty : {t.LibInitAfter, t.LibFinalBefore, t.InitTokenBefore, t.InitTokenAfter, t.CntDeleteBefore,
                             t.CertWriteBefore, t.SignBefore, t.VerifyBefore, t.reserved16, t.CntCreateAfter,
                             t.VerifyPin, t.ChangePin, t.UnblockPin})
    EXPECT_EQ(empty, nullptr);
  EXPECT_EQ(t.UiSwitch, nullptr);
  u32 len = 0;
  EXPECT_EQ(PlatformGetSignatureLen(1, 2, 256, 0, &len), 0u);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(PlatformGetSignatureLen(1, 1, 2048, 0, &len), 0u);
  EXPECT_EQ(len, 256u);
  u32 cacheType = 9;
  EXPECT_EQ(PlatformPinGetCacheTypeCfg(1, 2, &cacheType), 0u);
  EXPECT_EQ(cacheType, 0u);
  EXPECT_EQ(CustImportCert(), 0u);
}

}  // namespace
}  // namespace talv::slot_testing
