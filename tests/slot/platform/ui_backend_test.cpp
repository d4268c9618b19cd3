// The exported UI back end of this build does nothing and answers 0 to every entry point.
#include <gtest/gtest.h>

#include "token/shared/ui_backend.h"

namespace {

TEST(UiBackendTest, EveryEntryPointDoesNothingAndAnswersZero) {
  u8 request[16] = {};
  u32 result = 7;
  EXPECT_EQ(MacUiInit(2137677107, "module"), 0u);
  EXPECT_EQ(MacUiPrepare(request), 0u);
  EXPECT_EQ(MacUiShowSync(request), 0u);
  EXPECT_EQ(MacUiShowAsync(request), 0u);
  EXPECT_EQ(MacUiUpdate(request), 0u);
  EXPECT_EQ(MacUiRunModal(request, nullptr, nullptr, &result), 0u);
  EXPECT_EQ(result, 7u) << "no view wrote a result";
  EXPECT_EQ(MacUiWait(request, 200), 0u);
  EXPECT_EQ(MacUiEnd(request), 0u);
  EXPECT_EQ(MacUiFinal(), 0u);
  EXPECT_EQ(request[0], 0);
}

}  // namespace
