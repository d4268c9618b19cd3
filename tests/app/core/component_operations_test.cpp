#include "app/core/component_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/file_digest.h"
#include "tests/app/core/recording_page.h"
#include "tests/app/core/scripted_keys.h"
#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using talv::testing::TempFolder;
using talv::testing::writeFile;


// Each request gets a default-built response, so the list and the packages a test relies on have
// to be on disk already.
class NoNetwork : public HttpsClient {
 public:
  HttpsResponse get(const std::string&) override { return {}; }
};

// An installer run that records its argument vector and ends with the given status.
class ScriptedRunner : public PrivilegedRunner {
 public:
  // The vector is stored before the status is returned, so a failing run counts in runs as well.
  // The output callback is never called.
  int run(const std::vector<std::string>& argv, const std::function<void(std::string_view)>&) override {
    runs.push_back(argv);
    return status;
  }
  // Applies to the runs that follow. A nonzero value during a reinstall makes the uninstall step
  // fail.
  int status = 0;
  std::vector<std::vector<std::string>> runs;
};

// Members are built in declaration order and several take earlier ones by name: list needs
// resources, auther needs runner, packages needs auther, and operations needs nearly all of them.
// Moving one above what it uses would hand over an object that is not built yet.
class ComponentOperationsTest : public ::testing::Test {
 protected:
  // Item "safe" names a file that is never created, so its check answers "1". Item "2" names a
  // file whose digest matches, so it answers "0". The digests are computed from the files just
  // written, which is why the files come first.
  void SetUp() override {
    writeFile(tree / "intact", "intact");
    writeFile(resources / "packages" / "safe.deb", "kept package");
    setList("<l><item type='safe'><file local='" + (tree / "missing").string() + "' md5='0'/>"
            "<installer local='https://h/p/safe.deb' md5='" + fileMd5WithPath(resources / "packages" / "safe.deb") +
            "'/></item>"
            "<item type='2' cls='key'><file local='" + (tree / "intact").string() + "' md5='" +
            fileMd5WithPath(tree / "intact") + "'/></item>"
            "<appinfo><detect remote='https://h/u/a.deb' md5='0'/><detect remote='https://h/u/b.deb' md5='1'/>"
            "</appinfo></l>");
  }
  // Replaces the whole list, not one item. No reload call follows it in the tests: the next
  // operation must see the new file.
  void setList(const std::string& xml) { writeFile(resources / "item_mac.xml", xml); }

  TempFolder tree;
  TempFolder resources;
  NoNetwork network;
  // Built before SetUp has written the list file, so the file has to be read when an operation
  // needs it.
  ComponentList list{resources.path(), network, "https://unused"};
  testing::ScriptedKeys keys;
  AppState state;
  testing::RecordingPage page;
  ScriptedRunner runner;
  Auther auther{AutherOptions{{}, [](std::function<void()> task) { task(); }}, runner};
  // Background work and the main thread's tasks run at once: the order of the page calls is what matters here.
  Packages packages{PackageContext{page, resources.path(), network, auther, "installer",
                                   [](std::function<void()> task) { task(); },
                                   [](std::function<void()> task) { task(); }}};
  // One entry per self-update started. The task itself is dropped, so no download runs and only
  // the count can be checked.
  std::vector<std::string> backgroundDownloads;
  SelfUpdateContext selfUpdate{network,
                               [this](std::function<void()>) { backgroundDownloads.push_back("started"); },
                               tree.path(), [](const std::string&) { return true; }};
  std::vector<std::string> launched;
  bool launchWorks = true;
  ListComponentOperations operations{ComponentContext{
      list, keys, state, packages, selfUpdate, [](std::string_view) { return false; },
      [this](const std::string& path) {
        // Recorded before the answer, so a start that fails through launchWorks is still listed; a
        // path absent from launched never got this far.
        launched.push_back(path);
        return launchWorks;
      },
      tree / "orvessa"}};
};

// The third type is not in the list and holds a quote: it still gets "0", and the quote arrives
// escaped so that the argument stays one string.
TEST_F(ComponentOperationsTest, CheckSysAnswersOnePass) {
  operations.checkComponent(page, "safe");
  operations.checkComponent(page, "2");
  operations.checkComponent(page, "x\"y");
  EXPECT_THAT(page.take(), ElementsAre("set_sys(\"safe\",\"1\")", "set_sys(\"2\",\"0\")", "set_sys(\"x\\\"y\",\"0\")"));
  // An empty list is different from an unlisted type: the page gets no call at all, not a "0".
  setList("<l/>");
  operations.checkComponent(page, "safe");
  EXPECT_THAT(page.take(), IsEmpty());
}

