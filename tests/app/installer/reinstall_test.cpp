// Reinstall and uninstall of one component from the page's message to dpkg: Orvessa's component operations and
// packages, the installer command's checks and dpkg's package database (a fake behind the installer's seam).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/component_operations.h"
#include "app/core/file_digest.h"
#include "app/installer/installer.h"
#include "tests/app/core/recording_page.h"
#include "tests/app/core/scripted_keys.h"
#include "tests/app/installer/fake_debian_system.h"
#include "tests/support/temp_folder.h"

namespace orvessa::installer {
namespace {

using ::testing::ElementsAre;
using talv::testing::TempFolder;
using talv::testing::writeFile;
using testing::FakeDebianSystem;

// Answers each request with an empty response, so the packages in these tests come from the
// resources folder alone.
class NoNetwork : public HttpsClient {
 public:
  HttpsResponse get(const std::string&) override { return {}; }
};

// What pkexec would start: the installer command, run here in the test's process with the fake dpkg.
class InProcessInstaller : public PrivilegedRunner {
 public:
  // Keeps a reference to the fake, which must outlive the runner, but its own copy of the work
  // path.
  InProcessInstaller(const FakeDebianSystem& debian, const std::filesystem::path& work)
      : debian_(debian), work_(work) {}
  // argv[0] is the command's name and is skipped, so argv must hold at least that. The rest goes
  // through the real argument parser, which makes a malformed command line fail here as it would
  // in the real command.
  int run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>&) override {
    auto request = parseArguments(std::vector<std::string>(argv.begin() + 1, argv.end()));
    return request ? installer::run(*request, InstallSetup{debian_.dpkg(), getuid(), work_}) : kBadArguments;
  }

 private:
  const FakeDebianSystem& debian_;
  std::filesystem::path work_;
};

class ReinstallTest : public ::testing::Test {
 protected:
  void SetUp() override { keep("talv-safe"); }
  // The kept install package of "safe" and the list that names it.
  void keep(const std::string& debianName) {
    // Replaces both files together. The list's digest is taken from the content just written, so
    // the package passes the digest check whatever name it carries.
    std::string content = FakeDebianSystem::package(debianName);
    writeFile(resources / "packages" / "safe.deb", content);
    writeFile(resources / "item_mac.xml", "<l><item type='safe'><file local='/nonexistent' md5='0'/>"
                                          "<installer local='https://h/p/safe.deb' md5='" + bytesMd5(content) +
                                          "'/></item></l>");
  }

  // The order of these members is the order they are built in. Later ones are given earlier ones,
  // as the runner is given debian and the packages the auther, so moving one up can hand out an
  // object that does not exist yet.
  FakeDebianSystem debian;
  TempFolder resources;
  TempFolder work;
  NoNetwork network;
  ComponentList list{resources.path(), network, "https://unused"};
  orvessa::testing::ScriptedKeys keys;
  AppState state;
  orvessa::testing::RecordingPage page;
  InProcessInstaller runner{debian, work.path()};
  // The tasks are run on the spot here and in the packages below. An operation has therefore
  // finished when its call returns, and the tests can read the page and the log without waiting.
  Auther auther{AutherOptions{{}, [](std::function<void()> task) { task(); }}, runner};
  Packages packages{PackageContext{page, resources.path(), network, auther, "orvessa-installer",
                                   [](std::function<void()> task) { task(); },
                                   [](std::function<void()> task) { task(); }}};
  // The self-update takes no part in these tests: its callbacks do nothing or answer false.
  SelfUpdateContext selfUpdate{network, [](std::function<void()>) {}, resources.path(),
                               [](const std::string&) { return false; }};
  ListComponentOperations operations{ComponentContext{list, keys, state, packages, selfUpdate,
                                                      [](std::string_view) { return false; },
                                                      [](const std::string&) { return false; },
                                                      resources / "orvessa"}};
};

// The component is marked installed before and found installed after, which alone would also hold
// if nothing had run. The log is what proves the removal and the install, in that order.
TEST_F(ReinstallTest, ReinstallRemovesThenInstallsTheComponent) {
  debian.markInstalled("talv-safe");
  operations.reinstallItem(page, "safe");
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()", "js_reinstall_complete(\"\")"));
  EXPECT_TRUE(debian.installed("talv-safe"));
  std::string log = debian.log();
  size_t removed = log.find("--remove talv-safe\n"), installed = log.find("--install -- ");
  // A missing line gives npos, the largest size_t, which would make the comparison below
  // meaningless, so both finds are asserted first.
  ASSERT_NE(removed, std::string::npos);
  ASSERT_NE(installed, std::string::npos);
  EXPECT_LT(removed, installed);
}

// With "0" the component is removed. The page is refreshed, but gets no js_reinstall_complete
// message.
TEST_F(ReinstallTest, UninstallRemovesTheComponent) {
  debian.markInstalled("talv-safe");
  operations.changeSoftware(page, "safe", "0");
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()"));
  EXPECT_FALSE(debian.installed("talv-safe"));
}

// The digest matches, so the package gets as far as its name, which is refused. The reinstall then
// ends with "none" and the installed component stays, since the removal comes first and never
// reached dpkg.
TEST_F(ReinstallTest, APackageThatNamesNoDebianPackageRemovesNothing) {
  keep("../talv-safe");
  debian.markInstalled("talv-safe");
  operations.reinstallItem(page, "safe");
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()", "js_reinstall_complete(\"none\")"));
  EXPECT_TRUE(debian.installed("talv-safe"));
  EXPECT_EQ(debian.log().find("--remove"), std::string::npos);
}

}  // namespace
}  // namespace orvessa::installer
