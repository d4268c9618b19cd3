#include "app/core/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "app/core/file_digest.h"
#include "tests/app/core/local_bank.h"
#include "tests/app/core/main_queue.h"
#include "tests/app/core/recording_page.h"

namespace orvessa {
namespace {

using ::testing::ElementsAre;
using talv::testing::readFile;
using talv::testing::TempFolder;
using talv::testing::writeFile;
using testing::Calls;

constexpr const char* kReinstall = "js_reinstall_complete(\"install\")";

// An installer that writes each argument in brackets, one run a line, prints the file "output" and ends with
// the status in the file "status".
class FakeInstaller {
 public:
  FakeInstaller() {
    writeFile(path(), "#!/bin/sh\ndir=$(dirname \"$0\")\n"
                      "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'; } >> \"$dir/calls\"\n"
                      "[ -f \"$dir/output\" ] && cat \"$dir/output\"\n"
                      "exit $(cat \"$dir/status\" 2>/dev/null || echo 0)\n");
    chmod(path().c_str(), 0700);
  }
  std::string path() const { return (folder_ / "installer").string(); }
  std::string calls() const { return readFile(folder_ / "calls"); }
  void output(size_t bytes) { writeFile(folder_ / "output", std::string(bytes, 'o')); }
  void status(int code) { writeFile(folder_ / "status", std::to_string(code)); }

 private:
  TempFolder folder_;
};

class PackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bank.started());
    bank.server().serve("/download/safe%201.0.deb", package);
  }
  std::string md5Of(const std::string& content) {
    writeFile(scratch / "f", content);
    return fileMd5WithPath(scratch / "f");
  }
  void update(const std::string& address, const std::string& md5, const std::string& completion = kReinstall) {
    packages.update(address, "safe", md5, completion);
  }
  std::string url() { return bank.server().url("/download/safe%201.0.deb"); }

  const std::string package = "a Debian package";
  testing::LocalBank bank;
  TempFolder resources;
  TempFolder scratch;
  FakeInstaller installer;
  PkexecRunner runner{""};
  testing::RecordingPage page;
  testing::MainQueue mainQueue;
  Packages packages{PackageContext{page, resources.path(), bank.client(), runner, installer.path(),
                                   [](std::function<void()> task) { std::thread(std::move(task)).detach(); },
                                   [this](std::function<void()> task) { mainQueue.post(std::move(task)); }}};
};

TEST_F(PackagesTest, DownloadedPackageIsCheckedThenInstalled) {
  update(url(), md5Of(package));
  ASSERT_TRUE(mainQueue.runNext());
  EXPECT_THAT(page.take(), ElementsAre("js_download_item('safe')", "js_reinstall_complete(\"\")"));
  EXPECT_EQ(readFile(resources / "safe%201.0.deb"), package);
  EXPECT_EQ(installer.calls(),
            "[-pkg][" + (resources / "safe%201.0.deb").string() + "][-allowUntrusted][-target][LocalSystem]\n");
}

TEST_F(PackagesTest, KeptPackageWithMatchingDigestIsReusedWhateverTheCase) {
  writeFile(resources / "safe%201.0.deb", package);
  std::string upper = md5Of(package);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  update(url(), upper);
  EXPECT_THAT(page.take(), ElementsAre("js_reinstall_complete(\"\")"));
  EXPECT_EQ(bank.server().requestCount("/download/safe%201.0.deb"), 0);
}

TEST_F(PackagesTest, ErrorPageFailsTheDigestAndIsNotInstalled) {
  bank.server().serve("/download/safe%201.0.deb", std::string(3000, 'e'), 404);
  update(url(), md5Of(package));
  ASSERT_TRUE(mainQueue.runNext());
  EXPECT_THAT(page.take(), ElementsAre("js_download_item('safe')", kReinstall));
  EXPECT_EQ(installer.calls(), "");
}

