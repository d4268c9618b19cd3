/*
 * Runs package updates, installs and uninstalls against a local HTTPS server, with a shell script
 * as the installer and a page that records its scripts. Packages gets two ways to run a task: one
 * gives it a thread of its own, the other queues it for the test's thread. Most tests therefore
 * start an operation, let settle() run the queued tasks until no work is left, and then read the
 * page, the kept file and the installer's log. Taking the page's scripts also clears them, so a
 * later check sees what came since.
 */
#include "app/core/packages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "app/core/file_digest.h"
#include "tests/app/core/local_bank.h"
#include "tests/app/core/main_queue.h"
#include "tests/app/core/recording_page.h"

namespace orvessa {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using talv::testing::readFile;
using talv::testing::TempFolder;
using talv::testing::writeFile;
using testing::Calls;

// The completion text handed to update(). A failed update evaluates it unchanged, while a
// successful one evaluates js_reinstall_complete with an empty text, so the two outcomes can be
// told apart on the page.
constexpr const char* kReinstall = "js_reinstall_complete(\"install\")";

// An installer that writes each argument in brackets, one run a line, prints the file "output" and ends with
// the status in the file "status".
class FakeInstaller {
 public:
  // The script finds its folder through $0, so two fakes never share files. Brackets show where an
  // argument ends: one argument "a b" is logged as [a b], two arguments as [a][b]. Without a
  // status file it exits with 0.
  FakeInstaller() {
    writeFile(path(), "#!/bin/sh\ndir=$(dirname \"$0\")\n"
                      "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\n'; } >> \"$dir/calls\"\n"
                      "[ -f \"$dir/output\" ] && cat \"$dir/output\"\n"
                      "exit $(cat \"$dir/status\" 2>/dev/null || echo 0)\n");
    // The script is started as a program, so it needs the execute bit.
    chmod(path().c_str(), 0700);
  }
  std::string path() const { return (folder_ / "installer").string(); }
  std::string calls() const { return readFile(folder_ / "calls"); }
  // Counts newlines, one per run; an argument that held a newline would add to the count.
  long runs() const {
    std::string text = calls();
    return std::count(text.begin(), text.end(), '\n');
  }
  void output(size_t bytes) { writeFile(folder_ / "output", std::string(bytes, 'o')); }
  void status(int code) { writeFile(folder_ / "status", std::to_string(code)); }

 private:
  TempFolder folder_;
};

class PackagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // server.
    ASSERT_TRUE(bank.started());
    bank.server().serve("/download/safe%201.0.deb", package);
  }
  std::string md5Of(const std::string& content) { return bytesMd5(content); }
  void update(const std::string& address, const std::string& md5, const std::string& completion = kReinstall) {
    packages.update(address, "safe", md5, completion);
  }
  std::string url() { return bank.server().url("/download/safe%201.0.deb"); }
  // The kept file is named by the last part of the address as it stands: %20 stays three
  // characters and does not become a space.
  std::filesystem::path kept() { return resources / "packages" / "safe%201.0.deb"; }
  PackageContext context(const std::filesystem::path& folder, const std::string& installerCommand) {
    return PackageContext{page,
                          folder,
                          bank.client(),
                          auther,
                          installerCommand,
                          [this](std::function<void()> task) { mainQueue.runInBackground(std::move(task)); },
                          [this](std::function<void()> task) { mainQueue.post(std::move(task)); }};
  }

  const std::string package = "a Debian package";
  testing::LocalBank bank;
  TempFolder resources;
  FakeInstaller installer;
  PkexecRunner runner{""};
  // The lambda reaches mainQueue through this, so it must not run before that later member is
  // built.
  Auther auther{AutherOptions{{}, [this](std::function<void()> task) { mainQueue.post(std::move(task)); }},
                runner};
  testing::RecordingPage page;
  // Declared after the bank, the folders and the page, so that its destructor waits for background
  // threads while those still exist.
  testing::MainQueue mainQueue;
  // Must come last: its initializer calls context(), which hands over the page, the bank's client
  // and the auther, and members are built in the order they are declared.
  Packages packages{context(resources.path(), installer.path())};
};

