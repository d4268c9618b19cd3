// Slot-level hooks that read the slot's token: the PIN policy of each operation.
#include "sim/fatcard/token_factory.h"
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
  EXPECT_EQ(t.UiVerifyPin, PlatformUiVerifyPinWithFpOnPC);
  EXPECT_EQ(t.UiChangePin, PlatformUiChangePinCommon);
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

namespace talv::slot_testing {
namespace {

namespace fc = sim::fatcard;

std::vector<u8> Certificate(const std::string &commonName) {
  const fc::Bytes der = fc::selfSignedCertificate(fc::crypto::sm2Generate(), commonName);
  return std::vector<u8>(der.begin(), der.end());
}

class ContainerHooksTest : public SlotStackTest {
 protected:
  void SetUp() override {
    SlotStackTest::SetUp();
    ASSERT_EQ(SlotLibInit(), 0u);
    PlugScriptedToken();
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  }
  static std::vector<u32> Indices() {
    std::vector<u32> out;
    for (const auto &c : FakeFamily::Get().Containers()) out.push_back(c.index);
    return out;
  }
  static constexpr u32 kApp = 1;  // slot 1, application 0
};

TEST_F(ContainerHooksTest, FullTokenLosesItsContainersWithoutCertificates) {
  const std::vector<u8> cert = Certificate("A");
  struct Case {
    u32 limit;
    std::vector<u32> left;
  } cases[] = {{4, {1, 3}}, {5, {0, 1, 2, 3}}, {0xFFFFFFFF, {0, 1, 2, 3}}, {3, {1, 3}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.limit);
    // Containers 0 and 2 hold keys but no certificate (one still waiting for it); 1 and 3 have one.
    FakeFamily::Get().SetContainers({{0, 0x3, 0, {}, {}}, {1, 0x7, 0, cert, {}}, {2, 0, 0x3, {}, {}},
                                     {3, 0, 0x7, {}, cert}},
                                    c.limit);
    EXPECT_EQ(gc_blkCustFunSlot.CntCreateBefore(kApp, "new"), 0u);
    EXPECT_EQ(Indices(), c.left);
  }
}

TEST_F(ContainerHooksTest, CertificateWithTheSameNamesReplacesOlderKeyPairs) {
  const std::vector<u8> same = Certificate("Same"), same2 = Certificate("Same"), other = Certificate("Other");
  FakeFamily::Get().SetContainers(
      {
          {0, 0x7, 0, same, {}},         // the one just written
          {1, 0x7, 0, same2, {}},        // same names: its signature pair goes, then the empty container
          {2, 0x7, 0x7, same2, other},   // signature pair goes, the exchange pair stays
          {3, 0x7, 0, other, {}},        // other names: kept
          {4, 0, 0, {}, {}},             // empty: deleted as well
      },
      0xFFFFFFFF);
  const u32 cnt = kApp | 0 << 16;
  EXPECT_EQ(gc_blkCustFunSlot.CertWriteAfter(cnt, 2, same.data(), static_cast<u32>(same.size())), 0u);
  EXPECT_EQ(FakeFamily::Get().Deletions(),
            (std::vector<std::pair<u32, u32>>{{1, 0x32}, {1, 0x33}, {2, 0x32}, {4, 0x33}}));
  EXPECT_EQ(Indices(), (std::vector<u32>{0, 2, 3}));
  // Without a token the hooks answer the transaction's code.
  EXPECT_EQ(PlatformDelCntIfFull(7, "x"), 0xE0603000u);
}

}  // namespace
}  // namespace talv::slot_testing
