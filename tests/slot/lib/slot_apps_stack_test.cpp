// Applications by name on the emulated Fat token through the real stack, with the single configured
// application (mode 2), and the argument checks of the application and container operations.
#include <string>

#include "tests/slot/lib/slot_fat_fixture.h"

namespace talv::slot_testing {
namespace {

// Exercises the application calls of the slot library with application mode 2 and the name
// BankApp, both set before the token is plugged and the library started. One test follows that
// name through enumeration, opening and deletion. The other gathers the return codes of refused
// calls in a table and compares them afterwards. Both work on slot 1, which the set-up waits for.
class SlotAppsTest : public SlotFatStackTest {
 protected:
  void SetUp() override {
    SlotFatStackTest::SetUp();
    PlatConfig().fatAppMode = 2;
    std::snprintf(PlatConfig().appName, sizeof PlatConfig().appName, "%s", "BankApp");
    PlugFatToken();
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  }
};

TEST_F(SlotAppsTest, TheConfiguredApplicationIsTheOnlyOneListedAndOpened) {
  u32 len = 0;
  ASSERT_EQ(SlotAppEnum(1, nullptr, &len), 0u);
  EXPECT_EQ(len, 9u) << "the name, its NUL and the list's NUL";
  char names[16] = {};
  // Four bytes cannot hold the nine needed. The length is set again afterwards because it carries
  // the room in and the used length out.
  len = 4;
  EXPECT_EQ(SlotAppEnum(1, names, &len), 0xE0600005u);
  len = sizeof names;
  ASSERT_EQ(SlotAppEnum(1, names, &len), 0u);
  // The explicit count of 9 keeps both NULs; without it the expected string would end after the 7
  // letters.
  EXPECT_EQ(std::string(names, len), std::string("BankApp\0\0", 9));

  u32 app = 0;
  ASSERT_EQ(SlotAppOpen(1, "BankApp", &app), 0u);
  EXPECT_EQ(app, 1u) << "application index 0 on slot 1";
  EXPECT_EQ(SlotAppOpen(1, "Other", &app), 0xE060310Au);
  EXPECT_EQ(SlotAppDelete(1, "BankApp"), 0u) << "mode 2 deletes nothing";
  // Opening once more shows that the successful delete left the application in place.
  ASSERT_EQ(SlotAppOpen(1, "BankApp", &app), 0u);
}

TEST_F(SlotAppsTest, RefusedArguments) {
  u32 handle = 0;
  const std::string longName(33, 'n'), longCnt(65, 'c');
  struct Case {
    const char *name;
    u32 rc, expected;
  } cases[] = {
      {"open without a name", SlotAppOpen(1, nullptr, &handle), 0xE0603004},
      {"open with 33 characters", SlotAppOpen(1, longName.c_str(), &handle), 0xE0603004},
      {"open with an empty name", SlotAppOpen(1, "", &handle), 0xE0603004},
      {"enumerate without a length", SlotAppEnum(1, nullptr, nullptr), 0xE0603004},
      {"delete without a name", SlotAppDelete(1, nullptr), 0xE0603004},
      {"container of 65 characters", SlotCntFind(1, longCnt.c_str(), &handle), 0xE0603004},
      // The family would find a free record for it: no caller receives one as a container.
      {"container with an empty name", SlotCntFind(1, "", &handle), 0xE0603004},
      {"container delete flags 0x40", SlotCntDelete(0x00020001, 0x40), 0xE0603004},
      {"container delete flags 0", SlotCntDelete(0x00020001, 0), 0xE0603004},
      {"id of kind 2", SlotGetIdViaHandle(1, 2, 0, &handle), 0xE0600007},
      {"id without a pointer", SlotGetIdViaHandle(1, 0, 0, nullptr), 0xE0600007},
      {"application information without a record", SlotAppGetInfo(1, nullptr), 0xE0603004},
  };
  // The calls already ran while the table was initialised, in row order; this loop only compares,
  // so one wrong code does not hide the others.
  for (const Case &c : cases) EXPECT_EQ(c.rc, c.expected) << c.name;
  u32 id = 0;
  // The handle has 2 in its upper half and 1 in its lower, so the answer 1 cannot come from the
  // upper half.
  ASSERT_EQ(SlotGetIdViaHandle(0x00020001, 1, 0, &id), 0u);
  EXPECT_EQ(id, 1u);
}

}  // namespace
}  // namespace talv::slot_testing
