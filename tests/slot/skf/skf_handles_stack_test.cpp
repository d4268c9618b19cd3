// Handles: kinds, resolution under the slot lock, the same-token check, and closing with dependants.
#include <map>

#include "slot/skf/skf_call.h"
#include "tests/slot/skf/skf_stack_fixture.h"

namespace talv::skf_testing {
namespace {

using namespace qe::skf;

// Builds a linked set of handles for the token in slot 1 and checks how they resolve, close and go
// stale. MakeTree registers the nodes directly through the SkfNew functions instead of the SKF
// open calls, so the tests choose every link between parent and child themselves. Counts then
// reads how many handles of each kind remain, which shows what a close or delete took with it. The
// counts cover all trees made so far, so a test with two trees sees the sum.
struct Tree {
  u64 dev = 0, app = 0, cnt = 0, hash = 0, key = 0, mac = 0, agree = 0, devKey = 0;
};

class SkfHandlesTest : public SkfStackTest {
 protected:
  void SetUp() override {
    SkfStackTest::SetUp();
    // The token goes in first because StartSkf waits until one token is listed.
    PlugReadyToken();
    StartSkf();
  }
  // A device handle with one handle of every kind below it (a session key on the container and one on the
  // device alone).
  static Tree MakeTree() {
    Tree t;
    u64 magic = 0;
    // The checks here are EXPECT, since gtest's ASSERT macros return without a value and cannot
    // stand in a function that returns a Tree.
    EXPECT_EQ(SkfGetDevSlotMagic(1, &magic), 0u);
    EXPECT_EQ(SkfNewDevHandle({0, 1, magic}, &t.dev), 0u);
    BlkSkfAppNodeTag app;
    app.device = t.dev;
    app.slot = 1;
    std::strcpy(app.name, "BankApp");
    app.slotApp = 1;
    EXPECT_EQ(SkfNewAppHandle(app, &t.app), 0u);
    // Every tree uses the same container id 0x00020001 and application name, so a delete by either
    // one matches the handles of several trees at once.
    EXPECT_EQ(SkfNewCntHandle({0, t.dev, t.app, 1, 1, 0x00020001}, &t.cnt), 0u);
    BlkSkfHashNodeTag hash;
    hash.device = t.dev;
    hash.slot = 1;
    EXPECT_EQ(SkfNewHashHandle(hash, &t.hash), 0u);
    BlkSkfKeyNodeTag key;
    key.device = t.dev;
    key.application = t.app;
    key.container = t.cnt;
    key.slot = 1;
    EXPECT_EQ(SkfNewKeyHandle(key, &t.key), 0u);
    // The second key names no application or container, so it outlives the closing of both and
    // goes only with its device.
    key.application = key.container = 0;
    EXPECT_EQ(SkfNewKeyHandle(key, &t.devKey), 0u);
    // The MAC hangs on t.key, not on t.devKey, and therefore disappears when that one key is
    // closed.
    EXPECT_EQ(SkfNewMacHandle({0, t.key, t.dev, t.app, t.cnt, 1, 0}, &t.mac), 0u);
    EXPECT_EQ(SkfNewAgreeHandle({0, t.dev, t.app, t.cnt, 1, 0, 0, 0}, &t.agree), 0u);
    return t;
  }
  // Entries follow the numeric order of the kinds, 0 for device up to 6 for agreement, which the
  // expected lists below rely on.
  static std::vector<u32> Counts() {
    std::vector<u32> counts;
    for (u32 kind = 0; kind < kSkfHandleKinds; ++kind) counts.push_back(SkfHandleCount(EnSkfHandleKind(kind)));
    return counts;
  }
};

TEST_F(SkfHandlesTest, HandlesCarryTheirKindInTheTopByteAndResolveToTheirSlot) {
  const Tree t = MakeTree();
  const std::pair<u64, u32> kinds[] = {{t.dev, 0}, {t.app, 1}, {t.cnt, 2}, {t.hash, 3},
                                       {t.key, 4}, {t.mac, 5}, {t.agree, 6}};
  for (const auto &[handle, kind] : kinds) {
    EXPECT_EQ(SkfHandleKind(handle), kind);
    // The device kind is 0, so a device handle with empty low bits would equal the null handle.
    EXPECT_NE(handle & 0xFFFFFF, 0u);
    u32 slot = 0;
    u64 device = 0;
    ASSERT_EQ(SkfHandleGetSlotId(handle, &slot, &device), 0u);
    EXPECT_EQ(slot, 1u);
    EXPECT_EQ(device, t.dev);
  }
  // In turn: null, kind 7 just past the last one, kind 0xFF, a valid handle with bit 32 set, and
  // one whose low bit is flipped. None may be cut down or rounded to a live handle.
  for (u64 bad : {u64{0}, u64{0x07000001}, u64{0xFF000001}, (t.app | (u64{1} << 32)), (t.app ^ 0x1)}) {
    u32 slot = 99;
    EXPECT_EQ(SkfHandleGetSlotId(bad, &slot, nullptr), SAR_INVALIDHANDLEERR) << std::hex << bad;
  }
}

TEST_F(SkfHandlesTest, ResolutionLocksTheSlotAndChecksTheKind) {
  const Tree t = MakeTree();
  {
    SkfCall call("test");
    std::shared_ptr<BlkSkfAppNodeTag> app;
    ASSERT_EQ(call.Resolve(SkfHandleOut(t.app), &app), 0u);
    // While slot 1 is held the word reads 0x01000001; SkfEnd below returns it to 0.
    EXPECT_EQ(*call.lockWord(), (1u << 24) | 1u);
    EXPECT_STREQ(app->name, "BankApp");
    std::shared_ptr<BlkSkfDevNodeTag> dev;
    EXPECT_EQ(call.Resolve(SkfHandleOut(t.dev), &dev), 0u) << "the held lock is reused";
    EXPECT_EQ(SkfEnd("test", 0, call.lockWord()), SAR_OK);
    EXPECT_EQ(*call.lockWord(), 0u);
  }
  SkfCall call("test");
  std::shared_ptr<BlkSkfDevNodeTag> dev;
  EXPECT_EQ(call.Resolve(SkfHandleOut(t.app), &dev), SAR_INVALIDHANDLEERR) << "an application is no device";
  std::shared_ptr<BlkSkfCntNodeTag> cnt;
  EXPECT_EQ(call.Resolve(SkfHandleOut(t.key), &cnt), SAR_INVALIDHANDLEERR);
}

TEST_F(SkfHandlesTest, ClosingAHandleClosesItsDependants) {
  // Remaining handles per kind (device, app, container, hash, key, MAC, agreement) after each close.
  struct Case {
    const char *what;
    // A pointer to member picks the handle to close, so each case can run on a fresh tree.
    u64 Tree::*handle;
    u32 (*close)(u64);
    std::vector<u32> remaining;
  } cases[] = {
      {"device", &Tree::dev, SkfCloseDevHandle, {0, 0, 0, 0, 0, 0, 0}},
      {"application", &Tree::app, SkfCloseAppHandle, {1, 0, 0, 1, 1, 0, 0}},
      {"container", &Tree::cnt, SkfCloseCntHandle, {1, 1, 0, 1, 1, 0, 0}},
      {"session key", &Tree::key, SkfCloseHandle, {1, 1, 1, 1, 1, 0, 1}},
      {"hash", &Tree::hash, SkfCloseHandle, {1, 1, 1, 0, 2, 1, 1}},
      {"MAC", &Tree::mac, SkfCloseHandle, {1, 1, 1, 1, 2, 0, 1}},
      {"agreement", &Tree::agree, SkfCloseHandle, {1, 1, 1, 1, 2, 1, 0}},
  };
  for (const Case &c : cases) {
    const Tree t = MakeTree();
    ASSERT_EQ(c.close(t.*c.handle), 0u) << c.what;
    EXPECT_EQ(Counts(), c.remaining) << c.what;
    // The result is ignored because the first case has already closed the device. For the others
    // this removes what was left, so the next case counts from zero.
    SkfCloseDevHandle(t.dev);
    ASSERT_EQ(Counts(), std::vector<u32>(7, 0));
  }
  const Tree t = MakeTree();
  // SkfCloseHandle takes only the kinds without a closer of their own.
  for (u64 h : {t.dev, t.app, t.cnt}) EXPECT_EQ(SkfCloseHandle(h), SAR_INVALIDHANDLEERR);
}

TEST_F(SkfHandlesTest, DeletingByNameOrContainerClosesEveryHandleOfIt) {
  const Tree a = MakeTree();
  const Tree b = MakeTree();
  u64 found = 0;
  ASSERT_EQ(SkfFindCntViaId(0x00020001, &found), 0u);
  // Both containers carry the id, and the test does not depend on which one is found.
  EXPECT_TRUE(found == a.cnt || found == b.cnt);
  ASSERT_EQ(SkfDeleteCnt(0x00020001), 0u);
  EXPECT_EQ(SkfHandleCount(SKF_HANDLE_CNT), 0u);
  EXPECT_EQ(SkfHandleCount(SKF_HANDLE_MAC), 0u);
  ASSERT_EQ(SkfDeleteApp(1, "BankApp"), 0u);
  EXPECT_EQ(SkfHandleCount(SKF_HANDLE_APP), 0u);
  // Finding nothing is still a success; only the zero handle tells the caller.
  ASSERT_EQ(SkfFindAppViaName(1, "BankApp", &found), 0u);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(SkfHandleCount(SKF_HANDLE_DEV), 2u);
}

TEST_F(SkfHandlesTest, AReplacedOrPulledTokenMakesOldHandlesAnswerDeviceRemoved) {
  const Tree t = MakeTree();
  host_.Pull(host_.Devices().front().session);
  // The removal must be noticed before the next token goes in, or the two steps could not be told
  // apart.
  ASSERT_EQ(WaitListed(0), std::vector<u32>{}) << "the slot layer noticed the removal";
  {
    SkfCall call("test");
    std::shared_ptr<BlkSkfAppNodeTag> app;
    EXPECT_EQ(call.Resolve(SkfHandleOut(t.app), &app), SAR_DEVICE_REMOVED) << "pulled";
  }
  PlugReadyToken();
  ASSERT_EQ(WaitListed(1), std::vector<u32>{1});
  SkfCall call("test");
  std::shared_ptr<BlkSkfAppNodeTag> app;
  // The new token is in slot 1 again, yet the old handles stay dead: their device node was made
  // with the magic read before the pull.
  EXPECT_EQ(call.Resolve(SkfHandleOut(t.app), &app), SAR_DEVICE_REMOVED) << "replaced";
  EXPECT_EQ(call.Resolve(SkfHandleOut(t.app), &app, false), 0u) << "closing needs no device check";
  EXPECT_EQ(SkfCloseDevHandle(t.dev), 0u);
  // The counts are of handles, not nodes: app still holds a reference to its node here.
  EXPECT_EQ(Counts(), std::vector<u32>(7, 0));
}

}  // namespace
}  // namespace talv::skf_testing
