// GM connection, shared block and token information end to end: the default application at connect, the
// information served from the shared block, the reuse window, events and open counts between two processes,
// and a damaged block rebuilt from the card.
#include <cstring>

#include "common/runtime/shared_memory.h"
#include "tests/common/runtime/ipc_fork.h"
#include "tests/token/gm/bus/gm_token_bus_fixture.h"
#include "token/common/token_records.h"
#include "token/common/token_shared_block.h"
#include "token/fat/fat_token_cfg.h"
#include "token/funclist/container_info.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_hooks.h"
#include "token/gm/gm_not_offered.h"
#include "token/gm/gm_token_info.h"

namespace talv::gm_testing {
namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;
namespace shm = qe::gm::shm;

// The tests judge caching by traffic: the card's log is cleared before a step, and Seen then
// counts the commands whose first bytes match one of these prefixes. Connect fills or reuses a
// shared block, and GetInfo answers from it until something invalidates it. To see what gets
// rebuilt, tests move the clock, overwrite words of the block or let a forked process connect to
// the same token. The forked tests depend on a fixed exchange of single bytes, so both sides must
// send and receive in the same order.
const Bytes kDevInfo = {0x80, 0x04}, kAppOpen = {0x80, 0x26}, kAppClose = {0x80, 0x28}, kAppCreate = {0x80, 0x20};

// GetInfo reads the caller's room from the size field, so it is set before the call. A failure is
// only recorded here and the record is still returned.
BlkTokenInfoTag Info(BlkTokenFunListTag &list, u32 size = kTokenInfoSizeV2) {
  BlkTokenInfoTag info{};
  info.size = size;
  EXPECT_EQ(list.GetInfo(1, &info), 0u);
  return info;
}

class GmTokenConnectTest : public GmTokenBusTest {
 protected:
  // A second process on the same token: its own device layer and list, connected once the parent says go
  // and hands over its clock (both processes read one tick source, as on one machine), later by laterMs.
  int ConnectInChild(ParentLink &parent, const BlkDriverConfigTag &cfg, u64 laterMs, BlkTokenFunListTag &list) {
    // Each failing step has its own exit code, 1 to 4, which the parent sees in Wait; the callers
    // number their own failures from 5.
    if (DrvInit(&cfg) != 0 || !Arrived()) return 1;
    if (GMTokenGetFunList(&list) != 0) return 2;
    if (parent.Receive() != 'c') return 3;
    u64 tick = 0;
    // The tick arrives with its highest byte first, the order GoAhead sends. The cast to u8 keeps
    // a byte of 0x80 or more from being sign-extended over the bits already collected. Final bytes
    // 0x01, 0x2C give 1, then 0x12C, which is 300.
    for (int i = 0; i < 8; ++i) tick = tick << 8 | static_cast<u8>(parent.Receive());
    // The clock has to be set before Connect, because the age of the block decides between reuse
    // and rebuild: 0 ms later stays inside the 800 ms window, 801 ms falls outside it.
    clock_.SetTickMilliseconds(tick + laterMs);
    u8 head[16];
    BlkTokenConnectInfoTag info{};
    return list.Connect(kSlot, head, &info) != 0 ? 4 : 0;
  }
  void GoAhead(ForkedChild &child) {
    child.Send('c');
    const u64 now = clock_.TickMilliseconds();
    for (int i = 7; i >= 0; --i) child.Send(static_cast<char>(now >> (8 * i)));
  }
};

// With the application missing, two opens are expected instead of one, together with a creation.
// With the flag at 0 the card's application is left alone, although it is there.
TEST_F(GmTokenConnectTest, ConnectOpensOrCreatesTheDefaultApplicationAsConfigured) {
  struct Case {
    const char *name;
    u32 flag;
    bool appOnCard;
    size_t opens;
    bool created, defaultOpen;
  } cases[] = {
      {"application there", 1, true, 1, false, true},
      {"application missing", 1, false, 2, true, true},
      {"no default application", 0, true, 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.gmDefaultAppFlag = c.flag;
    gc::GmCardState state = c.appOnCard ? SharedReady() : gc::blankGmToken();
    Plug(std::move(state));
    ClearLog();
    ASSERT_EQ(Connect(), 0u);
    EXPECT_EQ(Seen(kAppOpen), c.opens);
    // The sum is taken first and then compared with zero, so either of the two commands counts as
    // a creation.
    EXPECT_EQ(Seen({0x80, 0x33}) + Seen(kAppCreate) != 0, c.created) << Log();
    EXPECT_NE(card_->state().appByName(kApp), nullptr);
    const BlkTokenInfoTag info = Info(list_);
    EXPECT_EQ(info.one, c.defaultOpen ? 1u : 0u);
    // Only the low 16 bits are compared. 0x40D and 0x405 differ by 0x08, the bit that is set when
    // the default application is open.
    EXPECT_EQ(info.flags & 0xFFFF, c.defaultOpen ? 0x40Du : 0x405u);
    if (c.defaultOpen) {
      EXPECT_EQ(info.userPinMaximum, 6u);
      EXPECT_EQ(Verify(kUserPin), 0u) << "the default application carries the configured user PIN";
    }
    // Each round plugs a new token and starts the device layer again, so the old connection, the
    // device layer and the device are taken down in that order first.
    list_.Disconnect(kSlot, 0);
    DrvFinal();
    host_.Pull(host_.Devices().front().session);
  }
}

TEST_F(GmTokenConnectTest, InformationIsReadFromTheCardOnceAndThenServedFromTheBlock) {
  PlugReady();
  ClearLog();
  ASSERT_EQ(Connect(), 0u);
  EXPECT_EQ(Seen(kDevInfo), 1u) << "cold: the device information is read at connect";
  ClearLog();
  BlkTokenInfoTag info = Info(list_);
  // Connect has already stored the device information, so the first query adds just the PIN
  // information and the second finds both in the block.
  EXPECT_EQ(Seen(), 1u) << "the default application's PIN information, once: " << Log();
  ClearLog();
  info = Info(list_);
  EXPECT_EQ(Seen(), 0u) << "warm: no command at all: " << Log();
  EXPECT_EQ(std::string(info.label, info.labelLen), "TALV GM Token");
  EXPECT_EQ(std::string(info.serial, info.serialLen), card_->state().serialText) << "the media id of this edition";
  EXPECT_EQ(info.version, 2u);
  EXPECT_EQ(info.tokenType, 2u);
  EXPECT_EQ(info.constant556, 2048u - 105);
  EXPECT_EQ(info.vid, 0x3C71);

  ASSERT_EQ(list_.ChangeLabel(kSlot, reinterpret_cast<const u8 *>("Renamed"), 7), 0u);
  ClearLog();
  info = Info(list_);
  EXPECT_EQ(Seen(kDevInfo), 1u) << "a new label invalidates the information";
  EXPECT_EQ(std::string(info.label, info.labelLen), "Renamed");
  ClearLog();
  Info(list_);
  EXPECT_EQ(Seen(), 0u);

  // The limit is inclusive: 32 characters, the labelMax of the fixture's configuration, are
  // accepted and 33 are refused.
  EXPECT_EQ(list_.ChangeLabel(kSlot, reinterpret_cast<const u8 *>("0123456789abcdef0123456789abcdef"), 32), 0u);
  EXPECT_EQ(list_.ChangeLabel(kSlot, reinterpret_cast<const u8 *>("0123456789abcdef0123456789abcdefX"), 33),
            GM_ERR_PARAM);
}

TEST_F(GmTokenConnectTest, TheOlderInformationFormIsFilledWithinItsSize) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  // A caller with room for the 392-byte form only: nothing past it is written.
  struct {
    BlkTokenInfoTag info;
    u8 guard[16];
  } room;
  // The fill makes any stray write visible. It also overwrites the size field, so the size is set
  // after it.
  std::memset(&room, 0xA5, sizeof room);
  room.info.size = kTokenInfoSizeV0;
  ASSERT_EQ(list_.GetInfo(kSlot, &room.info), 0u);
  EXPECT_EQ(room.info.size, kTokenInfoSizeV0);
  EXPECT_EQ(room.info.version, 0u);
  const u8 *past = reinterpret_cast<const u8 *>(&room.info) + kTokenInfoSizeV0;
  // Checks the bytes between the end of the short form and the end of the longest one, which a
  // GetInfo that ignored the caller's size would have filled.
  for (u32 i = 0; i < kTokenInfoSizeV2 - kTokenInfoSizeV0; ++i) ASSERT_EQ(past[i], 0xA5) << "byte " << i;
}

TEST_F(GmTokenConnectTest, TheBlockIsReusedWithinTheWindowAndRebuiltAfterIt) {
  ASSERT_NO_FATAL_FAILURE(PlugReadyAndLogIn());
  u32 cnt = 0;
  ASSERT_EQ(list_.CntCreate(kSlot, 0, "Box", &cnt), 0u);
  BlkGMTokenMngInfoTag *ctx = Context();
  // The container made above marks the block's contents. The event includes bit 0x08, after which
  // the token information is read again, so even the reused block costs one device information
  // command below.
  ASSERT_EQ(gmSetEvent(ctx, 0x18), 0u);
  struct Case {
    u64 advanceMs;
    bool reuse;
  } cases[] = {{800, true}, {801, false}};
  // The clock runs on between the rows: the second connect comes 801 ms after the first row's and
  // 1601 ms after the setup's, past the window either way.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.advanceMs);
    clock_.Advance(c.advanceMs);
    DrvSet(kSlot, DRV_PARAM_COS_CACHE, nullptr, 0);
    ClearLog();
    ASSERT_EQ(Connect(), 0u);
    ctx = Context();
    EXPECT_EQ(Seen(kDevInfo), 1u);
    const BlkAppIdInfoTag *app = qe::gm::AppRecord(ctx, 0);
    EXPECT_STREQ(app->name, kApp) << "application records survive";
    // Both rows expect the same total, so a rebuild that cleared the counters would show up in the
    // second one.
    EXPECT_EQ(qe::gm::BlockWord(ctx, shm::kCounters + 4 * shm::kCounterTotal), 2u) << "counters run on";
    EXPECT_EQ(qe::gm::CntRecord(ctx, 0)->name[0] != 0, c.reuse) << "container records are emptied on a rebuild";
    EXPECT_EQ(Seen(kAppOpen), c.reuse ? 0u : 1u) << "an invalid application record is opened again";
  }
}

