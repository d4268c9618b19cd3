// Connecting a Fat token: the context, the shared block and its reuse window, validation of what another
// process left in the block, and initialisation of a blank token.
#include "token/fat/fat_connect.h"

#include "token/fat/cos_commands.h"

#include <sys/wait.h>
#include <unistd.h>

#include "common/runtime/shared_memory.h"
#include "tests/common/runtime/fake_clock.h"
#include "tests/support/fork_when_quiet.h"
#include "tests/token/fat/fat_fixture.h"
#include "token/fat/fat_hooks.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"

using namespace talv::fat_testing;

namespace {

// Checks when a connect reads the allocation table from the card and when it takes the shared
// block instead. The usual pattern is to connect, move the fake clock, clear the emulator's
// command log, connect again and count the table reads. Other tests damage the block, the card's
// header or its answers and look at the error or the rebuilt state. The block is named after the
// serial and Plug gives each card a new one here, so cases don't meet each other's blocks.
class FatConnectTest : public FatCardTest {
 protected:
  // Counts from the last ClearLog on; zero after a reconnect means that the shared block was
  // reused.
  size_t TableReads() { return emulator_->Count({0x80, 0xB0}); }
  void ClearLog() { emulator_->card().engine().clearLog(); }
  // Rebuilds the name under which the connect shares the block: a fixed prefix, then two
  // upper-case hex digits per serial byte, so 0x7E adds "7E".
  std::string BlockName() {
    std::string name = "FATTOKEN_630_";
    static const char kHex[] = "0123456789ABCDEF";
    for (u8 b : emulator_->card().state().serial) name += kHex[b >> 4], name += kHex[b & 15];
    return name;
  }
  // off counts bytes from the start of the shared block, and memcpy lets it be unaligned.
  u32 Field(BlkFatInfoTag *ctx, u32 off) {
    u32 v;
    std::memcpy(&v, ctx->block + off, 4);
    return v;
  }

  qe::testing::FakeClock clock_;
  // Built from clock_, so it must be declared after it. Members are destroyed in reverse order,
  // which ends the scope while the clock still exists.
  qe::ScopedClock scoped_{clock_};
};

TEST_F(FatConnectTest, ConnectFillsTheContext) {
  PlugReady();
  BlkFatInfoTag *ctx = Connected();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->version, 0x0205);
  EXPECT_EQ(ctx->productCode, 0x0004000Eu);
  EXPECT_EQ(fc::Bytes(ctx->serial, ctx->serial + ctx->serialLen), emulator_->card().state().serial);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx->mediaId), ctx->mediaIdLen), "TALV0000000000000001");
  EXPECT_EQ(ctx->keyUsage, 1u);
  EXPECT_EQ(Field(ctx, qe::fat::shm::kOffBitmap1), 1785u);
  BlkTokenCfgTag *cfg = nullptr;
  ASSERT_EQ(GetMergedTokenCfg(kSlot, &cfg), 0u);
  EXPECT_EQ(cfg->productWord, 0x54414C56u);  // "TALV"
  EXPECT_EQ(cfg->hashList1[5], 1u);
  EXPECT_EQ(cfg->confirmMode, 0u);
  BlkTokenFeatureTag feature{};
  ASSERT_EQ(PlatformGetTokenFeature(kSlot, &feature), 0u);
  EXPECT_EQ(feature.vid, 0x3C71);
  EXPECT_EQ(feature.pid, 0xD080);
  EXPECT_EQ(feature.version, 0x0205);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(feature.mediaId), feature.mediaIdLen), "TALV0000000000000001");
}

