// SkfEnd: the internal-to-SAR table, and the result override of hook entry 5.
#include <gtest/gtest.h>

#include <string>

#include "slot/skf/skf_hooks.h"
#include "slot/skf/skf_result.h"

namespace qe::skf {
namespace {

// Feeds internal codes to SkfEnd and checks the SAR code that comes out, first by the built-in
// mapping and then with a hook that may replace it. For PIN failures the last digit matters:
// 0xE06163C1 still has a try left and gives SAR_PIN_INCORRECT, while 0xE06163C0 has none and gives
// SAR_PIN_LOCKED.
TEST(SkfResult, InternalCodesMapToTheirSarCodes) {
  struct Row {
    u32 internal, sar;
  } rows[] = {
      {0, SAR_OK},
      {0x0A00002A, 0x0A00002A},  // SAR codes pass unchanged
      {0x0A000023, SAR_DEVICE_REMOVED},
      {0xE06163C0, SAR_PIN_LOCKED},
      {0xE0616983, SAR_PIN_LOCKED},
      {0xE06163C1, SAR_PIN_INCORRECT},
      {0xE06163C3, SAR_PIN_INCORRECT},
      {0xE06163CF, SAR_PIN_INCORRECT},
      {0xE0600003, SAR_INDATAERR},
      {0xE0600004, SAR_INDATALENERR},
      {0xE0600005, SAR_BUFFER_TOO_SMALL},
      {0xE0603001, SAR_NOTSUPPORTYETERR},
      {0xE0603002, SAR_MEMORYERR},
      {0xE0603003, SAR_FAIL},
      {0xE0603006, SAR_FAIL},
      {0xE0603007, SAR_FAIL},
      {0xE0603004, SAR_INVALIDPARAMERR},
      {0xE0603005, SAR_INVALIDHANDLEERR},
      {0xE0603008, SAR_TIMEOUTERR},
      {0xE0601000, SAR_NOTINITIALIZEERR},
      {0xE0616982, 0x0A100016},
      {0xE0603000, SAR_FAIL},  // any other code
      {0xE0FFFFFF, SAR_FAIL},
      {0xE061698A, SAR_FAIL},
  };
  for (const Row &row : rows) {
    // Zero means that no slot is held, so SkfEnd can run without a token.
    u32 lockWord = 0;
    EXPECT_EQ(SkfEnd("QeSKF_Test", row.internal, &lockWord), row.sar) << std::hex << row.internal;
  }
}

struct OverrideLog {
  static std::string &Name() {
    static std::string name;
    return name;
  }
  // Answers 1 with its own result for 0xE0603004 alone; any other code gets 0, which leaves the
  // mapping in force.
  static u32 Hook(const char *operation, u32 code, u32 *result) {
    Name() = operation;
    if (code != 0xE0603004) return 0;
    *result = 0x12345678;
    return 1;
  }
};

TEST(SkfResult, HookEntryFiveDecidesTheResultWhenItAnswersOne) {
  // Starting from a copy of the shipped table keeps its other entries and leaves the global one
  // untouched.
  BlkCustFunSkfTag table = gc_blkCustFunSkf;
  table.EndOverride = OverrideLog::Hook;
  SetSkfHooksForTesting(&table);
  u32 lockWord = 0;
  EXPECT_EQ(SkfEnd("QeSKF_VerifyPIN", 0xE0603004, &lockWord), 0x12345678u) << "unmapped";
  EXPECT_EQ(OverrideLog::Name(), "QeSKF_VerifyPIN");
  EXPECT_EQ(SkfEnd("QeSKF_EnumDev", 0xE0603005, &lockWord), SAR_INVALIDHANDLEERR) << "hook answered 0";
  EXPECT_EQ(OverrideLog::Name(), "QeSKF_EnumDev");
  // The table is a local, and this plain TEST has no fixture to take it out afterwards.
  SetSkfHooksForTesting(nullptr);
}

TEST(SkfResult, TheShippedHookTable) {
  EXPECT_EQ(gc_blkCustFunSkf.size, 0x70u);
  EXPECT_EQ(gc_blkCustFunSkf.VerifyPin, CustSkfVerifyPin);
  EXPECT_EQ(gc_blkCustFunSkf.VerifyCachePin, PlatformSkfVerifyCachePin);
  // With no override shipped, the mapping alone decides the result.
  EXPECT_EQ(gc_blkCustFunSkf.EndOverride, nullptr);
  EXPECT_EQ(gc_blkCustFunSkf.PinCheck, nullptr);
  EXPECT_EQ(gc_blkCustFunSkf.WaitForDevEvent, nullptr);
  EXPECT_EQ(gc_blkCustFunSkf.AppCreate, nullptr);
}

}  // namespace
}  // namespace qe::skf