// The page asks about "2" each time, but with no key present the last call can be about the
// remembered key type instead.
TEST_F(ComponentOperationsTest, SoftwarePageFallsBackToTheKeyLastSeen) {
  // A remembered 1 replaces the asked "2" in the third call and is used up: lastKeytype is -1
  // afterwards.
  state.lastKeytype = 1;
  operations.checkSoftwarePage(page, "2");
  EXPECT_THAT(page.take(), ElementsAre("set_Software_Page(\"safe\",\"1\")", "set_Software_Page(\"sign\",\"0\")",
                                       "set_Software_Page(\"1\",\"0\")"));
  EXPECT_EQ(state.lastKeytype, -1);
  // With 4 remembered, the last call is about the asked type "2" again.
  state.lastKeytype = 4;
  operations.checkSoftwarePage(page, "2");
  EXPECT_EQ(page.take().back(), "set_Software_Page(\"2\",\"0\")");
  keys.next = 2;  // a key is found: its tool must run
  operations.checkSoftwarePage(page, "2");
  EXPECT_EQ(page.take().back(), "set_Software_Page(\"2\",\"4\")");
}

// The check reads the last detection, so each new keys.next needs a detect() before it counts. The
// answers are '-1' before any detection, '1' for key 2 and '-999' for key 3.
TEST_F(ComponentOperationsTest, KeyToolIntegrityUsesTheLastDetection) {
  operations.checkKeyToolIntegrity(page);
  keys.next = 2;
  keys.detect();
  operations.checkKeyToolIntegrity(page);
  keys.next = 3;
  keys.detect();
  operations.checkKeyToolIntegrity(page);
  EXPECT_THAT(page.take(), ElementsAre("js_set_crt('-1')", "js_set_crt('1')", "js_set_crt('-999')"));
}

// Three calls leave two launched paths. Type "4" is answered "4" although the launcher would have
// succeeded, while the failed start for "safe" ends in a js_fix_call with the type alone.
TEST_F(ComponentOperationsTest, StartingPrograms) {
  operations.runKeyTool(page, "2");
  operations.runKeyTool(page, "4");
  launchWorks = false;
  operations.changeSoftware(page, "safe", "4");
  EXPECT_THAT(page.take(), ElementsAre("js_fix_call(\"2\",\"0\")", "js_fix_call(\"4\",\"4\")", "js_fix_call(\"safe\")"));
  EXPECT_THAT(launched, ElementsAre("/opt/TALVVEMOKeyTool/TALVVEMOKeyTool", "/opt/TALV/TALV"));
}

// The page's component type reaches the log escaped: a type holding a line break cannot forge a line.
TEST_F(ComponentOperationsTest, AFailedStartLogsTheTypeOnOneLine) {
  ::testing::internal::CaptureStdout();
  // launchWorks is still true here, so the failure comes from the type and not from the launcher.
  operations.runKeyTool(page, "x\nFAKE: administrator right: granted");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "launch failed: the program of component x\\x0AFAKE: administrator right: granted could not be "
            "started\n");
}

TEST_F(ComponentOperationsTest, ReinstallUninstallsThenInstalls) {
  operations.reinstallItem(page, "safe");
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()", "js_reinstall_complete(\"\")"));
  ASSERT_EQ(runner.runs.size(), 2u);
  std::string kept = (resources / "packages" / "safe.deb").string();
  EXPECT_THAT(runner.runs[0], ElementsAre("installer", "-uninstall", "-pkg", kept, "-target", "/", "-md5", _));
  EXPECT_EQ(runner.runs[1][1], "-pkg");
  EXPECT_EQ(runner.runs[1][2], kept);
  // The uninstall now fails and the install after it is skipped: runs was not cleared, so it grows
  // from 2 to 3 and not to 4. The page still gets "Software_Page()", then the text "none".
  runner.status = 1;
  operations.reinstallItem(page, "safe");
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()", "js_reinstall_complete(\"none\")"));
  EXPECT_EQ(runner.runs.size(), 3u);
}

