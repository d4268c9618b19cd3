// Token information and settings end to end: slot library, card family (Fat and GM), device layer, HID
// transport, virtual bus and the family's emulated token.
#include <algorithm>
#include <cstring>
#include <string>

#include "slot/lib/slot_info.h"
#include "tests/common/runtime/ipc_fork.h"
#include "tests/slot/lib/slot_gm_fixture.h"
#include "token/common/token_records.h"

namespace talv::slot_testing {
namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;

class SlotTokenOpsTest : public SlotFamilyStackTest {
 protected:
  void SetUp() override {
    SlotFamilyStackTest::SetUp();
    session_ = PlugToken();
  }
  // Started after any child process is forked, so the child's library state is its own.
  static void Start() {
    ASSERT_EQ(SlotLibInit(), 0u);
    ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
    RoutineLog::Get().Take();
  }
  uint64_t session_ = 0;
};

TEST_P(SlotTokenOpsTest, TokenInfoAndSlotInfoDescribeThePluggedToken) {
  Start();
  EXPECT_EQ(Label(), ExpectedLabel());
  EXPECT_EQ(SlotGetTokenInfo(1, nullptr), 0xE0603004u);
  EXPECT_EQ(SlotGetTokenInfo(2, nullptr), 0xE0603004u);
  BlkTokenInfoTag info{};
  info.size = kTokenInfoSizeV2;
  info.version = 2;
  EXPECT_EQ(SlotGetTokenInfo(2, &info), 0xE0603000u);
  BlkSlotInfoTag slotInfo{};
  ASSERT_EQ(SlotGetInfo(1, &slotInfo), 0u);
  EXPECT_EQ(slotInfo.flags & 0x3, 0x3u);
  EXPECT_NE(slotInfo.path[0], 0);
}

TEST_P(SlotTokenOpsTest, LabelWithinItsLimitsIsWrittenAndAnnouncedToAnotherProcess) {
  ForkedChild child([](ParentLink &parent) { return AwaitEvents(parent, 0x10); });
  Start();
  ASSERT_EQ(child.Receive(), 'r');
  // The configured limits, both inclusive.
  const u32 low = PlatConfig().labelMin, high = PlatConfig().labelMax;
  ASSERT_GE(low, 1u);
  ASSERT_LE(high, 32u);
  const std::string shortest(low, 'S'), longest(high, 'L');
  struct Case {
    std::string label;
    u32 rc;
  } cases[] = {{shortest.substr(1), 0xE0603004}, {shortest, 0}, {longest, 0}, {longest + "X", 0xE0603004}};
  for (const Case &c : cases) {
    EXPECT_EQ(SlotChangeLabel(1, c.label.c_str()), c.rc) << c.label.size();
    if (c.rc == 0) {
      EXPECT_EQ(Label(), c.label);
    }
  }
  EXPECT_EQ(Label(), longest);
  EXPECT_EQ(SlotChangeLabel(1, nullptr), 0xE0603004u);
  child.Send('c');
  EXPECT_EQ(child.Wait(), 0);
}

TEST_P(SlotTokenOpsTest, IdentifiersAreHandedOutWithinTheCallersRoom) {
  Start();
  using Reader = u32 (*)(u32, u8 *, u32 *);
  const std::string mediaId = ExpectedMediaId();
  struct Case {
    const char *name;
    Reader read;
    size_t length;
  };
  std::vector<Case> cases = {{"media id", SlotGetMediaId, mediaId.size()}};
  if (Gm()) {
    // The GM family's connect reports neither a media id nor a chip serial.
    u32 len = 0;
    EXPECT_EQ(SlotGetKspaId(1, nullptr, &len), 0xE0603001u);
    ASSERT_EQ(SlotGetChipSn(1, nullptr, &len), 0u);
    EXPECT_EQ(len, 0u);
  } else {
    cases.push_back({"KSPA id", SlotGetKspaId, mediaId.size()});
    cases.push_back({"chip SN", SlotGetChipSn, serial_.size()});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    u32 len = 0;
    ASSERT_EQ(c.read(1, nullptr, &len), 0u);
    EXPECT_EQ(len, c.length);
    u8 small[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    len = 3;
    EXPECT_EQ(c.read(1, small, &len), 0xE060300Cu);
    EXPECT_EQ(len, c.length);
    EXPECT_EQ(small[3], 0xAA);
    u8 room[64] = {};
    len = sizeof room;
    ASSERT_EQ(c.read(1, room, &len), 0u);
    ASSERT_EQ(len, c.length);
    if (c.read != SlotGetChipSn) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(room), len), mediaId);
    } else {
      EXPECT_EQ(fc::Bytes(room, room + len), serial_);
    }
    EXPECT_EQ(c.read(1, room, nullptr), 0xE0603004u);
  }
}