TEST_F(GmTokenConnectTest, ADamagedBlockIsRebuiltFromTheCard) {
  PlugReady();
  struct Case {
    const char *name;
    u32 offset, value;
  } cases[] = {
      {"size word", shm::kSize, 0x10},
      {"token type", shm::kTokenType, 1},
      {"second-area offset", shm::kSecondAreaOffset, 0x1000},
      {"label length", shm::kTokenInfo + offsetof(BlkGMTokenInfoTag, labelLen), 0xFFFF},
      {"another slot", shm::kSlot, 7},
  };
  // All rows damage the same token's block, so each one also relies on the previous rebuild having
  // left a usable block. The container gives every row a record whose disappearance proves the
  // rebuild.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Connect(), 0u);
    BlkGMTokenMngInfoTag *ctx = Context();
    ASSERT_EQ(Verify(kUserPin), 0u);
    u32 cnt = 0;
    ASSERT_EQ(list_.CntCreate(kSlot, 0, "Box", &cnt), 0u);
    Info(list_);  // the token information valid again, so that its lengths count
    std::memcpy(ctx->block + c.offset, &c.value, 4);
    // The clock has not moved, so the reuse window is still open and only the damaged word can
    // cause the rebuild.
    ASSERT_EQ(Connect(), 0u);
    ctx = Context();
    EXPECT_EQ(qe::gm::BlockWord(ctx, shm::kSize), shm::kBlockSize);
    EXPECT_EQ(qe::gm::BlockWord(ctx, shm::kTokenType), 2u);
    EXPECT_EQ(qe::gm::BlockWord(ctx, shm::kSlot), kSlot);
    EXPECT_EQ(qe::gm::CntRecord(ctx, 0)->name[0], 0) << "nothing of the damaged block is trusted";
    const BlkTokenInfoTag info = Info(list_);
    EXPECT_EQ(std::string(info.label, info.labelLen), "TALV GM Token");
  }
}

