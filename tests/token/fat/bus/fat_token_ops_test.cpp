// The Fat family's token operations through the function list over the virtual bus: connection, the
// information record and its cache, events between two processes, PINs with the button, initialisation.
#include <cstring>

#include "tests/common/runtime/ipc_fork.h"
#include "tests/token/fat/bus/fat_token_bus_fixture.h"
#include "token/fat/fat_cnt.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_result.h"

namespace talv::fat_testing {
namespace {

using qe::testing::ForkedChild;
using qe::testing::ParentLink;

// Exercises the token operations of the family from connection to initialisation and checks each
// result from two sides, in what the list reports and in what the emulated card holds or was sent.
// Information and PIN state are kept in a cache shared between processes, and a change sets event
// bits that PeekEvent shows and HandleEvent acts on. Tests that count commands clear the log first
// and then read it with Seen. Tests with a second process fork before the device layer starts and
// keep the two in step by single-letter messages. Button steps are queued before the call that
// waits for them.
const fc::Bytes kPinInfo = {0x80, 0x33, 0x00, 0x00, 0x08, 0xB9};
const fc::Bytes kPinVerify = {0x80, 0x82};

// With rc given, the result is handed to the caller and a failure is not reported, which suits
// tests that expect one; otherwise anything but 0 fails the test.
BlkTokenInfoTag Info(BlkTokenFunListTag &list, u32 size = kTokenInfoSizeV2, u32 *rc = nullptr) {
  BlkTokenInfoTag info{};
  info.size = size;
  u32 r = list.GetInfo(1, &info);
  if (rc != nullptr) *rc = r;
  else EXPECT_EQ(r, 0u);
  return info;
}

// Built from the stated length, so a label that fills its whole field needs no terminating zero.
std::string Label(const BlkTokenInfoTag &info) { return std::string(info.label, info.labelLen); }

class FatTokenOpsTest : public FatTokenBusTest {
 protected:
  // A process of its own (a forked child): its own device layer, function list and context on the token.
  static int ConnectInChild(const BlkDriverConfigTag &cfg, BlkTokenFunListTag *list) {
    // The return values 1 to 3 become the child's exit code and tell which step failed; the
    // callers go on from 4, so a failed Wait in the parent points to one place.
    if (DrvInit(&cfg) != 0 || !Arrived()) return 1;
    if (gc_blkCustFunCommon.PlatformFatTokenGetFunList(list) != 0) return 2;
    u8 head[16];
    BlkTokenConnectInfoTag info{};
    return list->Connect(kSlot, head, &info) != 0 ? 3 : 0;
  }
  // In the child: the event the other process announced, what check() finds after handling it, then the label;
  // the child's device layer is stopped at the end.
  template <typename Check>
  static int SeesEventThenLabel(BlkTokenFunListTag &list, u32 expected, const std::string &label, Check check) {
    u32 events = 0;
    // The received bits are put into the exit code, masked to six so that it stays at 73 or less:
    // bits 0x10 where 0x08 was expected give 26.
    if (list.PeekEvent(kSlot, 0, &events) != 0 || events != expected) return 10 + static_cast<int>(events & 0x3F);
    // Handling must come before check and GetInfo, as it is what brings this process's context up
    // to date with the other's change.
    if (list.HandleEvent(kSlot, events) != 0) return 6;
    if (int rc = check(); rc != 0) return rc;
    BlkTokenInfoTag after{};
    after.size = kTokenInfoSizeV2;
    if (list.GetInfo(kSlot, &after) != 0 || Label(after) != label) return 7;
    list.Disconnect(kSlot, 0);
    DrvFinal();
    return 0;
  }
};

TEST_F(FatTokenOpsTest, ConnectsAndReportsTheToken) {
  PlugReady();
  u8 head[16] = {};
  BlkTokenConnectInfoTag connect{};
  ASSERT_EQ(list_.Connect(kSlot, head, &connect), 0u);
  EXPECT_EQ(connect.cosVersion, 0x0205);
  EXPECT_EQ(fc::Bytes(connect.serial, connect.serial + connect.serialLen), card_->state().serial);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(connect.mediaId), connect.mediaIdLen), "TALV0000000000000001");
  EXPECT_EQ(connect.sm2CipherOrder, 1u);
  u32 type;
  // Copied out because head is a plain byte array with no promise of alignment for a u32.
  std::memcpy(&type, head + 4, 4);
  EXPECT_EQ(type, 1u);