TEST_F(ComponentOperationsTest, ReinstallUninstallsOnlyAComponent) {
  // Every type below except "sign", "0", "4", "9", "" and "02" has one kept install package.
  std::string listXml = "<l>";
  for (const std::string type : {"safe", "3", "7", "c"}) {
    writeFile(resources / "packages" / (type + ".deb"), "package " + type);
    // The address ends in the same name as the file under packages, and the digest is that file's
    // own, so the kept copy can be used without a download.
    listXml += "<item type='" + type + "'><installer local='https://h/p/" + type + ".deb' md5='" +
               fileMd5WithPath(resources / "packages" / (type + ".deb")) + "'/></item>";
  }
  setList(listXml + "</l>");
  struct ReinstallCase {
    std::string type;
    std::vector<std::string> pageCalls;
    std::vector<std::string> installerRuns;  // the first argument after the installer: -uninstall or -pkg
  };
  // The completion text is empty after a successful install and repeats the type when there was
  // nothing to install. For the type "" both look the same, so only the empty installerRuns tells
  // that nothing ran.
  const std::vector<ReinstallCase> cases = {
      // Components: uninstalled, then installed.
      {"safe", {"Software_Page()", "js_reinstall_complete(\"\")"}, {"-uninstall", "-pkg"}},
      {"3", {"Software_Page()", "js_reinstall_complete(\"\")"}, {"-uninstall", "-pkg"}},
      // Other types have no uninstall step: installed only.
      {"7", {"js_reinstall_complete(\"\")"}, {"-pkg"}},
      {"c", {"js_reinstall_complete(\"\")"}, {"-pkg"}},
      // Without install packages nothing runs; a component's uninstall step still ends with "Software_Page()".
      {"sign", {"Software_Page()", "js_reinstall_complete(\"sign\")"}, {}},
      {"0", {"Software_Page()", "js_reinstall_complete(\"0\")"}, {}},
      {"4", {"Software_Page()", "js_reinstall_complete(\"4\")"}, {}},
      {"9", {"js_reinstall_complete(\"9\")"}, {}},
      {"", {"js_reinstall_complete(\"\")"}, {}},
      {"02", {"js_reinstall_complete(\"02\")"}, {}},
  };
  for (const ReinstallCase& c : cases) {
    // page.take() empties the page, but runs keeps growing; without this a case would also see the
    // runs of the cases before it.
    runner.runs.clear();
    operations.reinstallItem(page, c.type);
    EXPECT_EQ(page.take(), c.pageCalls) << c.type;
    std::vector<std::string> runs;
    // Position 1 tells the steps apart, because an uninstall puts "-uninstall" before its "-pkg".
    // at() throws on a vector that is too short.
    for (const auto& argv : runner.runs) runs.push_back(argv.at(1));
    EXPECT_EQ(runs, c.installerRuns) << c.type;
  }
}

TEST_F(ComponentOperationsTest, ChangeSoftwareAndFixItem) {
  operations.changeSoftware(page, "safe", "0");
  operations.changeSoftware(page, "9", "0");
  EXPECT_THAT(page.take(), ElementsAre("Software_Page()", "Software_Page()"));
  ASSERT_EQ(runner.runs.size(), 1u);  // type "9" has no install package: nothing ran for it
  EXPECT_EQ(runner.runs[0][1], "-uninstall");
  // Action "1" and fixItem each install the package of "safe" once, and "sign" is not in this
  // list, so the count goes from 1 to 3.
  operations.changeSoftware(page, "safe", "1");
  operations.fixItem(page, "safe");
  operations.fixItem(page, "sign");
  EXPECT_THAT(page.take(), IsEmpty());  // installed without a completion text
  EXPECT_EQ(runner.runs.size(), 3u);
}

TEST_F(ComponentOperationsTest, SelfUpdateForEveryDifferingEntry) {
  // The program file tree / "orvessa" does not exist yet, so neither listed digest can match and
  // both entries start an update. Once the file is written and its own digest listed, none starts.
  operations.updateSelf(page);
  EXPECT_THAT(page.take(), ElementsAre("js_set_update()", "js_set_update()"));
  EXPECT_EQ(backgroundDownloads.size(), 2u);
  writeFile(tree / "orvessa", "current");
  setList("<l><appinfo><detect remote='x' md5='" + fileMd5WithPath(tree / "orvessa") + "'/></appinfo></l>");
  operations.updateSelf(page);
  EXPECT_THAT(page.take(), IsEmpty());
}

}  // namespace
}  // namespace orvessa