TEST_F(FatConnectTest, MergedConfigurationFollowsTheCardAndNeedsTheProductConfiguration) {
  PlugReady();
  BlkFatInfoTag *ctx = Connected();
  ASSERT_NE(ctx, nullptr);
  BlkTokenCfgTag *cfg = nullptr;
  ASSERT_EQ(GetMergedTokenCfg(kSlot, &cfg), 0u);
  EXPECT_EQ(cfg->hashList2[1], 1u);  // SHA-1, SHA-256 and SM3 in every list
  EXPECT_EQ(cfg->hashList3[2], 1u);
  EXPECT_EQ(cfg->hashList4[0], 0u);
  EXPECT_EQ(cfg->byte2, 1u);
  EXPECT_EQ(cfg->capability1, 0u);  // record byte 4 of this card is 0
  // A card that cannot confirm on the token forces confirm mode 1 in every mode.
  ctx->ability.capability[3] &= ~0x02;
  ASSERT_EQ(FatTokenMergeCfg(ctx, 0, nullptr), 0u);
  ASSERT_EQ(GetMergedTokenCfg(kSlot, &cfg), 0u);
  EXPECT_EQ(cfg->confirmMode, 1u);
  // A failing source must fail the merge with its own code, passed on unchanged.
  qe::fat::SetProductConfigSource([](BlkFatProductCfgTag *) -> u32 { return 0xE0600003; });
  EXPECT_EQ(FatTokenMergeCfg(ctx, 1, emulator_->card().state().tokenConfig.data()), 0xE0600003u);
  qe::fat::SetProductConfigSource(ProductConfig);
}

TEST_F(FatConnectTest, SecondConnectWithinTheWindowReadsNoTable) {
  PlugReady();
  ASSERT_NE(Connected(), nullptr);
  // Each advance adds to the ones before, so the clock stands at 500, 800, 1601 and 1611 ms after
  // the first connect. The 801 ms gap forces a reload, and that reload opens a new window, which
  // is why the last case reuses the block again.
  struct Case {
    u32 advanceMs;
    bool reuse;
  } cases[] = {{500, true}, {300, true}, {801, false}, {10, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.advanceMs);
    clock_.Advance(c.advanceMs);
    ForgetCosCache();
    ClearLog();
    ASSERT_NE(Connected(), nullptr);
    // Compares two truth values, so a table read inside the window fails the test just as a
    // missing one after it does.
    EXPECT_EQ(TableReads() == 0, c.reuse);
  }
}