TEST_F(GmTokenConnectTest, DeviceClassAndPinEntryKindShapeTheInformationAndTheMergedConfiguration) {
  struct Case {
    u16 pinEntryKind, deviceClass;
    u32 flags, verifyWord, changeWord;
  } cases[] = {{0, 0, 0x405, 0, 0}, {0, 5, 0x505, 0, 0}, {1, 0, 0x405, 2, 4}, {3, 0, 0x405, 5, 5}};
  // Without a default application the flags lack 0x08 and the PIN maximum stays 0, so the rows
  // differ only by device class and PIN entry kind. Class 5 adds 0x100: 0x405 becomes 0x505.
  cfg_.gmDefaultAppFlag = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pinEntryKind * 10 + c.deviceClass);
    gc::GmCardState state = SharedReady();
    state.pinEntryKind = c.pinEntryKind;
    state.deviceClass = c.deviceClass;
    Plug(std::move(state));
    ASSERT_EQ(Connect(), 0u);
    const BlkTokenInfoTag info = Info(list_);
    EXPECT_EQ(info.flags, c.flags);
    EXPECT_EQ(info.userPinMaximum, 0u);
    BlkTokenCfgTag *merged = nullptr;
    ASSERT_EQ(GetMergedTokenCfg(kSlot, &merged), 0u);
    EXPECT_EQ(merged->confirmMode, 1u);
    EXPECT_EQ(merged->byte2, c.verifyWord) << "read when a PIN is verified";
    EXPECT_EQ(merged->byte3, c.changeWord) << "read when a PIN is changed";
    list_.Disconnect(kSlot, 0);
    DrvFinal();
    host_.Pull(host_.Devices().front().session);
  }
}

