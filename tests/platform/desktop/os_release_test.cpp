#include "platform/desktop/os_release.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace talv::desktop {
namespace {

struct OsReleaseCase {
  const char* text;
  const char* expected;
};
void PrintTo(const OsReleaseCase& c, std::ostream* out) { *out << c.expected; }

class OsReleaseTest : public ::testing::TestWithParam<OsReleaseCase> {};

TEST_P(OsReleaseTest, VersionIdBecomesThreeNumbers) {
  EXPECT_EQ(formatOsVersion(parseOsRelease(GetParam().text)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, OsReleaseTest,
                         ::testing::Values(OsReleaseCase{"NAME=\"Debian\"\nVERSION_ID=\"12\"\n", "12.0.0"},
                                           OsReleaseCase{"VERSION_ID=10.15.7", "10.15.7"},
                                           OsReleaseCase{"VERSION_ID='22.04'\r\n", "22.4.0"},
                                           OsReleaseCase{"ID=arch\nBUILD_ID=rolling\n", "0.0.0"},
                                           OsReleaseCase{"VERSION_ID=\"3.18.4.1\"", "3.18.4"},
                                           OsReleaseCase{"VERSION_ID=\"abc\"", "0.0.0"},
                                           OsReleaseCase{"VERSION_ID=99999999999999999999", "999999999.0.0"},
                                           OsReleaseCase{"", "0.0.0"}));

TEST(OsReleaseFileTest, FallsBackToSecondFileAndToZeros) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "usr-os-release", "VERSION_ID=\"11\"\n");
  EXPECT_EQ(formatOsVersion(readOsVersion(folder / "missing", folder / "usr-os-release")), "11.0.0");
  EXPECT_EQ(formatOsVersion(readOsVersion(folder / "missing", folder / "missing-too")), "0.0.0");
}

}  // namespace
}  // namespace talv::desktop
