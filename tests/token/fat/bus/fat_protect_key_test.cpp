// The protect-key update of the NMBQ product through the function list over the virtual bus: the counter and
// time block that goes with a 24-byte key on newer cards, the button on the token, and the other products.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/runtime/clock.h"
#include "tests/token/fat/bus/fat_token_bus_fixture.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_token.h"

namespace talv::fat_testing {
namespace {

// Starts from the fixture's product settings and replaces only the product code, whose four
// letters are packed with the first in the highest byte: 0x4E4D4251.
u32 NmbqConfig(BlkFatProductCfgTag *out) {
  ProductConfig(out);
  out->productCode = 'N' << 24 | 'M' << 16 | 'B' << 8 | 'Q';
  return 0;
}

// Gives 14 digits, year to second, in local time; fractions of a second are cut off. tm counts
// years from 1900 and months from 0, so 124 and 2 become 202403.
std::string LocalTime(i64 unixMicroseconds) {
  const time_t t = static_cast<time_t>(unixMicroseconds / 1000000);
  struct tm local {};
  localtime_r(&t, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

class FatProtectKeyTest : public FatTokenBusTest {
 protected:
  // The counter text is padded with zeros to 24 bytes and put into the card state before plugging,
  // so the driver meets it from the first command on.
  void PlugWithCounter(const std::string &counter) {
    fc::CardState state = fc::testing::sharedReady();
    state.protectKeyInfo.assign(counter.begin(), counter.end());
    state.protectKeyInfo.resize(24, 0);
    Plug(std::move(state));
    ASSERT_EQ(Connect(), 0u);
  }
  // The data of the logged protect-key command (80 33 00 00 Lc D2 len data).
  fc::Bytes SentData() {
    auto lock = card_->lock();
    // Returns the data of the first matching command only, so the log must be cleared between two
    // updates. The size check comes first because it guards the indexed bytes; an empty result
    // means that no such command carried data.
    for (const auto &c : card_->engine().log())
      if (c.command.size() > 7 && c.command[1] == 0x33 && c.command[5] == 0xD2)
        return fc::Bytes(c.command.begin() + 7, c.command.end());
    return {};
  }
  // Fills the key with A0, A1 and so on, so a misplaced byte shows. The length must fit the key
  // array.
  BlkFatProtectKeyParamTag Key(u32 len) {
    BlkFatProtectKeyParamTag p{};
    p.keyLen = len;
    for (u32 i = 0; i < len; ++i) p.key[i] = static_cast<u8>(0xA0 + i);
    return p;
  }
};

TEST_F(FatProtectKeyTest, OnlyTheNmbqProductUpdatesTheProtectKey) {
  PlugWithCounter("09");
  BlkFatProtectKeyParamTag p = Key(16);
  EXPECT_EQ(list_.UpdateProtectKey(kSlot, &p), FAT_ERR_NOT_SUPPORTED);
  EXPECT_TRUE(SentData().empty());
}

TEST_F(FatProtectKeyTest, ATwentyFourByteKeyTakesTheNextCounterAndTheLocalTime) {
  qe::fat::SetProductConfigSource(NmbqConfig);
  // The counter is two decimal digits and runs from 99 to 01, skipping 00.
  struct Case {
    const char *stored, *next;
  } cases[] = {{"09", "10"}, {"99", "01"}, {"41", "42"}};
  PlugWithCounter("00");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    {
      // The inner scope releases the card before the update needs it. Only the two digits are
      // replaced, without the closing zero of the text.
      auto lock = card_->lock();
      std::memcpy(card_->state().protectKeyInfo.data(), c.stored, 2);
      card_->engine().clearLog();
    }
    BlkFatProtectKeyParamTag p = Key(24);
    card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0});
    // The time is taken on both sides of the call because the second may change during it; either
    // one is accepted.
    const i64 before = qe::CurrentClock().UnixMicroseconds();
    ASSERT_EQ(list_.UpdateProtectKey(kSlot, &p), 0u);
    const i64 after = qe::CurrentClock().UnixMicroseconds();
    const fc::Bytes data = SentData();
    // After the 24 key bytes come 22 more: the next counter with "00" appended (4), the local time
    // (14) and four fixed bytes. A stored 09 is thus sent as "1000".
    ASSERT_EQ(data.size(), 24u + 22u);
    EXPECT_EQ(fc::Bytes(data.begin(), data.begin() + 24), fc::Bytes(p.key, p.key + 24));
    EXPECT_EQ(std::string(data.begin() + 24, data.begin() + 28), std::string(c.next) + "00");
    const std::string when(data.begin() + 28, data.begin() + 42);
    EXPECT_TRUE(when == LocalTime(before) || when == LocalTime(after)) << when;
    EXPECT_EQ(fc::Bytes(data.begin() + 42, data.end()), (fc::Bytes{0x11, 0x22, 0x33, 0x44}));
  }
}

TEST_F(FatProtectKeyTest, OtherKeysGoAloneAndARefusalOnTheTokenIsACancel) {
  qe::fat::SetProductConfigSource(NmbqConfig);
  PlugWithCounter("09");
  BlkFatProtectKeyParamTag p = Key(16);
  card_->button().queue(fc::ButtonStep{0, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.UpdateProtectKey(kSlot, &p), 0u);
  // With a 16-byte key the command carries the key alone, without counter or time, although the
  // card stores a counter.
  EXPECT_EQ(SentData(), fc::Bytes(p.key, p.key + 16));
  ClearLog();
  card_->button().queue(fc::ButtonStep{0, fc::UserAction::Refuse, 0});
  EXPECT_EQ(list_.UpdateProtectKey(kSlot, &p), FAT_ERR_USER_CANCEL);
  // The length field is set by hand, since Key would write that many bytes. No button step is
  // queued for the last two calls.
  p.keyLen = 65;
  EXPECT_EQ(list_.UpdateProtectKey(kSlot, &p), FAT_ERR_PARAM);
  EXPECT_EQ(list_.UpdateProtectKey(kSlot, nullptr), FAT_ERR_PARAM);
}

}  // namespace
}  // namespace talv::fat_testing