TEST_F(GmTokenConnectTest, ABlockTooShortIsGrownAndRebuilt) {
  PlugReady();
  const std::string serial = card_->state().serialText;
  char name[1024];
  ASSERT_EQ(tokenFormatShmName(2, reinterpret_cast<const u8 *>(serial.data()), static_cast<u32>(serial.size()), name,
                               sizeof name),
            0u);
  BlkShmTag *shortBlock = nullptr;
  // Opened before Connect under the name the token's serial text yields, and held open until the
  // end, so that Connect meets an existing block of 4096 bytes instead of creating its own.
  ASSERT_EQ(QeShareMemOpen(name, 4096, &shortBlock), 0u);
  ASSERT_EQ(Connect(), 0u);
  BlkGMTokenMngInfoTag *ctx = Context();
  EXPECT_GE(ctx->blockSize, shm::kBlockSize);
  EXPECT_EQ(qe::gm::BlockWord(ctx, shm::kSize), shm::kBlockSize);
  const BlkTokenInfoTag info = Info(list_);
  EXPECT_EQ(std::string(info.label, info.labelLen), "TALV GM Token");
  QeShareMemClose(shortBlock);
}

TEST_F(GmTokenConnectTest, EventsReachTheOtherProcessAndTheCardCloseWaitsForTheLastOpener) {
  PlugToken(SharedReady());
  BlkDriverConfigTag cfg = config_;
  // Forked before this process starts its device layer, so the child inherits no thread state of it.
  ForkedChild child([this, cfg](ParentLink &parent) {
    BlkTokenFunListTag list{};
    if (int rc = ConnectInChild(parent, cfg, 0, list); rc != 0) return rc;
    BlkGMTokenMngInfoTag *ctx = nullptr;
    if (gmGetInfo(kSlot, &ctx) != 0) return 5;
    // One open is the parent's and one is this process's; both are counted in the shared record.
    if (qe::gm::AppRecord(ctx, 0)->sharedOpenCount != 2) return 6;
    u32 events = 0;
    // Nothing is pending right after connecting, so the event seen later must have been raised
    // after the 'o' below.
    if (list.PeekEvent(kSlot, 0, &events) != 0 || events != 0) return 7;
    parent.Send('o');
    if (parent.Receive() != 'l') return 8;
    // On a mismatch the exit code carries the low six bits of what arrived: no event gives 10, and
    // 0x08 would give 18.
    if (list.PeekEvent(kSlot, 0, &events) != 0 || events != 0x10) return 10 + static_cast<int>(events & 0x3F);
    // The event is handled before the information is asked for, so the new label must come through
    // although this process did not change it.
    if (list.HandleEvent(kSlot, events) != 0) return 9;
    BlkTokenInfoTag after{};
    after.size = kTokenInfoSizeV2;
    if (list.GetInfo(kSlot, &after) != 0 || std::string(after.label, after.labelLen) != "Renamed") return 60;
    list.Disconnect(kSlot, 0);
    DrvFinal();
    return 0;
  });
  Start();
  ASSERT_EQ(Connect(), 0u);
  ClearLog();
  GoAhead(child);
  ASSERT_EQ(child.Receive(), 'o');
  EXPECT_EQ(Seen(kAppOpen), 0u) << "the second process opened the application from the shared record";
  // The label and the event both come before the 'l', because the child peeks as soon as it
  // receives that byte.
  ASSERT_EQ(list_.ChangeLabel(kSlot, reinterpret_cast<const u8 *>("Renamed"), 7), 0u);
  ASSERT_EQ(gmSetEvent(Context(), 0x10), 0u);
  child.Send('l');
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(Seen(kAppClose), 0u) << "the child's close leaves the card application to this process";
  const u32 count = qe::gm::AppRecord(Context(), 0)->sharedOpenCount;
  EXPECT_EQ(count, 1u);
  // The child's disconnect took the count from 2 to 1, so this close brings it to 0 and the
  // command goes out.
  ASSERT_EQ(list_.AppClose(kSlot, 0), 0u);
  EXPECT_EQ(Seen(kAppClose), 1u) << "the last close closes the card application";
}