  BlkTokenInfoTag info = Info(list_);
  EXPECT_EQ(info.size, 588u);
  EXPECT_EQ(info.version, 2u);
  EXPECT_EQ(Label(info), "TALV Token");
  EXPECT_EQ(std::string(info.serial, info.serialLen), "TALV0000000000000001");
  EXPECT_EQ(info.userPinMaximum, 10u);
  EXPECT_EQ(info.userPinRemaining, 10u);
  EXPECT_EQ(info.flags & 0x400u, 0x400u);
  EXPECT_EQ(info.flags & 0x80000u, 0u) << "the ready token's PIN was changed";
  EXPECT_EQ(info.algorithms, 0x40000u);
  EXPECT_EQ(info.vid, 0x3C71);
  EXPECT_EQ(info.pid, 0xD080);
  EXPECT_EQ(info.tokenType, 1u);
  EXPECT_EQ(std::string(info.manufacturer, info.manufacturerLen), "TALV Bank");
  EXPECT_GT(info.freeTotal, 0u);

  // The older form: 392 bytes and version 0, nothing written past it.
  u8 raw[600];
  // A known filler, so that a byte written past the end of the older form shows up at offset 392.
  std::memset(raw, 0xAB, sizeof raw);
  // 600 is not the size of the newer form, although it is larger, and the call answers with the
  // older one.
  const u32 size = 600;
  std::memcpy(raw, &size, 4);
  ASSERT_EQ(list_.GetInfo(kSlot, reinterpret_cast<BlkTokenInfoTag *>(raw)), 0u);
  u32 got[2];
  std::memcpy(got, raw, 8);
  EXPECT_EQ(got[0], 392u);
  EXPECT_EQ(got[1], 0u);
  EXPECT_EQ(raw[392], 0xAB);

  char name[64];
  u32 len = sizeof name;
  ASSERT_EQ(PlatformGetTokenName(kSlot, name, &len), 0u);
  EXPECT_STREQ(name, "TALV Token");
}

TEST_F(FatTokenOpsTest, WarmInformationReadSendsNoCommand) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  ClearLog();
  Info(list_);
  const size_t cold = Seen();
  EXPECT_GT(cold, 0u);
  // An upper bound, not an exact count: the test fails if the first read starts to need more
  // commands.
  EXPECT_LE(cold, 8u);
  ClearLog();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Label(Info(list_)), "TALV Token");
  // The log was cleared after the first read, so the three repeated reads together must add
  // nothing.
  EXPECT_EQ(Seen(), 0u) << "warm reads come from the shared cache";
}

TEST_F(FatTokenOpsTest, LabelRulesAndATokenWithoutTable) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  // One letter followed by 32 zeros. The refusal rests on the length passed, 33 against a maximum
  // of 32, not on the text.
  const u8 label33[33] = {'x'};
  EXPECT_EQ(list_.ChangeLabel(kSlot, label33, 33), FAT_ERR_PARAM);
  std::string full(32, 'L');
  ASSERT_EQ(list_.ChangeLabel(kSlot, reinterpret_cast<const u8 *>(full.data()), 32), 0u);
  EXPECT_EQ(Label(Info(list_)), full);
  u32 events = 0;
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  // The process that makes a change sees the event too. The first peek reports the bit and takes
  // it into the snapshot, so the second one finds nothing.
  EXPECT_EQ(events, 0x10u);
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  EXPECT_EQ(events, 0u) << "the snapshot was brought up to date";
}