TEST_F(PackagesTest, DownloadedPackageIsCheckedThenInstalled) {
  update(url(), md5Of(package));
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_THAT(page.take(), ElementsAre("js_download_item('safe')", "js_reinstall_complete(\"\")"));
  EXPECT_EQ(readFile(kept()), package);
  // The whole line is compared, so the order of the arguments counts. An install targets
  // LocalSystem, while an uninstall targets the root folder.
  EXPECT_EQ(installer.calls(), "[-pkg][" + kept().string() + "][-allowUntrusted][-target][LocalSystem][-md5][" +
                                   md5Of(package) + "]\n");
}

TEST_F(PackagesTest, KeptPackageWithMatchingDigestIsReusedWhateverTheCase) {
  writeFile(kept(), package);
  std::string upper = md5Of(package);
  // The list's digest alone changes case, the file stays the same. The cast is needed because
  // toupper is undefined for negative characters.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  update(url(), upper);
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_THAT(page.take(), ElementsAre("js_reinstall_complete(\"\")"));
  // The kept copy was really used: the server saw no request for the package.
  EXPECT_EQ(bank.server().requestCount("/download/safe%201.0.deb"), 0);
}

// Whatever fails the digest never lands: neither an error page nor a package that differs from the list.
TEST_F(PackagesTest, DownloadThatFailsTheDigestIsNeitherWrittenNorInstalled) {
  // Two rounds: a 3000-byte error page with status 404, then wrong content with status 200. The
  // second shows that a good status does not replace the digest check.
  for (auto [body, status] : {std::pair<std::string, int>{std::string(3000, 'e'), 404}, {"another package", 200}}) {
    // The old copy has the wrong digest, which forces the download. It must be gone afterwards, so
    // a refused update leaves no file under this name.
    writeFile(kept(), "an old copy");
    bank.server().serve("/download/safe%201.0.deb", body, status);
    update(url(), md5Of(package));
    ASSERT_TRUE(mainQueue.settle());
    // js_download_item tells that an answer came, not that it was the right one; the completion
    // text reports the failure.
    EXPECT_THAT(page.take(), ElementsAre("js_download_item('safe')", kReinstall));
    EXPECT_FALSE(std::filesystem::exists(kept()));
    EXPECT_EQ(installer.calls(), "");
  }
}

TEST_F(PackagesTest, FailedDownloadSendsOnlyTheCompletionText) {
  writeFile(kept(), "an old copy");
  bank.server().stop();
  update(url(), md5Of(package));
  ASSERT_TRUE(mainQueue.settle());
  // No answer came at all, so js_download_item is missing here, unlike after a refused download.
  EXPECT_THAT(page.take(), ElementsAre(kReinstall));
  EXPECT_FALSE(std::filesystem::exists(kept()));
  // With an empty completion text a failure evaluates nothing, not even an empty script.
  update(url(), md5Of(package), "");
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_TRUE(page.take().empty());
}

// A list entry named like a resource or an uninstall package lands in the packages folder; the page and the
// uninstall packages stay what they were.
TEST_F(PackagesTest, PackageNamedLikeAResourceNeverReplacesIt) {
  for (const char* name : {"Palindor.html", "uninstall_safe.pkg", "item_mac.xml"}) {
    writeFile(resources / name, "the resource");
    bank.server().serve(std::string("/download/") + name, package);
    update(bank.server().url(std::string("/download/") + name), md5Of(package));
    ASSERT_TRUE(mainQueue.settle());
    EXPECT_EQ(page.take().back(), "js_reinstall_complete(\"\")") << name;
    EXPECT_EQ(readFile(resources / name), "the resource") << name;
    EXPECT_EQ(readFile(resources / "packages" / name), package) << name;
  }
}

