/*
 * Checks the verdict on an installed component, built from the files its list entry names and,
 * when a key is detected, from whether the key's tool is running. The fixture lays out files on
 * disk, and its check method passes a process test that records each name asked for and answers
 * with running. The codes returned by checkItemMd5 are tested directly.
 */
#include "app/core/component_check.h"

#include <gtest/gtest.h>

#include "app/core/file_digest.h"
#include "tests/support/temp_folder.h"

namespace orvessa {
namespace {

using talv::testing::TempFolder;
using talv::testing::writeFile;

// A small installed tree: one intact file, one changed file, one missing file.
class ComponentCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(tree / "intact.so", "intact");
    writeFile(tree / "changed.so", "changed on disk");
  }
  ListFileEntry intact() { return {(tree / "intact.so").string(), fileMd5WithPath(tree / "intact.so")}; }
  // Pairs the path of one file with the digest of another, so the file exists but its content does
  // not match.
  ListFileEntry changed() { return {(tree / "changed.so").string(), fileMd5WithPath(tree / "intact.so")}; }
  ListFileEntry missing() { return {(tree / "missing.so").string(), "0"}; }

  std::optional<std::string> check(const ComponentListDocument& list, const std::string& type, int keytype) {
    return checkComponent(list, type, keytype, lastKeytype, [this](std::string_view name) {
      asked.emplace_back(name);
      return running;
    });
  }

  TempFolder tree;
  // No test passes 9 as the key type, so a change of this value shows that checkComponent wrote
  // it.
  int lastKeytype = 9;
  bool running = false;
  std::vector<std::string> asked;
};

TEST_F(ComponentCheckTest, FirstFailingFileDecides) {
  // The order of the files decides the code: missing before changed gives 1, changed before
  // missing gives 2.
  ComponentListDocument list{{}, {}, {{"sign", "", {missing(), changed()}, {}}}};
  EXPECT_EQ(check(list, "sign", -1), "1");
  list.items[0].files = {changed(), missing()};
  EXPECT_EQ(check(list, "sign", -1), "2");
  list.items[0].files = {intact(), intact()};
  EXPECT_EQ(check(list, "sign", -1), "0");
  EXPECT_EQ(lastKeytype, -1);
  EXPECT_TRUE(asked.empty());  // no key detected: no process test
}

TEST_F(ComponentCheckTest, KeyToolMustRunWhenAKeyIsDetected) {
  ComponentListDocument list{{}, {}, {{"2", "key", {intact()}, {}}}};
  EXPECT_EQ(check(list, "2", 2), "4");
  EXPECT_EQ(asked, (std::vector<std::string>{"TALVVEMOKeyTool"}));
  EXPECT_EQ(lastKeytype, 2);
  running = true;
  EXPECT_EQ(check(list, "2", 2), "0");
}

TEST_F(ComponentCheckTest, TypesWithoutToolAndOtherTypes) {
  ComponentListDocument list{{}, {}, {{"4", "key", {intact()}, {}}, {"safe", "", {missing()}, {}}}};
  EXPECT_EQ(check(list, "4", 4), "0");
  EXPECT_EQ(check(list, "sign", 4), "0");  // items but none of the type
  EXPECT_EQ(check({}, "sign", 4), std::nullopt);
  EXPECT_TRUE(asked.empty());
}

TEST_F(ComponentCheckTest, FileCheckCodes) {
  // All files intact gives 1, a changed file 2 and a missing one -3; a type that the list does not
  // contain gives -999.
  ComponentListDocument list{{}, {}, {{"3", "key", {intact()}, {}}, {"2", "key", {intact(), changed()}, {}},
                                      {"1", "key", {missing(), intact()}, {}}}};
  EXPECT_EQ(checkItemMd5(list, "3"), 1);
  EXPECT_EQ(checkItemMd5(list, "2"), 2);
  EXPECT_EQ(checkItemMd5(list, "1"), -3);
  EXPECT_EQ(checkItemMd5(list, "0"), -999);
  EXPECT_EQ(checkItemMd5({}, "3"), -999);
}

}  // namespace
}  // namespace orvessa
