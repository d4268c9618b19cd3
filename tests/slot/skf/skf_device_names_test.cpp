// Device names: upper case in lists, lower case in events, either case of the digits read.
#include <gtest/gtest.h>

#include "slot/skf/skf_device_names.h"

namespace qe::skf {
namespace {

TEST(SkfDeviceNames, UpperCaseForTheListAndLowerCaseForEvents) {
  EXPECT_EQ(SkfDevName(1), "QETOKEN00000001");
  EXPECT_EQ(SkfDevName(26), "QETOKEN0000001A");
  EXPECT_EQ(SkfDevName(26, DigitCase::Lower), "QETOKEN0000001a");
  EXPECT_EQ(SkfDevName(10, DigitCase::Lower), "QETOKEN0000000a");
}

TEST(SkfDeviceNames, ParsedStrictlyForConnectAndLooselyForState) {
  struct Case {
    const char *name;
    bool exact;
    bool ok;
    u32 slot;
  } cases[] = {
      {"QETOKEN00000001", true, true, 1},
      {"QETOKEN0000000a", true, true, 10},
      {"QETOKEN0000000A", true, true, 10},
      {"QETOKEN0000001", true, false, 0},    // 14 characters
      {"QETOKEN000000011", true, false, 0},  // 16 characters
      {"qetoken00000001", true, false, 0},   // lower-case prefix
      {"QETOKEN0000000G", true, false, 0},   // not a digit
      {"QETOKEN 0000001", true, false, 0},
      {"QETOKEN000000011", false, true, 1},  // characters after the fifteenth are ignored
      {"QETOKEN0000000G", false, false, 0},
      {"QETOKEN", false, false, 0},
      {"", false, false, 0},
      {nullptr, false, false, 0},
  };
  for (const Case &c : cases) {
    u32 slot = 0;
    EXPECT_EQ(SkfParseDevName(c.name, c.exact, &slot), c.ok) << (c.name ? c.name : "null");
    if (c.ok) {
      EXPECT_EQ(slot, c.slot) << c.name;
    }
  }
}

}  // namespace
}  // namespace qe::skf