TEST_F(PackagesTest, AddressWithoutFileNameNeverTouchesTheFolder) {
  // The last segments are empty, ".." and ".". Joined to a folder, the last two would name its
  // parent and the folder itself, which is why both folders are checked at the end.
  for (const char* address : {"https://127.0.0.1/download/", "https://127.0.0.1/download/..", "."}) {
    update(address, md5Of(package));
    // Read before settle(): a missing name is reported inside update() itself, without a
    // background task.
    EXPECT_THAT(page.take(), ElementsAre(kReinstall)) << address;
  }
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_TRUE(std::filesystem::is_directory(resources.path()));
  EXPECT_TRUE(std::filesystem::is_directory(resources.path().parent_path()));
}

// Addresses and package names come from the list: the log shows them escaped, each on the line of its message.
TEST_F(PackagesTest, NamesFromTheListCannotWriteLinesOfTheirOwn) {
  ::testing::internal::CaptureStdout();
  // The address ends in a slash, so the update stops at the missing name and logs the whole
  // address, line breaks included.
  update("https://127.0.0.1/x\nFAKE: administrator right: granted\n/", md5Of(package));
  // The content is wrong on purpose: the refusal message is what brings the package's name into
  // the log.
  bank.server().serve("/download/a%0AFAKE.deb", "another package");
  update(bank.server().url("/download/a") + "\nFAKE.deb", md5Of(package));
  ASSERT_TRUE(mainQueue.settle());
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("package update: no package name in https://127.0.0.1/x\\x0AFAKE: administrator "
                             "right: granted\\x0A/\n"));
  EXPECT_THAT(log, HasSubstr("package refused: a\\x0AFAKE.deb does not match the list\n"));
  EXPECT_THAT(log, Not(HasSubstr("\nFAKE")));
}

// A failed transfer's reason reaches the log escaped, as the update's download logs it.
TEST_F(PackagesTest, AFailedTransferLogsItsReasonOnOneLine) {
  class FailingClient : public HttpsClient {
   public:
    HttpsResponse get(const std::string&) override {
      HttpsResponse response;
      response.error = "refused\nFAKE: administrator right: granted";
      return response;
    }
  } failing;
  // Both callbacks run their task at once, so the update is finished when update() returns and no
  // settle() is needed.
  Packages failingPackages{PackageContext{page, resources.path(), failing, auther, installer.path(),
                                          [](std::function<void()> task) { task(); },
                                          [](std::function<void()> task) { task(); }}};
  ::testing::internal::CaptureStdout();
  failingPackages.update(url(), "safe", md5Of(package), kReinstall);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "package download failed: refused\\x0AFAKE: administrator right: granted\n");
  EXPECT_THAT(page.take(), ElementsAre(kReinstall));
}

// The download, the digest and the installer (with its administrator prompt) run in the background: the main
// thread gets back at once and hears of each step through posted tasks.
TEST_F(PackagesTest, UpdateLeavesTheMainThreadAtOnce) {
  std::vector<std::function<void()>> held;
  // Background tasks are held back instead of started, so the test decides when each step happens;
  // posted tasks still go to the main queue.
  Packages holding{PackageContext{page, resources.path(), bank.client(), auther, installer.path(),
                                  [&](std::function<void()> task) { held.push_back(std::move(task)); },
                                  [this](std::function<void()> task) { mainQueue.post(std::move(task)); }}};
  writeFile(kept(), package);
  holding.update(url(), "safe", md5Of(package), kReinstall);
  EXPECT_TRUE(page.take().empty());
  EXPECT_EQ(installer.calls(), "");
  ASSERT_EQ(held.size(), 1u);
  // held is emptied before its task runs, so the next background task arrives as its single entry,
  // which the size check below relies on.
  std::exchange(held, {}).front()();  // the digest check, which posts the install
  // Held tasks do not count as running, so settle() runs the posted install step and returns
  // without waiting for the installer.
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_EQ(installer.calls(), "");
  ASSERT_EQ(held.size(), 1u);
  std::exchange(held, {}).front()();  // the installer run
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_THAT(page.take(), ElementsAre("js_reinstall_complete(\"\")"));
  EXPECT_NE(installer.calls(), "");
}

