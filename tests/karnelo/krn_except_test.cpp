/*
 * Checks that an error thrown through KRN_THROW can be caught both as the plain base exception and
 * as its own type, with code, message and place intact. The last test covers how a card status
 * word is packed into an error code and recognised again.
 */
#include "karnelo/Bin/KRNExcept.h"

#include <gtest/gtest.h>

#include "karnelo/Bin/krn_result.h"

namespace {

void ThrowsFromAlgorithmCode() { KRN_THROW(Tokra::TOKRA_ERR_BUFFER_TOO_SMALL, "Buffer too Small!", "AlgRSA"); }

TEST(KrnException, IsCaughtAsACodeOnlyException) {
  try {
    ThrowsFromAlgorithmCode();
    FAIL();
  } catch (const LGN::CLgnException& e) {
    EXPECT_EQ(e.GetCode(), Tokra::TOKRA_ERR_BUFFER_TOO_SMALL);
  }
}

TEST(KrnException, CarriesMessageAndPlaceThroughCopies) {
  try {
    ThrowsFromAlgorithmCode();
    FAIL();
  } catch (const Tokra::CKRNException& e) {
    Tokra::CKRNException copy = e;
    EXPECT_STREQ(copy.GetMessage(), "Buffer too Small!");
    EXPECT_STREQ(copy.GetFile(), "AlgRSA");
    EXPECT_STREQ(copy.GetFunction(), "ThrowsFromAlgorithmCode");
    EXPECT_STREQ(copy.GetExtra(), "");
    EXPECT_GT(copy.GetLine(), 0u);
  }
}

TEST(CardStatus, KeepsTheStatusWordInTheLowHalf) {
  struct Case {
    Tokra::u32 sw;
    // Bits above the low sixteen are dropped: 0x19000 gives 0xE0E09000, the same code as 0x9000.
    Tokra::u32 code;
  } cases[] = {{0x9000, 0xE0E09000}, {0x63C2, 0xE0E063C2}, {0x6983, 0xE0E06983}, {0x19000, 0xE0E09000}};
  for (const Case& c : cases) {
    EXPECT_EQ(Tokra::CardStatusCode(c.sw), c.code);
    EXPECT_TRUE(Tokra::IsCardStatusCode(c.code));
  }
  EXPECT_FALSE(Tokra::IsCardStatusCode(Tokra::TOKRA_ERR_NO_READERS));
}

}  // namespace