TEST_F(FatTokenOpsTest, ASecondProcessSeesTheLabelChange) {
  PlugToken(fc::testing::sharedReady());
  // Copied to a local so that the child's function captures the configuration by value and does
  // not reach into the fixture.
  BlkDriverConfigTag cfg = config_;
  // Forked before this process starts its device layer, so the child inherits no thread state of it.
  ForkedChild child([cfg](ParentLink &parent) {
    // A process of its own: its own device layer and context on the same token and shared block.
    BlkTokenFunListTag list{};
    if (int rc = ConnectInChild(cfg, &list); rc != 0) return rc;
    BlkTokenInfoTag before{};
    before.size = kTokenInfoSizeV2;
    if (list.GetInfo(kSlot, &before) != 0 || Label(before) != "TALV Token") return 4;
    // Tells the parent that the old label has been read. The parent must not rename before this,
    // or the child would start with the new label and see no event.
    parent.Send('c');
    if (parent.Receive() != 'l') return 5;
    return SeesEventThenLabel(list, 0x10, "Renamed", [] { return 0; });
  });
  // Holds this process until the child is connected; only then does it start its own device layer
  // and make the change.
  ASSERT_EQ(child.Receive(), 'c');
  Start();
  ASSERT_EQ(Connect(), 0u);
  ASSERT_EQ(list_.ChangeLabel(kSlot, reinterpret_cast<const u8 *>("Renamed"), 7), 0u);
  child.Send('l');
  // Wait gives the child's exit code, the only way its checks can fail this test.
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(FatTokenOpsTest, AProcessSeesAFormatThatGrewTheBlockAndGoesOn) {
  PlugToken(fc::testing::sharedBlank());
  BlkDriverConfigTag cfg = config_;
  ForkedChild child([cfg](ParentLink &parent) {
    // Connected while the token is blank: this process maps the small block of an unformatted token.
    BlkTokenFunListTag list{};
    if (int rc = ConnectInChild(cfg, &list); rc != 0) return rc;
    BlkFatInfoTag *ctx = nullptr;
    if (fatGetInfo(kSlot, &ctx) != 0) return 4;
    // Kept as a number before the parent goes on, because ctx is fetched again later and then
    // shows the new size.
    const u32 mapped = ctx->blockSize;
    parent.Send('c');
    if (parent.Receive() != 'f') return 5;
    // Expects the event of an initialisation, 0x08, and afterwards a block larger than the one
    // first mapped. A block still at its old size ends the child with 8.
    return SeesEventThenLabel(list, 0x08, "TALV Token", [&] {
      return fatGetInfo(kSlot, &ctx) != 0 || ctx->blockSize <= mapped ? 8 : 0;
    });
  });
  ASSERT_EQ(child.Receive(), 'c');
  Start();
  ASSERT_EQ(Connect(), 0u);
  BlkFatInfoTag *ctx = nullptr;
  ASSERT_EQ(fatGetInfo(kSlot, &ctx), 0u);
  const u32 blankSize = ctx->blockSize;
  card_->button().queue(fc::ButtonStep{0, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.Init(kSlot, nullptr), 0u);
  // Fetched again because the initialisation may have replaced the block, and the old values must
  // not be relied on.
  ASSERT_EQ(fatGetInfo(kSlot, &ctx), 0u);
  // Makes sure the case is the one meant: if the block had not grown, the child's check would have
  // nothing to show.
  ASSERT_GT(ctx->blockSize, blankSize) << "the table needs a larger block than the blank token";
  child.Send('f');
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(FatTokenOpsTest, WrongPinShowsTriesLeftAndClearsTheCache) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  u8 record[72];
  std::memset(record, 0x5C, sizeof record);
  // Puts a record in the cache first, so that the zeros read back later are the work of the wrong
  // PIN and not of a cache that was empty from the start.
  ASSERT_EQ(list_.CachePinSet(kSlot, 0, 1, record), 0u);
  // The low half is the card's status word 63C9, whose last digit is the number of tries left: 9
  // of 10.
  EXPECT_EQ(Verify("999999"), 0xE06163C9u);
  // isDefault starts at 7, neither yes nor no, so the 0 expected below must have been written by
  // the call.
  u32 maximum = 0, remaining = 0, isDefault = 7;
  ASSERT_EQ(list_.GetPinInfo(kSlot, 0, 1, &maximum, &remaining, &isDefault), 0u);
  EXPECT_EQ(maximum, 10u);
  EXPECT_EQ(remaining, 9u);
  EXPECT_EQ(isDefault, 0u);
  u8 back[72];
  ASSERT_EQ(list_.CachePinGet(kSlot, 0, 1, 1, back), 0u);
  EXPECT_EQ(fc::Bytes(back, back + 72), fc::Bytes(72, 0)) << "a wrong PIN clears the cached PIN";
  // The information record must show the new count as well, so its cached copy cannot be left as
  // it was before the failed attempt.
  EXPECT_EQ(Info(list_).userPinRemaining, 9u);
  // A right PIN restores the tries.
  ASSERT_EQ(Verify("123456"), 0u);
  EXPECT_EQ(UserPinRemaining(), 10u);
}

TEST_F(FatTokenOpsTest, BlockedPinShowsNoTriesLeft) {
  fc::CardState state = fc::testing::sharedReady();
  // One try left: the wrong PIN uses it up and returns 63C0, and after that even the right PIN
  // gets 6983, blocked.
  state.pins[1].remaining = 1;
  Plug(state);
  ASSERT_EQ(Connect(), 0u);
  EXPECT_EQ(Verify("999999"), 0xE06163C0u);
  EXPECT_EQ(Verify("123456"), 0xE0616983u);
  EXPECT_EQ(UserPinRemaining(), 0u);
}

TEST_F(FatTokenOpsTest, RightPinIsCachedAndTheSecondVerifyAsksNoPinInformation) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  u8 record[72];
  std::memset(record, 0x3A, sizeof record);
  ClearLog();
  ASSERT_EQ(Verify("123456"), 0u);
  // The first verify has to ask for the PIN information once. This fills the cache that the second
  // verify below uses.
  EXPECT_EQ(Seen(kPinInfo), 1u);
  EXPECT_EQ(Seen(kPinVerify), 1u);
  ASSERT_EQ(list_.CachePinSet(kSlot, 0, 1, record), 0u);
  ClearLog();
  ASSERT_EQ(Verify("123456"), 0u);
  EXPECT_EQ(Seen(kPinInfo), 0u) << "the PIN information comes from the shared cache";
  EXPECT_EQ(Seen(kPinVerify), 1u);
  EXPECT_EQ(Seen({0x00, 0x84}), 1u);  // the challenge of the verify
  u8 back[72];
  ASSERT_EQ(list_.CachePinGet(kSlot, 0, 1, 1, back), 0u);
  EXPECT_EQ(fc::Bytes(back, back + 72), fc::Bytes(record, record + 72));
  // Only the user PIN is cached; the shared place stays empty with the in-process configuration.
  ASSERT_EQ(list_.CachePinGet(kSlot, 0, 1, 2, back), 0u);
  EXPECT_EQ(fc::Bytes(back, back + 72), fc::Bytes(72, 0));
  // For a PIN other than the user PIN the call succeeds but leaves the buffer alone, which the
  // filler makes visible. A caller cannot tell from the result whether it got a record.
  std::memset(back, 0x11, sizeof back);
  EXPECT_EQ(list_.CachePinGet(kSlot, 0, 2, 1, back), 0u);
  EXPECT_EQ(back[0], 0x11);
  EXPECT_EQ(list_.CachePinGet(kSlot, 0, 1, 3, back), FAT_ERR_CACHE_PLACE);
  EXPECT_EQ(list_.CachePinGet(kSlot, 7, 1, 1, back), 0xE0603005u);
  // Another process's PIN change clears this process's cached PIN.
  ASSERT_EQ(list_.HandleEvent(kSlot, 0x20), 0u);
  ASSERT_EQ(list_.CachePinGet(kSlot, 0, 1, 1, back), 0u);
  EXPECT_EQ(fc::Bytes(back, back + 72), fc::Bytes(72, 0));
}

TEST_F(FatTokenOpsTest, ChangePinWaitsForTheButton) {
  fc::CardState state = fc::testing::sharedReady();
  Plug(state);
  // Makes the card ask for the button on a PIN change; without it the queued steps would not
  // decide the outcome.
  card_->os().confirm.changePin = true;
  ASSERT_EQ(Connect(), 0u);
  fc::Bytes oldKey = Transformed("123456"), newKey = Transformed("654321");
  // The order matters: the two refused attempts must leave the old PIN in place, since each row
  // passes the same old key, and the accepted one has to be last.
  struct Case {
    const char *name;
    fc::UserAction action;
    u32 expected;
  } cases[] = {
      {"refused on the token", fc::UserAction::Refuse, FAT_ERR_USER_CANCEL},
      {"time-out on the token", fc::UserAction::TimeOut, FAT_ERR_TOKEN_TIMEOUT},
      {"pressed", fc::UserAction::Press, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    card_->button().queue(fc::ButtonStep{2, c.action, 0});
    EXPECT_EQ(list_.ChangePin(kSlot, 0, 1, oldKey.data(), static_cast<u32>(oldKey.size()), newKey.data(),
                              static_cast<u32>(newKey.size())),
              c.expected);
  }
  const fc::SecretBytes expected = fc::pinKey("654321", card_->state().serial);
  const fc::ByteView stored = card_->state().pins.at(1).key.view();
  // Compares with the card's own record, so a mistake made alike in changing and verifying the PIN
  // would not go unnoticed.
  EXPECT_EQ(fc::Bytes(stored.begin(), stored.end()), fc::Bytes(expected.view().begin(), expected.view().end()))
      << "the card holds the key material of the new PIN, computed on the card's side";
  EXPECT_EQ(Verify("654321"), 0u);
  u32 events = 0;
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  // Two bits in one, 0x10 for content and 0x20 for PIN state. The refused attempts add nothing
  // else to them.
  EXPECT_EQ(events, 0x30u) << "content and PIN state changed";
}

TEST_F(FatTokenOpsTest, UnblockSetsANewUserPinWithTheAdministratorKey) {
  ASSERT_NO_FATAL_FAILURE(PlugWithUserPinBlocked());
  const fc::SecretBytes admin = CardPinKey("admin12345678"), user = CardPinKey("112233");
  const fc::Bytes wrongAdmin(16, 0x77);
  // The press is needed for the failing attempt as well, and each attempt takes a step of its own
  // from the queue.
  card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0});
  // The tries counted here are the administrator's, 9 of 10 left; the user PIN is already at 0.
  EXPECT_EQ(list_.UnblockPin(kSlot, 0, wrongAdmin.data(), 16, user.view().data(), 16), 0xE06163C9u);
  card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.UnblockPin(kSlot, 0, admin.view().data(), 16, user.view().data(), 16), 0u);
  EXPECT_EQ(Verify("112233"), 0u);
  EXPECT_EQ(UserPinRemaining(), 10u);
}

