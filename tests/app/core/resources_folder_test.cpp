/*
 * Checks how the customer's resources folder is chosen and filled, and where the installed files
 * are looked for. Seeding copies the installed folder into the customer's: program files are
 * overwritten, while a settings database or list that is already there stays. The remaining tests
 * compare the paths chosen from the option, the environment and the program's own location.
 */
#include "app/core/resources_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

using talv::testing::readFile;
using talv::testing::TempFolder;
using talv::testing::writeFile;

class ResourcesFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(installed / "Palindor.html", "page v2");
    writeFile(installed / "tuopan.svg", "image");
    writeFile(installed / "Zozuv.db", "seed settings");
  }
  TempFolder installed;
  TempFolder home;
};

TEST_F(ResourcesFolderTest, FirstStartCopiesEverythingIntoAPrivateFolder) {
  // Neither data nor orvessa exists yet, so seeding has to create both levels.
  std::filesystem::path folder = home / "data" / "orvessa";
  ASSERT_TRUE(seedResourcesFolder(folder, installed.path()));
  EXPECT_EQ(readFile(folder / "Palindor.html"), "page v2");
  EXPECT_EQ(readFile(folder / "Zozuv.db"), "seed settings");
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the owner has full access,
  // others have none.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ResourcesFolderTest, CustomerFilesAreKeptProgramFilesRefreshed) {
  writeFile(home / "Palindor.html", "page v1");
  writeFile(home / "Zozuv.db", "customer settings");
  writeFile(home / "item_mac.xml", "kept list");
  // A shipped list is present as well, so the kept one survives by rule and not for lack of a
  // source file.
  writeFile(installed / "item_mac.xml", "shipped list");
  ASSERT_TRUE(seedResourcesFolder(home.path(), installed.path()));
  EXPECT_EQ(readFile(home / "Palindor.html"), "page v2");
  EXPECT_EQ(readFile(home / "Zozuv.db"), "customer settings");
  EXPECT_EQ(readFile(home / "item_mac.xml"), "kept list");
  EXPECT_EQ(readFile(home / "tuopan.svg"), "image");
}

TEST_F(ResourcesFolderTest, MissingInstallOrUnwritableFolderFails) {
  EXPECT_FALSE(seedResourcesFolder(home / "r", home / "no-install"));
  // A plain file stands where a folder is needed, so creating the folder fails even for root,
  // which missing permissions would not ensure.
  writeFile(home / "file", "x");
  EXPECT_FALSE(seedResourcesFolder(home / "file" / "r", installed.path()));
}

TEST_F(ResourcesFolderTest, ChoiceOrder) {
  setenv("HOME", "/home/customer", 1);
  setenv("ORVESSA_RESOURCES", "/from/env", 1);
  setenv("XDG_DATA_HOME", "/data-home", 1);
  // Each step removes the source that won before. The option and ORVESSA_RESOURCES are used as
  // they stand; the data folders get orvessa appended.
  EXPECT_EQ(chooseResourcesFolder("/from/option"), "/from/option");
  EXPECT_EQ(chooseResourcesFolder(""), "/from/env");
  unsetenv("ORVESSA_RESOURCES");
  EXPECT_EQ(chooseResourcesFolder(""), "/data-home/orvessa");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(chooseResourcesFolder(""), "/home/customer/.local/share/orvessa");
}

TEST_F(ResourcesFolderTest, InstalledResourcesBesideTheProgramWin) {
  std::filesystem::create_directories(home / "orvessa-resources");
  EXPECT_EQ(installedResourcesFolder(home / "orvessa"), home / "orvessa-resources");
  EXPECT_EQ(installedInstallerCommand(home / "orvessa"), home / "orvessa-installer");
  // No orvessa-resources folder exists beside this program, so the path beside it is not chosen.
  EXPECT_NE(installedResourcesFolder(installed / "orvessa"), installed / "orvessa-resources");
}

// The installed program finds its resources and installer command below its own prefix, whichever prefix the
// install used (not the one the build was configured with).
TEST(InstalledLayout, FollowsThePrefixOfTheRunningProgram) {
  // The prefix is what stands before bin: /opt/talv/bin/orvessa gives /opt/talv, then
  // share/orvessa. An empty program path falls back to /usr/local.
  const struct {
    const char* program;
    const char* resources;
    const char* installer;
  } cases[] = {
      {"/usr/bin/orvessa", "/usr/share/orvessa", "/usr/libexec/orvessa/orvessa-installer"},
      {"/usr/local/bin/orvessa", "/usr/local/share/orvessa", "/usr/local/libexec/orvessa/orvessa-installer"},
      {"/opt/talv/bin/orvessa", "/opt/talv/share/orvessa", "/opt/talv/libexec/orvessa/orvessa-installer"},
      {"", "/usr/local/share/orvessa", "/usr/local/libexec/orvessa/orvessa-installer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(installedResourcesFolder(c.program), c.resources) << c.program;
    EXPECT_EQ(installedInstallerCommand(c.program), c.installer) << c.program;
  }
}

}  // namespace
}  // namespace orvessa