TEST_F(FatConnectTest, ASecondProcessReusesTheBlockWithoutAPDUs) {
  PlugReady();
  BlkFatInfoTag *ctx = Connected();
  ASSERT_NE(ctx, nullptr);
  // Gives the child something to find: it looks up 0x0701 in the block it did not fill itself.
  ASSERT_EQ(fatFileCreate(ctx, 0x0701, 20, 1, nullptr), 0u);
  // The fork copies the emulator, its log and the fake clock, so what the child does to them stays
  // in the child. The shared block is what both processes have in common.
  const pid_t child = talv::testing::ForkWhenQuiet();
  if (child == 0) {
    // The child starts with no context and no card-OS cache of its own.
    ForgetCosCache();
    DrvSet(kSlot, DRV_PARAM_FAT_CONTEXT, nullptr, 0);
    clock_.Advance(500);
    emulator_->card().engine().clearLog();
    // Codes 100 to 103 name the step that failed; lower ones are a command count.
    if (fatConnect(kSlot) != 0) _exit(100);
    BlkFatInfoTag *mine = nullptr;
    if (fatGetInfoWithInit(kSlot, &mine) != 0) _exit(101);
    u32 count = 0;
    if (fatFileGetAll(mine, 1, nullptr, &count) != 0) _exit(102);
    if (fatFileFind(mine, 0x0701, 1, nullptr, nullptr) != 0) _exit(103);
    // An exit status keeps eight bits, so 256 commands would read as 0 without the cap at 99.
    // _exit also keeps the child from running the parent's test teardown and exit handlers.
    _exit(static_cast<int>(std::min<size_t>(emulator_->Count({0x80, 0xB0}) + emulator_->Count({0x00, 0xA4}), 99)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "table reads and selects in the second process";
}

TEST_F(FatConnectTest, ReloadKeepsCountersAndAnotherSlotReloads) {
  PlugReady();
  BlkFatInfoTag *ctx = Connected();
  // 0x18 holds two event bits, 0x10 and 0x08, so one call raises the total by 2.
  ASSERT_EQ(fatSetEvent(ctx, 0x18), 0u);
  EXPECT_EQ(Field(ctx, qe::fat::shm::kEvents), 1u);       // 0x10
  EXPECT_EQ(Field(ctx, qe::fat::shm::kEvents + 4), 1u);   // 0x08
  EXPECT_EQ(Field(ctx, qe::fat::shm::kEvents + 20), 2u);  // total
  // Well past the reuse window, so the table is read again; the counters must survive that reload.
  clock_.Advance(2000);
  ClearLog();
  ctx = Connected();
  EXPECT_GT(TableReads(), 0u);
  EXPECT_EQ(Field(ctx, qe::fat::shm::kEvents + 20), 2u);
  // Index 5 of the context's counters matches byte offset 20 in the block, the total.
  EXPECT_EQ(ctx->events[5], 2u);
}

TEST_F(FatConnectTest, ABlockThatFailsValidationIsRebuiltFromTheCard) {
  PlugReady();
  struct Case {
    const char *name;
    u32 offset;
    u64 value;
  } cases[] = {
      {"chain offset", qe::fat::shm::kOffChain, 0x7FFFFFFF},
      {"size field", qe::fat::shm::kTotalSize, 0xFFFFFFF0},
      {"stamp in the future", qe::fat::shm::kLastAccess, 3600000 + 3600000},
      {"header block size", qe::fat::shm::kHeaderCopy + 0x45, 0},
      {"token type", qe::fat::shm::kTokenType, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BlkFatInfoTag *ctx = Connected();
    ASSERT_NE(ctx, nullptr);
    // Overwrites just the field's own width: eight bytes for the stamp, two for the header block
    // size, four for the others. The value's low bytes come first in memory, so this relies on a
    // little-endian machine.
    std::memcpy(ctx->block + c.offset, &c.value, c.offset == qe::fat::shm::kLastAccess ? 8 : c.offset == qe::fat::shm::kHeaderCopy + 0x45 ? 2 : 4);
    // Stays inside the reuse window, so that age can't be what causes the reload.
    clock_.Advance(100);
    ClearLog();
    ForgetCosCache();
    ctx = Connected();
    ASSERT_NE(ctx, nullptr);
    EXPECT_GT(TableReads(), 0u);
    EXPECT_EQ(Field(ctx, qe::fat::shm::kOffChain), ctx->layout.chain);
    u8 *entry = nullptr;
    EXPECT_EQ(fatFileSelect(ctx, 0xF001, nullptr, 3, &entry), 0u);
  }
}

TEST_F(FatConnectTest, TableReadFailuresFailTheConnect) {
  struct Case {
    const char *name;
    fc::Bytes prefix;
    unsigned occurrence;
  } cases[] = {
      {"header", {0x80, 0xB0, 0x00, 0x00}, 1},
      {"table areas", {0x80, 0xB0, 0x00, 0xE1}, 1},
      {"select", {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3C, 0x71}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PlugReady();
    // Makes the card answer 0x6F00 to the given occurrence of a command starting with the prefix.
    // The connect must hand that status word on.
    emulator_->card().engine().faults.push_back({c.prefix, c.occurrence, false, 0x6F00, std::nullopt, std::nullopt, 0});
    EXPECT_EQ(fatConnect(kSlot), DRV_CARD_SW | 0x6F00);
    BlkFatInfoTag *ctx = nullptr;
    EXPECT_NE(fatGetInfoWithInit(kSlot, &ctx), FAT_ERR_NO_TABLE + 1);
    // After the failure there may be a context or none, but it must not offer a block.
    EXPECT_TRUE(ctx == nullptr || ctx->block == nullptr);
    emulator_->card().engine().faults.clear();
    ForgetCosCache();
    EXPECT_NE(Connected(), nullptr);  // and the next attempt sees the formatted token
    fatDisconnect(kSlot);
    ForgetCosCache();
  }
}

TEST_F(FatConnectTest, HeaderValuesThatDoNotFitAreRefused) {
  struct Case {
    const char *name;
    u32 offset;
    std::vector<u8> bytes;
  } cases[] = {
      {"block size 0", 0x45, {0, 0}},
      {"block size 257", 0x45, {0x01, 0x01}},
      {"too many blocks", 0x3D, {0x00, 0x00, 0x01, 0x00}},
      {"bitmap too short", 0x3A, {2}},
      {"nine certificate slots", 0x99, {9}},
      {"33 units", 0x9A, {33}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fc::CardState state = fc::testing::sharedReady();
    // Patches the copy before it is plugged, so the connect meets the bad value as the card's own
    // table header. Block size 257, for example, is the two bytes 01 01 at 0x45.
    std::copy(c.bytes.begin(), c.bytes.end(), state.files.at(0x3C71).begin() + c.offset);
    Plug(state);
    EXPECT_EQ(fatConnect(kSlot), FAT_ERR_BAD_HEADER);
    ForgetCosCache();
  }
}

TEST_F(FatConnectTest, UnformattedTokenSizesItsBlockFromTheCardWithinACap) {
  struct Case {
    u32 word2, size;
  } cases[] = {{40000, 49152 + 23928}, {0xFFFFFFFF, (1u << 20) + 23928}};
  // 40000 gives 49152, the next multiple of 16384, plus 23928, so 73080 bytes. 0xFFFFFFFF is held
  // to 1 MiB plus the same 23928.
  for (const Case &c : cases) {
    fc::CardState state = fc::testing::sharedBlank();
    state.b3Word2 = c.word2;
    Plug(state);
    ASSERT_EQ(fatConnect(kSlot), 0u);
    BlkFatInfoTag *ctx = nullptr;
    // An unformatted token connects, yet this call reports the missing table. The context has to
    // be fetched with fatGetInfo instead.
    EXPECT_EQ(fatGetInfoWithInit(kSlot, &ctx), FAT_ERR_NO_TABLE);
    ASSERT_EQ(fatGetInfo(kSlot, &ctx), 0u);
    EXPECT_EQ(Field(ctx, qe::fat::shm::kTotalSize), c.size);
    fatDisconnect(kSlot);
    ForgetCosCache();
  }
}

TEST_F(FatConnectTest, MissingTokenConfigurationFailsTheConnect) {
  fc::CardState state = fc::testing::sharedReady();
  state.tokenConfig.clear();
  Plug(state);
  EXPECT_EQ(fatConnect(kSlot), FAT_ERR_NO_TOKEN_CFG);
}

TEST_F(FatConnectTest, InitialisingABlankTokenWhileAnotherProcessHoldsItsBlock) {
  PlugBlank();
  ASSERT_EQ(fatConnect(kSlot), 0u);
  BlkShmTag *other = nullptr;  // stands for a second process that keeps the block open
  ASSERT_EQ(QeShareMemOpen(BlockName().c_str(), 0, &other), 0u);
  // Left zeroed, so it carries no user PIN, and the command counted below is the short form with
  // four data bytes.
  BlkFatInitRequestTag request{};
  u8 answer[1024];
  u32 answerLen = sizeof answer;
  const u32 rc = gc_blkCustFunFat.TokenInit(kSlot, &request, answer, &answerLen);
  ASSERT_EQ(rc, DRV_CARD_SW | 0x9085) << std::hex << rc;  // waits for the button
  EXPECT_EQ(emulator_->Count({0x80, 0x33, 0x00, 0x00, 0x04, 0x88, 0x02, 0x3E, 0x5D}), 1u);
  // The emulator's exchange recognises exactly these eight bytes and has the test host wait
  // instead of passing them on as a command.
  const u8 wait[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0x05, 0x00, 0x00};
  answerLen = sizeof answer;
  ASSERT_EQ(gc_blkCustFunFat.SendApdu(kSlot, wait, sizeof wait, answer, &answerLen), 0u);
  // Comes after the wait has succeeded and before the reconnect that must find the new table.
  ASSERT_EQ(CosFmtCallBack(kSlot), 0u);
  clock_.Advance(kFatReuseWindowMs);  // the block of the blank token is not reused for the formatted one
  BlkFatInfoTag *ctx = Connected();
  ASSERT_NE(ctx, nullptr);
  LogIn(ctx);
  ASSERT_EQ(fatFileCreate(ctx, 0x0801, 100, 2, "after init"), 0u);
  const fc::Bytes data(100, 0x42);
  // Write and read name no file; they work on the one just created.
  ASSERT_EQ(fatFileWrite(ctx, 0, 100, data.data()), 0u);
  fc::Bytes back(100);
  ASSERT_EQ(fatFileRead(ctx, 0, 100, back.data()), 0u);
  EXPECT_EQ(back, data);
  ExpectTableSound(ctx->layout);
  QeShareMemClose(other);
}

}  // namespace
