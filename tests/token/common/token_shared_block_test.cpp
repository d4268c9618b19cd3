// Naming and stamping of the per-token shared blocks both card families use.
#include "token/common/token_shared_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/runtime/qe_result.h"
#include "tests/common/runtime/fake_clock.h"

namespace {

TEST(TokenSharedBlock, NamesFollowTheFamilyAndTheSerial) {
  const u8 serial[] = {0x51, 0x4C, 0x00, 0xAB};
  char name[1024];
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(tokenFormatShmName(1, serial, sizeof serial, name, sizeof name), 0u);
  EXPECT_STREQ(name, "FATTOKEN_630_514C00AB");
  // The buffer was filled with 'x' beforehand, so a zero in its last byte shows that the call
  // clears the room behind the name, not just one byte after it.
  EXPECT_EQ(name[sizeof name - 1], '\0') << "the rest is zero-filled";
  ASSERT_EQ(tokenFormatShmName(2, serial, sizeof serial, name, sizeof name), 0u);
  EXPECT_STREQ(name, "GMTOKEN_630_514C00AB");
  // Every refusal leaves the output zeroed, never the name of an earlier call.
  char small[21];  // "FATTOKEN_630_514C00AB" and its NUL need 22
  std::memset(small, 'x', sizeof small);
  // As hex, 257 bytes would take 514 digits, which still fit the 1024 bytes of name after the
  // 13-character prefix. The refusal therefore comes from the limit on the id's length, not from
  // the room.
  u8 long_id[257] = {};
  struct Case {
    const char *what;
    u32 type;
    const u8 *id;
    u32 idLen;
    char *out;
    u32 outSize;
    u32 rc;
  } cases[] = {
      {"another token type", 3, serial, sizeof serial, name, sizeof name, QE_ERR_NOT_SUPPORTED},
      {"a short buffer", 1, serial, sizeof serial, small, sizeof small, QE_ERR_BUFFER_TOO_SMALL},
      {"a long id", 1, long_id, sizeof long_id, name, sizeof name, QE_ERR_BUFFER_TOO_SMALL},
      {"no id bytes", 2, nullptr, 4, name, sizeof name, QE_ERR_INVALID_PARAM},
  };
  for (const Case &c : cases) {
    // Puts a valid name into the buffer before each refusal, so that a refusal which left the
    // output alone would fail the count of zeros below.
    ASSERT_EQ(tokenFormatShmName(2, serial, sizeof serial, name, sizeof name), 0u);
    EXPECT_EQ(tokenFormatShmName(c.type, c.id, c.idLen, c.out, c.outSize), c.rc) << c.what;
    EXPECT_EQ(std::count(c.out, c.out + c.outSize, '\0'), static_cast<long>(c.outSize)) << c.what;
  }
}

// A fixed name (a fuzz target's own block) stands for every serial of both families, and the checks on
// type, id and room still hold.
TEST(TokenSharedBlock, AFixedNameReplacesTheSerialsName) {
  const u8 serial[] = {0x51, 0x4C, 0x00, 0xAB};
  u8 longId[257] = {};
  char name[64], small[8];
  qe::token::SetSharedBlockNameForTesting("fuzz_block");
  for (u32 type : {1u, 2u}) {
    ASSERT_EQ(tokenFormatShmName(type, serial, sizeof serial, name, sizeof name), 0u) << type;
    EXPECT_STREQ(name, "fuzz_block") << type;
  }
  EXPECT_EQ(tokenFormatShmName(3, serial, sizeof serial, name, sizeof name), QE_ERR_NOT_SUPPORTED);
  EXPECT_EQ(tokenFormatShmName(1, longId, sizeof longId, name, sizeof name), QE_ERR_BUFFER_TOO_SMALL);
  // The room is checked against the fixed name too: "fuzz_block" needs 11 bytes with its NUL and
  // small has 8.
  EXPECT_EQ(tokenFormatShmName(1, serial, sizeof serial, small, sizeof small), QE_ERR_BUFFER_TOO_SMALL);
  // The fixed name stays in force until it is reset with nullptr; without this, later tests in the
  // same process would get it in place of their serial's name.
  qe::token::SetSharedBlockNameForTesting(nullptr);
  ASSERT_EQ(tokenFormatShmName(1, serial, sizeof serial, name, sizeof name), 0u);
  EXPECT_STREQ(name, "FATTOKEN_630_514C00AB");
}

// With the clock at 100000 the window is 800 wide and includes its edge: 99200 is 800 old and
// accepted, 99199 is 801 old and refused. A stamp even one ahead of the clock is refused, as are 0
// and kTokenNoStamp.
TEST(TokenSharedBlock, OnlyARecentStampFromThePastIsTrusted) {
  qe::testing::FakeClock clock(100000);
  qe::ScopedClock scoped(clock);
  struct Case {
    u64 stamp;
    bool recent;
  } cases[] = {{100000, true},  {99200, true},        {99199, false}, {100001, false},
               {5000000, false}, {kTokenNoStamp, false}, {0, false}};
  for (const Case &c : cases) EXPECT_EQ(tokenCheckLastAccessTime(c.stamp) != 0, c.recent) << c.stamp;
}

// A stamp slightly ahead of the clock is kept (100500 against 100000), so it does not step back;
// one far ahead (900000) is replaced by the current time. The process id is written in both cases.
TEST(TokenSharedBlock, StampsMoveForwardAndNameTheProcess) {
  qe::testing::FakeClock clock(100000);
  qe::ScopedClock scoped(clock);
  struct Case {
    u64 before;
    u64 after;
  } cases[] = {{kTokenNoStamp, 100000}, {5000, 100000}, {100500, 100500}, {900000, 100000}};
  for (const Case &c : cases) {
    u64 stamp = c.before, pid = 0;
    tokenUpdateLastAccessTime(&stamp, &pid);
    EXPECT_EQ(stamp, c.after) << c.before;
    EXPECT_EQ(pid, static_cast<u64>(getpid()));
  }
  // A word of 0 holds no earlier wake time, so no sleep is reported, but the word is filled in for
  // the next comparison.
  u64 word = 0;
  EXPECT_EQ(tokenCheckSleepResume(&word), 0u);
  EXPECT_EQ(word, 1u);
}

}  // namespace
