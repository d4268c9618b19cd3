/*
 * Checks how settings text becomes an AppConfig: parsing into key and value pairs, filling in
 * defaults, and reporting what is ignored. Some tests feed text or values straight to the parser
 * and makeAppConfig; others write files to a temporary folder and go through loadAppConfig, which
 * adds environment variables and logging. Those variables belong to the whole process, so each
 * test that sets one removes it again before its expectations run. Log texts are compared by their
 * fixed parts, as the folder's path changes.
 */
#include "app/core/app_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <utility>
#include <vector>

#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

// The host alone is configured; both addresses are built from it with its port kept, and the
// comment line is skipped.
TEST(AppConfigTest, DefaultsFollowTheBankHost) {
  AppConfig config = makeAppConfig(parseConfigText("# bank\nbank_host = 127.0.0.1:8443\n"));
  EXPECT_EQ(config.itemListUrl, "https://127.0.0.1:8443/perbank/ocx/Halvisto/item_mac.xml");
  EXPECT_EQ(config.helpUrl, "https://127.0.0.1:8443/cn/roru/grdzyx/dizo/zadevazo/202012/t20201217_52633.html");
  EXPECT_EQ(config.urlOpener, "xdg-open");
}

// A number that cannot be read leaves its setting at 15, while the lines after it still take
// effect. The last expectation shows that the default is 300, so the 30 must have come from the
// text.
TEST(AppConfigTest, ExplicitValuesAndMalformedNumbers) {
  AppConfig config = makeAppConfig(parseConfigText(
      "item_list_url=https://list/x.xml\nca_file = /etc/ca.pem\nconnect_timeout_seconds = abc\n"
      "transfer_timeout_seconds = 20\nno equals sign\nunknown = 1\nauthorization_timeout_seconds = 30\n"));
  EXPECT_EQ(config.itemListUrl, "https://list/x.xml");
  EXPECT_EQ(config.caFile, "/etc/ca.pem");
  EXPECT_EQ(config.connectTimeoutSeconds, 15);
  EXPECT_EQ(config.transferTimeoutSeconds, 20);
  EXPECT_EQ(config.authorizationTimeoutSeconds, 30);
  EXPECT_EQ(AppConfig{}.authorizationTimeoutSeconds, 300);
}

TEST(AppConfigTest, EnvironmentOverridesTheFile) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "orvessa.conf", "bank_host = file.example\nca_file = /file/ca.pem\n");
  setenv("ORVESSA_CA_FILE", "/env/ca.pem", 1);
  AppConfig config = loadAppConfig(folder / "orvessa.conf");
  // Removed before the expectations, so the variable cannot leak into later tests. The host was
  // not overridden and must still come from the file.
  unsetenv("ORVESSA_CA_FILE");
  EXPECT_EQ(config.caFile, "/env/ca.pem");
  EXPECT_EQ(config.bankHost, "file.example");
}

// Each ignored line is reported with its number and why; the lines around it still count.
TEST(AppConfigTest, IgnoredLinesAreReportedWithTheirNumber) {
  struct IgnoredCase {
    const char* line;
    // The expected start of the message; the rest may follow.
    const char* why;
  };
  // Unprintable bytes must come out as visible escapes, hence the doubled backslashes in the
  // expected texts. 3601 lies just above the upper limit of 3600.
  const IgnoredCase cases[] = {
      {"no equals sign", "'no equals sign' has no '='"},
      {"bank_hots = x", "'bank_hots' is no setting"},
      {"\x01\x7F\xFFgarbage", "'\\x01\\x7F\\xFFgarbage' has no '='"},
      {"\x01\x02 = \x03", "'\\x01\\x02' is no setting"},
      {"connect_timeout_seconds = abc", "connect_timeout_seconds: 'abc' is no number of seconds from 1 to 3600"},
      {"idle_timeout_seconds = 3601", "idle_timeout_seconds: '3601' is no number"},
      {"bank_host = https://bank.example", "bank_host: 'https://bank.example' is an address; name the host alone"},
  };
  for (const IgnoredCase& c : cases) {
    std::vector<std::pair<size_t, std::string>> reported;
    ConfigValues values = parseConfigText(std::string("# bank\nhelp_url = https://help\n") + c.line + "\nca_file = /ca.pem\n",
                                          [&](size_t line, const std::string& why) { reported.emplace_back(line, why); });
    ASSERT_EQ(reported.size(), 1u) << c.line;
    EXPECT_EQ(reported[0].first, 3u) << c.line;
    // rfind with position 0 can match at the start alone, which makes this a test for a prefix.
    EXPECT_EQ(reported[0].second.rfind(c.why, 0), 0u) << reported[0].second;
    EXPECT_EQ(values, (ConfigValues{{"help_url", "https://help"}, {"ca_file", "/ca.pem"}})) << c.line;
  }
}

