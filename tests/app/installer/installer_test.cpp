// The installer command refuses anything but one absolute package file and a known target, before it would
// hand the package to dpkg.
#include <gtest/gtest.h>

#include "platform/desktop/spawn.h"
#include "tests/support/temp_folder.h"

namespace {

struct RefusedCase {
  const char* name;
  std::vector<std::string> arguments;
};
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class InstallerArgumentsTest : public ::testing::TestWithParam<RefusedCase> {
 protected:
  talv::testing::TempFolder folder;
};

TEST_P(InstallerArgumentsTest, RefusedWithStatusTwo) {
  talv::testing::writeFile(folder / "p.deb", "x");
  std::vector<std::string> argv{ORVESSA_INSTALLER};
  for (std::string argument : GetParam().arguments) {
    if (argument == "PACKAGE") argument = (folder / "p.deb").string();
    if (argument == "FOLDER") argument = folder.path().string();
    argv.push_back(argument);
  }
  EXPECT_EQ(talv::desktop::spawnAndWait(argv), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerArgumentsTest,
    ::testing::Values(RefusedCase{"nothing", {}}, RefusedCase{"no target", {"-pkg", "PACKAGE"}},
                      RefusedCase{"unknown target", {"-pkg", "PACKAGE", "-target", "/tmp"}},
                      RefusedCase{"relative package", {"-pkg", "p.deb", "-target", "/"}},
                      RefusedCase{"missing package", {"-pkg", "/no/such.deb", "-target", "/"}},
                      RefusedCase{"folder", {"-pkg", "FOLDER", "-target", "LocalSystem"}},
                      RefusedCase{"unknown option", {"-pkg", "PACKAGE", "-target", "/", "--force-all"}},
                      RefusedCase{"option after pkg", {"-pkg", "-target", "/"}}));

}  // namespace
