/*
 * Checks the token function list from both ends: entries set by field name must be found by
 * position through TokenFunAt, and the fillers in gc_blkCustFunCommon must honour their contract.
 * The first two tests run on a zeroed list filled by FillLikeAFamily, the last one on the real
 * fillers, whichever of them the build contains.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "common/runtime/qe_result.h"
#include "token/funclist/cust_fun_common.h"

namespace {

// What a family filler does: its operations over the shared default.
u32 FillLikeAFamily(BlkTokenFunListTag *list) {
  list->GenRand = [](u32, u8 *, u32) -> u32 { return 0x1234; };
  list->SKeyCreate2 = nullptr;
  // The field is still null when passed in, so the code answered comes from the template argument.
  list->FpVerify = ReturnsCode<0xE0603001>(list->FpVerify);
  list->AppGetInfo = ReturnsCode<0xFFFFFFFF>(list->AppGetInfo);
  return 0;
}

TEST(TokenFunList, SharedDefaultAnswersItsCodeForAnyArguments) {
  BlkTokenFunListTag list{};
  FillLikeAFamily(&list);
  EXPECT_EQ(list.GenRand(1, nullptr, 0), 0x1234u);
  EXPECT_EQ(list.FpVerify(1, 0, 0, 0, nullptr, nullptr), 0xE0603001u);
  EXPECT_EQ(list.AppGetInfo(7, 3, nullptr), 0xFFFFFFFFu);
}

TEST(TokenFunList, PositionsAreTheOnesTheSlotLayerCallsDirectly) {
  BlkTokenFunListTag list{};
  FillLikeAFamily(&list);
  struct Case {
    u32 index;
    void *expected;
  } cases[] = {{12, reinterpret_cast<void *>(list.GenRand)},
               {40, reinterpret_cast<void *>(list.AppGetInfo)},
               {121, reinterpret_cast<void *>(list.FpVerify)},
               {94, nullptr},
               {127, nullptr}};
  for (const Case &c : cases) EXPECT_EQ(TokenFunAt(list, c.index), c.expected) << c.index;
}

TEST(TokenFunList, CommonTableFillsWithTheFamilyOrAnswersAnEmptyEntry) {
  EXPECT_EQ(gc_blkCustFunCommon.size, 0x28u);
  EXPECT_EQ(gc_blkCustFunCommon.reserved, nullptr);
  for (PFN_TokenGetFunList fill :
       {gc_blkCustFunCommon.PlatformFatTokenGetFunList, gc_blkCustFunCommon.PlatformGMTokenGetFunList}) {
    BlkTokenFunListTag list;
    std::memset(&list, 0, sizeof list);
    // Differs from anything zeroing would leave, so a filler that cleared or rewrote the header
    // would be caught below.
    list.size = 0x200;  // whatever the caller preset stays
    list.version = kTokenFunListVersion;
    u32 rc = fill(&list);
    if (rc == QE_ERR_INVALID_DATA) {  // the family is not part of this build
      // The list was zeroed beforehand, so null here means the failed fill left this entry alone.
      EXPECT_EQ(TokenFunAt(list, 10), nullptr);
    } else {
      EXPECT_EQ(rc, 0u);
      EXPECT_NE(TokenFunAt(list, 10), nullptr);
    }
    EXPECT_EQ(list.size, 0x200u);
    EXPECT_EQ(list.version, kTokenFunListVersion);
    // A null list must be refused with a nonzero code whether or not the family is built in.
    EXPECT_NE(fill(nullptr), 0u);
  }
}

}  // namespace