TEST_F(GmTokenConnectTest, AProcessConnectingAfterTheWindowRebuildsTheBlockUnderALiveUser) {
  PlugToken(SharedReady());
  BlkDriverConfigTag cfg = config_;
  ForkedChild child([this, cfg](ParentLink &parent) {
    BlkTokenFunListTag list{};
    if (int rc = ConnectInChild(parent, cfg, 801, list); rc != 0) return rc;
    list.Disconnect(kSlot, 0);
    DrvFinal();
    return 0;
  });
  Start();
  ASSERT_EQ(Connect(), 0u);
  ASSERT_EQ(Verify(kUserPin), 0u);
  u32 cnt = 0;
  ASSERT_EQ(list_.CntCreate(kSlot, 0, "Box", &cnt), 0u);
  BlkCntInfoTag before{};
  ASSERT_EQ(list_.CntGetInfo(kSlot, 0, cnt, &before), 0u);
  GoAhead(child);
  // The block is inspected only after the child has exited, so its rebuild and its close are both
  // complete.
  ASSERT_EQ(child.Wait(), 0);
  BlkGMTokenMngInfoTag *ctx = Context();
  EXPECT_EQ(qe::gm::CntRecord(ctx, 0)->name[0], 0) << "the other process emptied the container records";
  const u32 count = qe::gm::AppRecord(ctx, 0)->sharedOpenCount;
  EXPECT_EQ(count, 1u) << "open counts survive the rebuild";
  // This process's container is read again from the card at its next use: extra traffic, no failure.
  ClearLog();
  BlkCntInfoTag after{};
  // The container id obtained before the rebuild still works; the emptied record costs one command
  // to fill again.
  ASSERT_EQ(list_.CntGetInfo(kSlot, 0, cnt, &after), 0u);
  EXPECT_EQ(std::string(after.name, after.nameLen), "Box");
  EXPECT_EQ(Seen({0x80, 0x4A}), 1u);
  EXPECT_EQ(Seen(kAppClose), 0u);
}

TEST_F(GmTokenConnectTest, PeekEventReportsNothingAfterConnectAndSleepOnlyLeavesTheCounters) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  u32 events = 0xFF;
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  EXPECT_EQ(events, 0u);
  ASSERT_EQ(list_.SetEvent(kSlot, 0x20), 0u);
  // The second argument 1 asks for sleep only. The event raised above stays pending, the next
  // ordinary peek reports it, and the one after that finds nothing.
  ASSERT_EQ(list_.PeekEvent(kSlot, 1, &events), 0u);
  EXPECT_EQ(events, 0u) << "sleep only: no counter events";
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  EXPECT_EQ(events, 0x20u) << "and the seen counters did not move";
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  EXPECT_EQ(events, 0u);
  list_.Disconnect(kSlot, 0);
  EXPECT_EQ(list_.HandleEvent(kSlot, 4), 0u) << "no context: nothing to do";
}