TEST_F(FatTokenOpsTest, DeviceKeyAndSoftwareSetting) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  const fc::Bytes device(16, 0x44), other(16, 0x45);
  // The proof of a device key: a fresh card challenge enciphered under it (SM4-ECB).
  auto proof = [this](const fc::Bytes &key) {
    u8 challenge[16] = {};
    // Draws a new challenge for every proof, so each one serves a single verification and has to
    // be made just before it.
    EXPECT_EQ(list_.GenRand(kSlot, challenge, sizeof challenge), 0u);
    return *fc::crypto::encrypt(fc::crypto::Cipher::Sm4, false, key, {}, fc::Bytes(challenge, challenge + 16));
  };
  EXPECT_EQ(list_.VerifyDevAuthKey(kSlot, proof(device).data(), 16), 0u);
  EXPECT_EQ(list_.ChangeDevAuthKey(kSlot, other.data(), 16), 0u);
  // The last digit is the number of tries left, which this check does not fix; masking it keeps
  // any count from 63C0 to 63CF acceptable.
  EXPECT_EQ(list_.VerifyDevAuthKey(kSlot, proof(device).data(), 16) & 0xFFFFFFF0u, 0xE06163C0u);
  EXPECT_EQ(list_.VerifyDevAuthKey(kSlot, proof(other).data(), 16), 0u);
  EXPECT_EQ(list_.VerifyPin(kSlot, 0, 4, device.data(), 16), FAT_ERR_PARAM) << "not through VerifyPin";

  BlkFatParamTag param{};
  param.softwareSetting = 0;
  card_->button().queue(fc::ButtonStep{1, fc::UserAction::Refuse, 0});
  EXPECT_EQ(list_.SetParam(kSlot, &param), FAT_ERR_USER_CANCEL);
  // A refusal must leave the setting on the card as it was; the same request with a press then
  // changes it.
  EXPECT_EQ(card_->state().softwareSetting, 1);
  card_->button().queue(fc::ButtonStep{1, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.SetParam(kSlot, &param), 0u);
  EXPECT_EQ(card_->state().softwareSetting, 0);
}

