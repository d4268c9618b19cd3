#include "app/core/self_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/core/js_text.h"
#include "tests/app/core/local_bank.h"
#include "tests/app/core/settings_fixture.h"
#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

using talv::testing::TempFolder;
using talv::testing::writeFile;

size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++found;
  return found;
}

constexpr const char* kListPath = "/perbank/ocx/Halvisto/item_mac.xml";

// A list of the given size with one web address (a kept copy without one makes the page's start wait).
std::string listOfSize(size_t bytes) {
  std::string head = "<list><data name='bank_url'>https://bank</data>", tail = "</list>";
  return head + std::string(bytes > head.size() + tail.size() ? bytes - head.size() - tail.size() : 0, ' ') + tail;
}

enum class Settings { seeded, empty, garbage };

struct SelfCheckCase {
  const char* name;
  size_t listBytes;  // 0: no server answers
  bool withPage;
  int exitCode;
  const char* failedCheck;  // named on standard error; empty when every check passes
  const char* listMessage;  // what the log says about the list, once
  Settings settings = Settings::seeded;
  bool trustsTheBank = true;  // false: no CA file names the bank's private CA
  const char* settingsFailure = "";  // after the settings file's name on standard error: SQLite's reason
};
void PrintTo(const SelfCheckCase& c, std::ostream* out) { *out << c.name; }

class SelfCheckTest : public ::testing::TestWithParam<SelfCheckCase> {
 protected:
  void TearDown() override {
    unsetenv("ORVESSA_ITEM_LIST_URL");
    unsetenv("ORVESSA_CA_FILE");
  }

  testing::LocalBank bank;
  TempFolder installed;
  TempFolder resources;
};

TEST_P(SelfCheckTest, ExitCodeAndMessagesNameTheFailedCheck) {
  const SelfCheckCase& c = GetParam();
  ASSERT_TRUE(bank.started());
  if (c.withPage) writeFile(installed / "Palindor.html", "<html></html>");
  if (c.settings == Settings::seeded) testing::makeSeedSettings(installed.path());
  else writeFile(installed / "Zozuv.db", c.settings == Settings::empty ? "" : std::string(300, '\x5A'));
  writeFile(installed / "item_mac.xml", listOfSize(0));
  std::string url = bank.server().url(kListPath);
  if (c.listBytes > 0) bank.server().serve(kListPath, listOfSize(c.listBytes));
  else bank.server().stop();
  setenv("ORVESSA_ITEM_LIST_URL", url.c_str(), 1);
  if (c.trustsTheBank) setenv("ORVESSA_CA_FILE", bank.caFile().c_str(), 1);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int exitCode = runSelfCheck(resources.path().string(), [] { return "1.0"; }, installed.path());
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(exitCode, c.exitCode) << out << err;
  EXPECT_EQ(count(out, c.listMessage), 1u) << "said once: " << out;
  // The list address was named, so the placeholder host is not in use.
  EXPECT_EQ(out.find("placeholder"), std::string::npos) << out;
  if (*c.failedCheck) {
    EXPECT_NE(err.find(std::string("self-check failed: ") + c.failedCheck), std::string::npos) << err;
  } else {
    EXPECT_NE(out.find("self-check: passed"), std::string::npos) << out;
    EXPECT_EQ(err.find("self-check failed"), std::string::npos) << err;
  }
  if (*c.settingsFailure) {
    // The file, the step and SQLite's reason, as the page's GetDbInfo gets them, then what to do; the file is
    // the user's and stays as it was.
    const std::filesystem::path file = resources / "Zozuv.db";
    const std::string failure = "the settings database " + file.string() + ": " + c.settingsFailure;
    // The failed check, its reason and what to do stand together, whichever other check failed as well.
    EXPECT_NE(err.find("self-check failed: the settings database " + file.string() + " opens and its settings "
                       "read\n  " + failure + "\n  what to do: move the file aside (for example to " +
                       file.string() + ".damaged); Orvessa seeds a new one with the default settings at its next "
                       "start, and never deletes it\n"),
              std::string::npos) << err;
    EXPECT_NE(out.find("GetDbInfo(" + jsonObjectOfTexts({}) + ", " + jsQuoted(failure) + ")"), std::string::npos)
        << out;
    EXPECT_EQ(talv::testing::readFile(file), talv::testing::readFile(installed / "Zozuv.db"));
  }
}

// The page lines show the scripts as a terminal may show them: a C1 control or a bidirectional override in a
// text of an answer (here a setting's name) is written as its script escape, never as itself.
TEST_F(SelfCheckTest, PageLinesEscapeWhatATerminalActsOn) {
  ASSERT_TRUE(bank.started());
  writeFile(installed / "Palindor.html", "<html></html>");
  ASSERT_TRUE(SettingsStore(testing::makeSeedSettings(installed.path())).addValue("a\u0085\u202Eb", "1"));
  writeFile(installed / "item_mac.xml", listOfSize(0));
  bank.server().serve(kListPath, listOfSize(300));
  setenv("ORVESSA_ITEM_LIST_URL", bank.server().url(kListPath).c_str(), 1);
  setenv("ORVESSA_CA_FILE", bank.caFile().c_str(), 1);
  ::testing::internal::CaptureStdout();
  runSelfCheck(resources.path().string(), [] { return "1.0"; }, installed.path());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\"a\\u0085\\u202eb\" : \"1\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\u0085"), std::string::npos) << out;
  EXPECT_EQ(out.find("\u202E"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfCheckTest,
    ::testing::Values(
        SelfCheckCase{"list arrived", 300, true, 0, "", "check: the component list from https://127.0.0.1"},
        SelfCheckCase{"no server", 0, true, 1, "the component list from https://127.0.0.1",
                      "component list: download failed ("},
        SelfCheckCase{"short answer", 100, true, 1, "the component list from https://127.0.0.1",
                      "the answer (100 bytes) is too short to be a list, which has at least 201 bytes"},
        SelfCheckCase{"no page", 300, false, 1, "the page ", "check: the page "},
        // The start and the page's first request both download; the same failure is logged once.
        SelfCheckCase{"bank's CA not named", 300, true, 1, "the component list from https://127.0.0.1",
                      "the server's certificate is not trusted: a private CA is named with the ca_file setting or "
                      "ORVESSA_CA_FILE",
                      Settings::seeded, false},
        SelfCheckCase{"empty settings database", 300, true, 1, "the settings database ",
                      "check: the component list from https://127.0.0.1", Settings::empty, true,
                      "its settings table cannot be read (SQLite: no such table: flag1)"},
        SelfCheckCase{"garbage settings database", 300, true, 1, "the settings database ",
                      "check: the component list from https://127.0.0.1", Settings::garbage, true,
                      "its settings table cannot be read (SQLite: file is not a database)"},
        SelfCheckCase{"no server and garbage settings database", 0, true, 1,
                      "the component list from https://127.0.0.1", "component list: download failed (",
                      Settings::garbage, true, "its settings table cannot be read (SQLite: file is not a database)"}));

}  // namespace
}  // namespace orvessa