TEST_P(SlotTokenOpsTest, CharacterSetsLanguagesRandomAndWarningText) {
  Start();
  if (Gm()) {
    // The GM family keeps no character sets or languages on the token.
    u32 count = 0;
    EXPECT_EQ(SlotGetLangIdList(1, nullptr, &count), 0xE0603001u);
    EXPECT_EQ(SlotGetCharSetList(1, nullptr, &count), 0xE0603001u);
  } else {
    u32 count = 0;
    ASSERT_EQ(SlotGetLangIdList(1, nullptr, &count), 0u);
    ASSERT_GT(count, 0u);
    std::vector<u32> langs(count);
    u32 room = count - 1;
    if (count > 1) {
      EXPECT_EQ(SlotGetLangIdList(1, langs.data(), &room), 0xE060300Cu);
    }
    room = count;
    ASSERT_EQ(SlotGetLangIdList(1, langs.data(), &room), 0u);
    ASSERT_EQ(SlotSetLangId(1, langs.back()), 0u);
    u32 lang = 0xFF;
    ASSERT_EQ(SlotGetLangId(1, &lang), 0u);
    EXPECT_EQ(lang, langs.back());
    ASSERT_EQ(SlotGetCharSetList(1, nullptr, &count), 0u);
    std::vector<u32> sets(count);
    ASSERT_EQ(SlotGetCharSetList(1, sets.data(), &count), 0u);
    ASSERT_FALSE(sets.empty());
    ASSERT_EQ(SlotSetCharSet(1, sets.front()), 0u);
    u32 set = 0xFF;
    ASSERT_EQ(SlotGetCharSet(1, &set), 0u);
    EXPECT_EQ(set, sets.front());
    EXPECT_EQ(SlotGetCharSetList(1, nullptr, nullptr), 0xE0603004u);
    EXPECT_EQ(SlotGetLangId(1, nullptr), 0xE0603004u);
  }

  u8 random[32] = {};
  EXPECT_EQ(SlotGenRand(1, random, 0), 0xE0603004u);
  EXPECT_EQ(SlotGenRand(1, nullptr, 8), 0xE0603004u);
  EXPECT_EQ(SlotGenRand(1, random, sizeof random), 0u);
  EXPECT_NE(std::string(reinterpret_cast<char *>(random), sizeof random), std::string(sizeof random, '\0'));
  EXPECT_EQ(SlotSetWarningMsg(1, ""), 0xE0603004u);
  EXPECT_EQ(SlotSetWarningMsg(1, nullptr), 0xE0603004u);
}

TEST_P(SlotTokenOpsTest, FontTypeAcceptsOnlyItsTwoSizes) {
  Start();
  for (u32 size : {8u, 17u, 0u}) EXPECT_EQ(SlotSetFontType(1, size), 0xE0603004u) << size;
  EXPECT_EQ(SlotGetFontType(1, nullptr), 0xE0603004u);
}

INSTANTIATE_TEST_SUITE_P(Families, SlotTokenOpsTest, ::testing::Values(Family::Fat, Family::Gm), FamilyName);

// A pulled GM token is let go without a word: its default application was open, and the close command would
// go to whatever device the slot holds by then. Here a second token arrives before the next listing and takes
// the freed slot, so a close meant for the first token would reach (and close the application of) the second.
class SlotGmPullTest : public SlotTokenOpsTest {};

TEST_P(SlotGmPullTest, APulledTokenIsSentNothingAndItsSuccessorHearsNoCloseMeantForIt) {
  Start();
  host_.ClearLog();
  ASSERT_TRUE(host_.Pull(session_));
  ASSERT_TRUE(WaitForListed(DrvHidList, 0));
  const uint64_t successor = PlugGmToken(6);
  ASSERT_TRUE(WaitForListed(DrvHidList, 1));
  EXPECT_EQ(List(), std::vector<u32>{1});
  EXPECT_EQ(RoutineLog::Get().Take(), (Calls{{1, 0x2}, {1, 0x1}}));
  const auto log = host_.Log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const talv::usbhost::TransferRecord &t) {
                            return t.session == session_ && t.kind == talv::usbhost::TransferKind::ControlOut;
                          }),
            0);
  EXPECT_GT(std::count_if(log.begin(), log.end(),
                          [&](const talv::usbhost::TransferRecord &t) { return t.session == successor; }),
            0);
  auto lock = gmCard_->lock();
  for (const auto &c : gmCard_->engine().log())
    EXPECT_FALSE(c.command.size() >= 2 && c.command[0] == 0x80 && c.command[1] == 0x28) << "application close";
}

INSTANTIATE_TEST_SUITE_P(Gm, SlotGmPullTest, ::testing::Values(Family::Gm), FamilyName);

}  // namespace
}  // namespace talv::slot_testing