TEST_F(FatTokenOpsTest, AResumeReloadsTheTableKeepingCountersAndTheSharedPinCache) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  BlkFatInfoTag *ctx = nullptr;
  ASSERT_EQ(fatGetInfo(kSlot, &ctx), 0u);
  ASSERT_EQ(list_.SetEvent(kSlot, 0x18), 0u);
  // Written straight into the shared block, as the list offers no filled shared place in this
  // configuration; the pattern shows whether the reload touches it.
  std::memset(ctx->block + qe::fat::shm::kPinCache, 0x6B, qe::fat::shm::kPinCacheSize);
  ClearLog();
  // Handles the resume bit, 0x04, which reads the table from the card again. Counters and PIN
  // cache share the block with the table and must come through unchanged.
  ASSERT_EQ(list_.HandleEvent(kSlot, 0x04), 0u);
  EXPECT_GT(Seen({0x80, 0xB0}), 0u) << "the table was read again";
  u32 total;
  std::memcpy(&total, ctx->block + qe::fat::shm::kEvents + 20, 4);
  // SetEvent was given two bits, 0x18, and the total after the reload is still 2, so the counters
  // were not reset with the table.
  EXPECT_EQ(total, 2u);
  EXPECT_EQ(ctx->block[qe::fat::shm::kPinCache + 71], 0x6B);
  EXPECT_EQ(Label(Info(list_)), "TALV Token");
}