// The operations the card does not offer hold their slots under their own names and answer their code
// without a context and without the card; every one of the 127 slots is set.
TEST_F(GmTokenConnectTest, FixedEntriesAnswerWithoutAContextOrTheCard) {
  PlugReady();
  ClearLog();
  constexpr u32 kNo = 0xE0603001;
  struct Case {
    u32 index;
    void *named;
    u32 (*call)();
    u32 code;
  };
// Each row keeps the function's address, to compare with the table entry, and a lambda without
// captures, which converts to a plain function pointer and so lets functions with different
// parameters share one call type.
#define GM_FIXED(index, name, code, ...) \
  {index, reinterpret_cast<void *>(name), [] { return name(kSlot, __VA_ARGS__); }, code}
  const Case cases[] = {
      GM_FIXED(9, GMTokenInitRemote, kNo, nullptr, nullptr, nullptr, nullptr),
      GM_FIXED(11, GMTokenGetInfoEx, kNo, nullptr),
      GM_FIXED(13, GMTokenGetProtectKeyInfo, kNo, nullptr),
      GM_FIXED(14, GMTokenUpdateProtectKey, kNo, nullptr),
      GM_FIXED(16, GMTokenGetCharSetList, kNo, nullptr, nullptr),
      GM_FIXED(17, GMTokenGetCharSet, kNo, nullptr),
      GM_FIXED(18, GMTokenSetCharSet, kNo, 1),
      GM_FIXED(19, GMTokenGetLangIdList, kNo, nullptr, nullptr),
      GM_FIXED(20, GMTokenGetLangId, kNo, nullptr),
      GM_FIXED(21, GMTokenSetLangId, kNo, 1),
      GM_FIXED(27, GMTokenSelectFile, kNo, 0x3F00),
      GM_FIXED(28, GMTokenGetParam, kNo, nullptr),
      GM_FIXED(29, GMTokenSetParam, kNo, nullptr),
      GM_FIXED(30, GMTokenSet2GSignTimeOut, kNo, 60),
      GM_FIXED(31, GMTokenGenTempKey, 0xE0600013, 2, 256, nullptr),
      GM_FIXED(52, GMCntReadEncryptedPubKey, kNo, 1, nullptr, nullptr, nullptr, nullptr),
      GM_FIXED(57, GMCntSign2G, kNo, 1, 1, 2, nullptr, nullptr, nullptr),
      GM_FIXED(61, GMCntGetDevSignature, kNo, 1, 1, 2, nullptr),
      GM_FIXED(63, GMCntCheckKeypairMatch, kNo, 1, 1, 2, nullptr),
      GM_FIXED(77, GMTokenHashInit, kNo, 1, nullptr, 0),
      GM_FIXED(78, GMTokenHashUpdate, kNo, 1, nullptr, 0, nullptr, nullptr),
      GM_FIXED(79, GMTokenHashFinal, kNo, 1, nullptr, 0, nullptr, nullptr),
      GM_FIXED(80, GMFileCreate, kNo, nullptr, nullptr),
      GM_FIXED(82, GMFileFind, kNo, 1, nullptr),
      GM_FIXED(84, GMFileGetAttr, kNo, 1, nullptr),
      GM_FIXED(88, GMFileCreateViaName, kNo, "file", 16, 1, nullptr),
      GM_FIXED(90, GMFileEnum, kNo, 1, nullptr, nullptr),
      GM_FIXED(112, GMTokenSKeyFind, kNo, 1, 1, nullptr, nullptr),
      GM_FIXED(125, GMTokenSetParamEx, kNo, 1, nullptr),
      GM_FIXED(126, GMTokenGetParamEx, kNo, 1, nullptr, nullptr),
  };
#undef GM_FIXED
  for (const Case &c : cases) {
    EXPECT_EQ(TokenFunAt(list_, c.index), c.named) << c.index;
    EXPECT_EQ(c.call(), c.code) << c.index;
  }
  for (u32 i = 0; i < kTokenFunCount; ++i) {
    EXPECT_NE(TokenFunAt(list_, i), nullptr) << i;
  }
  EXPECT_EQ(Seen(), 0u);
  // Fetching the list fills in the functions but leaves the caller's size and version as they
  // were.
  BlkTokenFunListTag fresh{};
  fresh.size = 0x1234, fresh.version = 0x5678;
  ASSERT_EQ(GMTokenGetFunList(&fresh), 0u);
  EXPECT_EQ(fresh.size, 0x1234u);
  EXPECT_EQ(fresh.version, 0x5678u);
}

TEST_F(GmTokenConnectTest, TheTokenNameVariantHandsOutTheLabelUnderTheSizeQuery) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  const std::string label(Info(list_).label, Info(list_).labelLen);
  ASSERT_FALSE(label.empty());
  u32 len = 0;
  ASSERT_EQ(PlatformGMGetTokenName(kSlot, nullptr, &len), 0u);
  // The length includes the terminating zero: the 13 characters of "TALV GM Token" need 14. A
  // buffer that is too short is refused, but the needed length is still reported.
  EXPECT_EQ(len, label.size() + 1);
  char shortRoom[2];
  len = sizeof shortRoom;
  EXPECT_EQ(PlatformGMGetTokenName(kSlot, shortRoom, &len), 0xE0600005u);
  EXPECT_EQ(len, label.size() + 1);
  char name[64];
  len = sizeof name;
  ASSERT_EQ(PlatformGMGetTokenName(kSlot, name, &len), 0u);
  EXPECT_EQ(std::string(name), label);
  EXPECT_EQ(PlatformGMGetTokenName(kSlot, name, nullptr), 0xE0600007u);
}

}  // namespace
}  // namespace talv::gm_testing
