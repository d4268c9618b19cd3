#include "app/core/app_config.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

TEST(AppConfigTest, DefaultsFollowTheBankHost) {
  AppConfig config = makeAppConfig(parseConfigText("# bank\nbank_host = 127.0.0.1:8443\n"));
  EXPECT_EQ(config.itemListUrl, "https://127.0.0.1:8443/perbank/ocx/Halvisto/item_mac.xml");
  EXPECT_EQ(config.helpUrl, "https://127.0.0.1:8443/cn/roru/grdzyx/dizo/zadevazo/202012/t20201217_52633.html");
  EXPECT_EQ(config.urlOpener, "xdg-open");
}

TEST(AppConfigTest, ExplicitValuesAndMalformedNumbers) {
  AppConfig config = makeAppConfig(parseConfigText(
      "item_list_url=https://list/x.xml\nca_file = /etc/ca.pem\nconnect_timeout_seconds = abc\n"
      "transfer_timeout_seconds = 20\nno equals sign\nunknown = 1\n"));
  EXPECT_EQ(config.itemListUrl, "https://list/x.xml");
  EXPECT_EQ(config.caFile, "/etc/ca.pem");
  EXPECT_EQ(config.connectTimeoutSeconds, 15);
  EXPECT_EQ(config.transferTimeoutSeconds, 20);
}

TEST(AppConfigTest, EnvironmentOverridesTheFile) {
  talv::testing::TempFolder folder;
  talv::testing::writeFile(folder / "orvessa.conf", "bank_host = file.example\nca_file = /file/ca.pem\n");
  setenv("ORVESSA_CA_FILE", "/env/ca.pem", 1);
  AppConfig config = loadAppConfig(folder / "orvessa.conf");
  unsetenv("ORVESSA_CA_FILE");
  EXPECT_EQ(config.caFile, "/env/ca.pem");
  EXPECT_EQ(config.bankHost, "file.example");
}

}  // namespace
}  // namespace orvessa