// An empty string means that the host is acceptable. A port is allowed, a scheme is not, even with
// a port behind it.
TEST(AppConfigTest, BankHostNamesAHostNotAnAddress) {
  EXPECT_EQ(bankHostProblem("127.0.0.1:8443"), "");
  EXPECT_EQ(bankHostProblem("bank.example"), "");
  EXPECT_NE(bankHostProblem("https://bank.example"), "");
  EXPECT_NE(bankHostProblem("http://bank.example:80"), "");
}

// The log names the file and the line of what is ignored, a file that is not one, and a variable it refuses.
TEST(AppConfigTest, LoadingLogsWhatItIgnores) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "orvessa.conf", "bank_host = file.example\nbank-host = other.example\n");
  // A folder with the name of a settings file: it exists but cannot be read as one, which must be
  // logged, unlike a missing file.
  std::filesystem::create_directories(folder / "folder.conf");
  setenv("ORVESSA_BANK_HOST", "https://env.example", 1);
  ::testing::internal::CaptureStdout();
  AppConfig fromFile = loadAppConfig(folder / "orvessa.conf");
  // Removed before the next two loads, so their hosts must equal the built-in default without help
  // from the environment.
  unsetenv("ORVESSA_BANK_HOST");
  AppConfig fromFolder = loadAppConfig(folder / "folder.conf");
  AppConfig fromNothing = loadAppConfig(folder / "missing.conf");
  std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(fromFile.bankHost, "file.example") << "the refused variable leaves the file's value";
  EXPECT_NE(log.find("settings: " + (folder / "orvessa.conf").string() + " line 2 ignored: 'bank-host' is no setting"),
            std::string::npos) << log;
  EXPECT_NE(log.find("settings: ORVESSA_BANK_HOST ignored: 'https://env.example' is an address"), std::string::npos)
      << log;
  EXPECT_EQ(fromFolder.bankHost, AppConfig{}.bankHost);
  EXPECT_NE(log.find("settings: " + (folder / "folder.conf").string() + " is not a file"), std::string::npos) << log;
  EXPECT_EQ(log.find("missing.conf"), std::string::npos) << "a missing file is no fault: " << log;
  EXPECT_EQ(fromNothing.bankHost, AppConfig{}.bankHost);
}

// A file of garbage logs a bounded number of lines, then how many more were ignored.
TEST(AppConfigTest, GarbageLogsABoundedNumberOfLines) {
  talv::testing::TempFolder folder;
  std::string garbage;
  // Each line is two control bytes without an equals sign, so all 100 are ignored.
  for (int i = 0; i < 100; ++i) garbage += "\x01\x02\n";
  talv::testing::writeFile(folder / "orvessa.conf", garbage);
  ::testing::internal::CaptureStdout();
  loadAppConfig(folder / "orvessa.conf");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("line 20 ignored"), std::string::npos) << log;
  EXPECT_EQ(log.find("line 21 ignored"), std::string::npos) << log;
  EXPECT_NE(log.find("orvessa.conf: 80 more lines ignored"), std::string::npos) << log;
}

TEST(AppConfigTest, PlaceholderHostOnlyWhenNothingNamesTheServer) {
  struct PlaceholderCase {
    ConfigValues values;
    bool placeholder;
  };
  // Naming either the host or the item list address is enough to end the placeholder state. The
  // ".cn" host shows that sharing the first part of the name does not count as a match, and the
  // last case that adding a port does not hide the placeholder.
  const PlaceholderCase cases[] = {
      {{}, true},
      {{{"bank_host", "127.0.0.1:8443"}}, false},
      {{{"item_list_url", "https://127.0.0.1/item_mac.xml"}}, false},
      {{{"bank_host", "ebank.talv.example.cn"}}, false},
      {{{"bank_host", "ebank.talv.example:8443"}}, true},
  };
  for (const PlaceholderCase& c : cases) {
    EXPECT_EQ(usesPlaceholderHost(makeAppConfig(c.values)), c.placeholder) << makeAppConfig(c.values).itemListUrl;
  }
}

}  // namespace
}  // namespace orvessa