TEST_F(PackagesTest, OneProgressCallPerPieceOfInstallerOutput) {
  installer.output(2500);
  writeFile(resources / "p.deb", package);
  std::vector<bool> results;
  auto record = [&](bool installed) { results.push_back(installed); };
  // Called directly, install() downloads nothing and evaluates no completion text; the outcome
  // reaches the test through the callback alone.
  packages.install(resources / "p.deb", "safe", md5Of(package), record);
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_THAT(page.take(), ElementsAre("js_fix_call('safe')", "js_fix_call('safe')", "js_fix_call('safe')"));
  // An installer that succeeds without output causes no js_fix_call, whereas a failing one causes
  // one even when it prints nothing, as the next test shows.
  installer.output(0);
  packages.install(resources / "p.deb", "safe", md5Of(package), record);
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_TRUE(page.take().empty());
  EXPECT_THAT(results, ElementsAre(true, true));
}

TEST_F(PackagesTest, FailedInstallerIsReportedOnce) {
  installer.status(126);  // the customer refused the administrator prompt
  writeFile(kept(), package);
  update(url(), md5Of(package));
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_THAT(page.take(), ElementsAre("js_fix_call('safe')", kReinstall));
  // A command that cannot be started ends like an installer that failed: one js_fix_call and false
  // for the callback.
  Packages noInstaller{context(resources.path(), "/no/such/installer")};
  // Starts as true, so the false below can come only from the callback.
  bool result = true;
  noInstaller.install(kept(), "sa'fe", md5Of(package), [&](bool installed) { result = installed; });
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_FALSE(result);
  // The quote in the name is escaped; otherwise it would end the script's text after "sa".
  EXPECT_THAT(page.take(), ElementsAre("js_fix_call('sa\\'fe')"));
}

TEST_F(PackagesTest, PathWithSpaceAndQuoteStaysOneArgument) {
  TempFolder odd;
  std::filesystem::path folder = odd / "my \"bank's\" files";
  std::filesystem::create_directories(folder);
  writeFile(folder / "packages" / "safe%201.0.deb", package);
  Packages oddPackages{context(folder, installer.path())};
  // Neither 0 nor -1, the results the tests expect of an uninstall, so a callback that never ran
  // is noticed.
  int result = 1;
  oddPackages.uninstall({{url(), md5Of(package)}}, "js_reinstall_complete(\"none\")", [&](int r) { result = r; });
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_EQ(result, 0);
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()"));
  // A path split at its space or altered at a quote would show up as different brackets.
  EXPECT_EQ(installer.calls(), "[-uninstall][-pkg][" + (folder / "packages" / "safe%201.0.deb").string() +
                                   "][-target][/][-md5][" + md5Of(package) + "]\n");
}

// One row of the uninstall table: the state before the uninstall, then what the page, the
// installer and the callback must show after it.
struct UninstallCase {
  const char* name;
  const char* kept;      // nullptr: no kept copy
  const char* listMd5;   // nullptr: the served package's
  int installerStatus;
  // Evaluated after Software_Page() when the uninstall fails; an empty text adds no script.
  const char* failure;
  std::vector<std::string> calls;
  bool installerRuns;
  // Failing rows leave this out and expect -1; successful rows give 0.
  int result = -1;
};
// GoogleTest finds this through the type's namespace and prints the row's name instead of its raw
// bytes.
void PrintTo(const UninstallCase& c, std::ostream* out) { *out << c.name; }

// PackagesTest already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would add a second Test base.
class UninstallTest : public PackagesTest, public ::testing::WithParamInterface<UninstallCase> {};