TEST_F(PackagesTest, FailedDownloadSendsOnlyTheCompletionText) {
  writeFile(resources / "safe%201.0.deb", "an old copy");
  bank.server().stop();
  update(url(), md5Of(package));
  ASSERT_TRUE(mainQueue.runNext());
  EXPECT_THAT(page.take(), ElementsAre(kReinstall));
  EXPECT_FALSE(std::filesystem::exists(resources / "safe%201.0.deb"));
  update(url(), md5Of(package), "");
  ASSERT_TRUE(mainQueue.runNext());
  EXPECT_TRUE(page.take().empty());
}

TEST_F(PackagesTest, AddressWithoutFileNameNeverTouchesTheFolder) {
  for (const char* address : {"https://127.0.0.1/download/", "https://127.0.0.1/download/..", "."}) {
    update(address, md5Of(package));
    EXPECT_THAT(page.take(), ElementsAre(kReinstall)) << address;
  }
  EXPECT_TRUE(std::filesystem::is_directory(resources.path()));
  EXPECT_TRUE(std::filesystem::is_directory(resources.path().parent_path()));
}

TEST_F(PackagesTest, OneProgressCallPerPieceOfInstallerOutput) {
  installer.output(2500);
  writeFile(resources / "p.deb", package);
  EXPECT_TRUE(packages.install(resources / "p.deb", "safe"));
  EXPECT_THAT(page.take(), ElementsAre("js_fix_call('safe')", "js_fix_call('safe')", "js_fix_call('safe')"));
  installer.output(0);
  EXPECT_TRUE(packages.install(resources / "p.deb", "safe"));
  EXPECT_TRUE(page.take().empty());
}

TEST_F(PackagesTest, FailedInstallerIsReportedOnce) {
  installer.status(126);  // the customer refused the administrator prompt
  writeFile(resources / "safe%201.0.deb", package);
  update(url(), md5Of(package));
  EXPECT_THAT(page.take(), ElementsAre("js_fix_call('safe')", kReinstall));
  Packages noInstaller{PackageContext{page, resources.path(), bank.client(), runner, "/no/such/installer", {}, {}}};
  EXPECT_FALSE(noInstaller.install(resources / "safe%201.0.deb", "sa'fe"));
  EXPECT_THAT(page.take(), ElementsAre("js_fix_call('sa\\'fe')"));
}

TEST_F(PackagesTest, PathWithSpaceAndQuoteStaysOneArgument) {
  TempFolder odd;
  std::filesystem::path folder = odd / "my \"bank's\" files";
  std::filesystem::create_directories(folder);
  writeFile(folder / "uninstall_sign.pkg", "x");
  Packages oddPackages{PackageContext{page, folder, bank.client(), runner, installer.path(), {}, {}}};
  EXPECT_EQ(oddPackages.uninstall("uninstall_sign.pkg", "js_reinstall_complete(\"none\")"), 0);
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()"));
  EXPECT_EQ(installer.calls(), "[-pkg][" + (folder / "uninstall_sign.pkg").string() + "][-target][/]\n");
}

TEST_F(PackagesTest, FailedUninstall) {
  installer.status(1);
  EXPECT_EQ(packages.uninstall("uninstall_safe.pkg", "js_reinstall_complete(\"none\")"), -1);
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()", "js_reinstall_complete(\"none\")"));
  EXPECT_EQ(packages.uninstall("uninstall_safe.pkg", ""), -1);
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()"));
}

TEST(PackageNameTest, LastSegment) {
  EXPECT_EQ(packageNameOf("https://h/a/b.deb"), "b.deb");
  EXPECT_EQ(packageNameOf("b.deb"), "b.deb");
  EXPECT_EQ(packageNameOf("https://h/a/"), std::nullopt);
  EXPECT_EQ(packageNameOf(""), std::nullopt);
  EXPECT_EQ(packageNameOf("https://h/.."), std::nullopt);
  EXPECT_STREQ(uninstallPackageOf("2"), "uninstall_vemo.pkg");
  EXPECT_EQ(uninstallPackageOf("7"), nullptr);
}

}  // namespace
}  // namespace orvessa
