#include "platform/desktop/origin_mark.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace talv::desktop {
namespace {

TEST(OriginMarkTest, RoundTripsTheAddress) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "update.deb", "x");
  if (!setOriginMark(folder / "update.deb", "https://ebank.talv.example/u.deb")) {
    GTEST_SKIP() << "the file system here keeps no user attributes";
  }
  EXPECT_EQ(originMark(folder / "update.deb"), "https://ebank.talv.example/u.deb");
  EXPECT_EQ(originMark(folder / "missing"), std::nullopt);
}

}  // namespace
}  // namespace talv::desktop