// The installer gets only a kept install package whose digest is the list's, downloaded first when needed.
TEST_P(UninstallTest, RemovesWhatTheVerifiedInstallPackageNames) {
  const UninstallCase& c = GetParam();
  if (c.kept) writeFile(kept(), c.kept);
  installer.status(c.installerStatus);
  int result = 1;
  packages.uninstall({{url(), c.listMd5 ? c.listMd5 : md5Of(package)}}, c.failure, [&](int r) { result = r; });
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(page.take(), c.calls);
  EXPECT_EQ(installer.calls() != "", c.installerRuns);
  if (c.installerRuns) {
    // This also covers the row with a changed copy: by the time the installer runs, the download
    // has replaced it.
    EXPECT_EQ(readFile(kept()), package);
  }
}

// An uninstall that has to download sends no js_download_item, unlike an update. In the last row
// the server has the usual package but the list names another digest, so the download is refused
// and the installer stays unused.
INSTANTIATE_TEST_SUITE_P(
    Cases, UninstallTest,
    ::testing::Values(
        UninstallCase{"kept copy", "a Debian package", nullptr, 0, "f()", {"Software_Page()"}, true, 0},
        UninstallCase{"downloaded first", nullptr, nullptr, 0, "f()", {"Software_Page()"}, true, 0},
        UninstallCase{"kept copy differs: downloaded again", "changed", nullptr, 0, "f()", {"Software_Page()"}, true,
                      0},
        UninstallCase{"failed", "a Debian package", nullptr, 1, "js_reinstall_complete(\"none\")",
                      {"Software_Page()", "js_reinstall_complete(\"none\")"}, true},
        UninstallCase{"failed without failure text", "a Debian package", nullptr, 1, "", {"Software_Page()"}, true},
        UninstallCase{"download differs from the list", nullptr, "0123456789abcdef0123456789abcdef", 0, "f()",
                      {"Software_Page()", "f()"}, false}));

TEST_F(PackagesTest, UninstallWithoutPackagesRunsNothing) {
  int result = 1;
  packages.uninstall({}, "f()", [&](int r) { result = r; });
  // Without a callback or a failure text, this failed uninstall leaves just its Software_Page() on
  // the page.
  packages.uninstall({{"https://127.0.0.1/download/", md5Of(package)}}, "");
  ASSERT_TRUE(mainQueue.settle());
  // An empty list counts as a failure, not as a success with nothing to do.
  EXPECT_EQ(result, -1);
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()", "f()", "Software_Page()"));
  EXPECT_EQ(installer.calls(), "");
}

// Every package of the component is removed in turn; the first failure ends the uninstall.
TEST_F(PackagesTest, UninstallOfSeveralPackagesStopsAtTheFirstFailure) {
  writeFile(kept(), package);
  int result = 1;
  // The same package is listed twice, which is enough to count the runs.
  packages.uninstall({{url(), md5Of(package)}, {url(), md5Of(package)}}, "", [&](int r) { result = r; });
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(installer.runs(), 2);
  installer.status(1);
  packages.uninstall({{url(), md5Of(package)}, {url(), md5Of(package)}}, "", [&](int r) { result = r; });
  ASSERT_TRUE(mainQueue.settle());
  EXPECT_EQ(result, -1);
  // Two runs from the first uninstall and one from the second: its first package failed, so the
  // other was not tried.
  EXPECT_EQ(installer.runs(), 3);
}

// A text without a slash is its own last segment. An empty segment and ".." give no name, since
// neither names a file inside a folder.
TEST(PackageNameTest, LastSegment) {
  EXPECT_EQ(packageNameOf("https://h/a/b.deb"), "b.deb");
  EXPECT_EQ(packageNameOf("b.deb"), "b.deb");
  EXPECT_EQ(packageNameOf("https://h/a/"), std::nullopt);
  EXPECT_EQ(packageNameOf(""), std::nullopt);
  EXPECT_EQ(packageNameOf("https://h/.."), std::nullopt);
}

}  // namespace
}  // namespace orvessa