TEST_F(FatTokenOpsTest, FirstPinChangeClearsThePinToChangeFlag) {
  fc::CardState state = fc::testing::sharedBlank();
  Plug(state);
  ASSERT_EQ(Connect(), 0u);
  card_->button().queue(fc::ButtonStep{0, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.Init(kSlot, nullptr), 0u);
  // A newly initialised token has the flag set. It is read before the change so that the 0 below
  // is known to be a change.
  EXPECT_EQ(Info(list_).flags & 0x80000u, 0x80000u);
  fc::Bytes oldKey = Transformed("12345678"), newKey = Transformed("24681357");
  ASSERT_EQ(list_.ChangePin(kSlot, 0, 1, oldKey.data(), 16, newKey.data(), 16), 0u);
  EXPECT_EQ(Info(list_).flags & 0x80000u, 0u);
}

TEST_F(FatTokenOpsTest, InitialisesABlankTokenWithTheButton) {
  PlugBlank();
  ASSERT_EQ(Connect(), 0u) << "a token without table connects";
  u32 rc = 0;
  // Asks for the result code because failure is expected: a blank token connects but has no table
  // to take the information from.
  Info(list_, kTokenInfoSizeV2, &rc);
  EXPECT_EQ(rc, FAT_ERR_NO_TABLE);
  u32 events = 0;
  EXPECT_EQ(list_.PeekEvent(kSlot, 0, &events), FAT_ERR_NO_TABLE);

  card_->button().queue(fc::ButtonStep{1, fc::UserAction::Refuse, 0});
  // The refusal must leave the token blank and usable, since the same connection goes on to
  // initialise it.
  EXPECT_EQ(list_.Init(kSlot, nullptr), FAT_ERR_USER_CANCEL);
  card_->button().queue(fc::ButtonStep{3, fc::UserAction::Press, 0});
  ASSERT_EQ(list_.Init(kSlot, nullptr), 0u);
  BlkTokenInfoTag info = Info(list_);
  EXPECT_EQ(Label(info), "TALV Token");
  EXPECT_EQ(info.flags & 0x80000u, 0x80000u) << "a fresh token asks for a PIN change";
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  // The initialisation reports its own bit alone, without those for changed content or PIN state.
  EXPECT_EQ(events, 0x08u);
}

TEST_F(FatTokenOpsTest, SettingsThroughTheList) {
  PlugReady();
  ASSERT_EQ(Connect(), 0u);
  u8 random[48];
  ASSERT_EQ(list_.GenRand(kSlot, random, sizeof random), 0u);
  BlkFatInfoTag *ctx = nullptr;
  ASSERT_EQ(fatGetInfo(kSlot, &ctx), 0u);
  // 48 bytes are requested, more than the context keeps, and it holds the first 32 of them.
  EXPECT_EQ(ctx->lastRandomLen, 32u);
  EXPECT_EQ(0, std::memcmp(ctx->lastRandom, random, 32));

  const u32 nine = 0x1234;
  ASSERT_EQ(list_.SetParamEx(kSlot, 9, &nine), 0u);
  u32 value = 0, len = 2;
  // A 2-byte buffer for a 4-byte value is refused. len is then set again, so the next call does
  // not depend on what the refused one left in it.
  EXPECT_EQ(list_.GetParamEx(kSlot, 9, &value, &len), 0xE060300Cu);
  len = 4;
  ASSERT_EQ(list_.GetParamEx(kSlot, 9, &value, &len), 0u);
  EXPECT_EQ(value, nine);
  // 0x10000 is one more than 16 bits can hold, the first value out of range.
  EXPECT_EQ(list_.Set2GSignTimeOut(kSlot, 0x10000), FAT_ERR_PARAM);

  ASSERT_EQ(list_.SetWarningMsg(kSlot, "Beware"), 0u);
  char text[16];
  u32 textLen = sizeof text;
  ASSERT_EQ(list_.GetWarningMsg(kSlot, text, &textLen), 0u);
  EXPECT_STREQ(text, "Beware");

  BlkUiConfigTag ui{};
  // Application 7 does not exist and is refused, while 255 is accepted in its place.
  EXPECT_EQ(list_.UiGetConfig(kSlot, 7, 4, &ui), 0xE0603005u);
  ASSERT_EQ(list_.UiGetConfig(kSlot, 255, 4, &ui), 0u);
  EXPECT_EQ(ui.slot, kSlot);
  // The same limit that ChangeLabel keeps: 32 characters pass and 33 are refused.
  EXPECT_EQ(u32{ui.labelMax}, 32u);

  u8 ex[32];
  ASSERT_EQ(list_.GetInfoEx(kSlot, ex), 0u);
  u16 vid;
  std::memcpy(&vid, ex + 12, 2);
  EXPECT_EQ(vid, 0x3C71);

  EXPECT_EQ(TokenFunAt(list_, 94), nullptr);
  // Entry 94 is the one empty place. Each other entry must be filled, because callers go through
  // the list by pointer and a null one would crash them.
  for (u32 i = 0; i < kTokenFunCount; ++i) {
    if (i == 94) continue;
    EXPECT_NE(TokenFunAt(list_, i), nullptr) << i;
  }
  // Ties position 40 to one known function, so an entry added or dropped before it, which would
  // shift the rest, is noticed.
  EXPECT_EQ(TokenFunAt(list_, 40), reinterpret_cast<void *>(FatAppGetInfo));
  EXPECT_EQ(list_.AppGetInfo(kSlot, 0, nullptr), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace talv::fat_testing
