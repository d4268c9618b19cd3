// GM applications and containers through the function list against the emulated token: indices, open
// counts and the card close, creation and deletion, containers with their key information read once and
// their certificates in the container cache, partial deletion, and the card's list as the truth.
#include <cstring>
#include <vector>

#include "tests/token/gm/bus/gm_token_bus_fixture.h"
#include "token/funclist/container_info.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_cos.h"
#include "token/usb/usb_result.h"

namespace talv::gm_testing {
namespace {

// Works on applications and containers through the function list and counts the commands that
// reach the card, which shows whether an answer came from host records or from the token. The list
// hands out host-side indices; AppId and CardCnt turn them into card ids for the tests that call
// the GMCos functions directly. Several tests edit the shared records or the emulator's state by
// hand to play another process or a changed card, then check that the next call notices. SetUp
// leaves the default application open once and the user logged in.
const Bytes kAppOpen = {0x80, 0x26}, kAppClose = {0x80, 0x28}, kCntInfo = {0x80, 0x4A}, kCertRead = {0x80, 0x4E};

class GmAppsTest : public GmTokenBusTest {
 protected:
  void SetUp() override {
    GmTokenBusTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(PlugReadyAndLogIn());
  }
  u16 AppId(u32 app = 0) {
    u32 id = 0;
    EXPECT_EQ(list_.AppGetId(kSlot, app, &id), 0u);
    return static_cast<u16>(id);
  }
  u32 Create(const char *name) {
    u32 cnt = 0;
    EXPECT_EQ(list_.CntCreate(kSlot, 0, name, &cnt), 0u);
    return cnt;
  }
  u16 CardCnt(u32 cnt) {
    u32 id = 0;
    EXPECT_EQ(list_.CntGetId(kSlot, 0, cnt, &id), 0u);
    return static_cast<u16>(id);
  }
  BlkCntInfoTag Info(u32 cnt) {
    BlkCntInfoTag info{};
    EXPECT_EQ(list_.CntGetInfo(kSlot, 0, cnt, &info), 0u);
    return info;
  }
  // Both key pairs and a signing certificate, put on the card directly.
  void FillContainer(u32 cnt, const Bytes &cert) {
    // The pairs and the certificate bypass the function list, so the shared record knows nothing
    // of them. A test that wants them reported clears the record's flags first. Number 2 is the
    // signing side and 1 the exchange side.
    BlkAsymKeyTag key{};
    ASSERT_EQ(GMCos_Ex_GenKeyPair(kSlot, AppId(), CardCnt(cnt), 2, 256, &key), 0u);
    ASSERT_EQ(GMCos_Ex_GenKeyPair(kSlot, AppId(), CardCnt(cnt), 1, 256, &key), 0u);
    ASSERT_EQ(GMCosCntWriteCert(kSlot, AppId(), CardCnt(cnt), 2, cert.data(), static_cast<u32>(cert.size())), 0u);
  }
};

TEST_F(GmAppsTest, OpensAreCountedAndTheCardCloseComesWithTheLastClose) {
  ClearLog();
  u32 index = 9;
  // SetUp already holds one open, so this makes two. The first close brings the count to one and
  // sends nothing; the second brings it to zero and sends 80 28.
  ASSERT_EQ(list_.AppOpen(kSlot, kApp, &index), 0u);
  EXPECT_EQ(index, 0u) << "the default application has index 0";
  EXPECT_EQ(Seen(kAppOpen), 0u) << "already open: no card command";
  ASSERT_EQ(list_.AppClose(kSlot, 0), 0u);
  EXPECT_EQ(Seen(kAppClose), 0u);
  EXPECT_EQ(AppId(), card_->state().appByName(kApp)->id);
  ASSERT_EQ(list_.AppClose(kSlot, 0), 0u);
  EXPECT_EQ(Seen(kAppClose), 1u);
  u32 id = 0;
  EXPECT_EQ(list_.AppGetId(kSlot, 0, &id), GM_ERR_NOT_FOUND) << "closed";
  EXPECT_EQ(list_.AppClose(kSlot, 0), 0u) << "closing what is not open answers 0";
  EXPECT_EQ(list_.AppGetId(kSlot, 256, &id), GM_ERR_BAD_INDEX);
  // Index 255 resolves without being opened, while 256 is outside the range and gets an error of
  // its own.
  ASSERT_EQ(list_.AppGetId(kSlot, 255, &id), 0u);
  EXPECT_EQ(id, 0xFFFFu) << "the pseudo application";
}

TEST_F(GmAppsTest, CreationRefusesWhatTheCardCannotKeepAndOpensTheNewApplication) {
  const u8 so[] = "SOSOSOSO", user[] = "UUUUUUUUUUUUUUUUU";
  u32 index = 0;
  ClearLog();
  EXPECT_EQ(list_.AppCreate(kSlot, "NEWAPP", so, 8, 10, user, 17, 6, 0x11, &index), GM_ERR_PARAM)
      << "a user PIN over 16 bytes is refused, never cut";
  // The name has 33 characters. The zero count below covers this call and the one before it, so
  // both are refused before anything is sent.
  EXPECT_EQ(list_.AppCreate(kSlot, "0123456789abcdef0123456789abcdefX", so, 8, 10, user, 6, 6, 0x11, &index),
            GM_ERR_PARAM);
  EXPECT_EQ(Seen(), 0u);
  EXPECT_EQ(list_.AppCreate(kSlot, kApp, so, 8, 10, user, 6, 6, 0x11, &index), GM_ERR_APP_OPEN);
  ASSERT_EQ(list_.AppCreate(kSlot, "NEWAPP", so, 8, 10, user, 6, 6, 0x11, &index), 0u);
  EXPECT_EQ(index, 1u);
  // Creation was given a length of 6, so the PIN on the card is the first six bytes of the user
  // array.
  EXPECT_EQ(Verify("UUUUUU", index), 0u);
  BlkGMAppInfoTag info{};
  ASSERT_EQ(list_.AppGetInfo(kSlot, index, &info), 0u);
  EXPECT_STREQ(info.name, "NEWAPP");
  EXPECT_EQ(info.size, 49u);
  char names[256];
  u32 len = sizeof names;
  ASSERT_EQ(list_.AppEnum(kSlot, names, &len), 0u);
  // Each name ends in a zero byte and one more zero ends the list: 7 + 1 + 6 + 1 + 1 = 16. The
  // explicit length keeps the zeros inside the expected string.
  EXPECT_EQ(std::string(names, len), std::string("TALVAPP\0NEWAPP\0\0", 16));
}

// A free node and a free shared record are taken together: another name gets the next node, the default
// application's name node 0 only while node 0 is free; without a free record nothing is taken.
TEST_F(GmAppsTest, AFreeNodeAndRecordAreFoundTogether) {
  BlkGMTokenMngInfoTag *ctx = Context();
  ASSERT_NE(ctx, nullptr);
  BlkAppNodeTag *node = nullptr;
  BlkAppIdInfoTag *record = nullptr;
  ASSERT_EQ(gmFindFreeAppInfo(ctx, "OTHER", &node, &record), 0u);
  EXPECT_EQ(node, &ctx->apps[1]);
  EXPECT_EQ(node->index, 1u);
  EXPECT_EQ(node->name[0], 0) << "taken, not yet named";
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->name[0], 0);
  EXPECT_NE(record, qe::gm::AppRecord(ctx, 0)) << "the default application's record is in use";

  // The count is kept to show that the failed search leaves the open node as it was.
  const u32 opens = ctx->apps[0].openCount;
  EXPECT_EQ(gmFindFreeAppInfo(ctx, kApp, &node, &record), GM_ERR_NO_ROOM) << "node 0 holds the open default";
  EXPECT_STREQ(ctx->apps[0].name, kApp);
  EXPECT_EQ(ctx->apps[0].openCount, opens);

  std::vector<u32> filled;
  // Only empty records are filled and their numbers noted, so the clean-up below empties exactly
  // those and leaves the records in use alone.
  for (u32 k = 0; k < kGMPseudoApp; ++k)
    if (qe::gm::AppRecord(ctx, k)->name[0] == 0) qe::gm::AppRecord(ctx, k)->name[0] = 'x', filled.push_back(k);
  EXPECT_EQ(gmFindFreeAppInfo(ctx, "OTHER", &node, &record), GM_ERR_NO_ROOM);
  for (u32 k : filled) qe::gm::AppRecord(ctx, k)->name[0] = 0;
  EXPECT_EQ(gmFindFreeAppInfo(nullptr, "OTHER", &node, &record), GM_ERR_NO_CONTEXT);
}

TEST_F(GmAppsTest, DeletionClearsTheSharedRecordEvenWithoutANodeOfThisProcess) {
  const u8 so[] = "SOSOSOSO", user[] = "UUUUUU";
  u32 index = 0;
  ASSERT_EQ(list_.AppCreate(kSlot, "GONE", so, 8, 10, user, 6, 6, 0x11, &index), 0u);
  BlkGMTokenMngInfoTag *ctx = Context();
  // As another process sees it: a valid shared record, no node.
  std::memset(&ctx->apps[index], 0, sizeof ctx->apps[index]);
  // Deletion goes by name, so it must reach the shared record although this process has no node
  // that points to it.
  ASSERT_EQ(list_.AppDelete(kSlot, "GONE"), 0u);
  for (u32 k = 0; k < kGMAppCount; ++k) EXPECT_STRNE(qe::gm::AppRecord(ctx, k)->name, "GONE") << k;
  EXPECT_EQ(list_.AppDelete(kSlot, "GONE"), DRV_CARD_SW | 0x6A8B);
}

TEST_F(GmAppsTest, AfterEvent4TheApplicationIsOpenedAgainWithoutCountingAnotherOpener) {
  BlkGMTokenMngInfoTag *ctx = Context();
  const u32 before = qe::gm::AppRecord(ctx, 0)->sharedOpenCount;
  ASSERT_EQ(list_.HandleEvent(kSlot, 4), 0u);
  ClearLog();
  // Called for its side effect: the event sends no open by itself, and the first use afterwards
  // opens the application again.
  AppId();
  EXPECT_EQ(Seen(kAppOpen), 1u);
  // The same opener has only come back. A raised count would leave the shared record with one
  // opener more than there are.
  const u32 after = qe::gm::AppRecord(ctx, 0)->sharedOpenCount;
  EXPECT_EQ(after, before);
}

TEST_F(GmAppsTest, ContainersAreKnownByNameAndTheirInformationIsReadOnce) {
  const u32 cnt = Create("First");
  EXPECT_EQ(cnt & 0x8000, 0x8000u);
  ClearLog();
  EXPECT_EQ(Create("First"), cnt) << "a known name answers its index";
  EXPECT_EQ(Seen(), 0u);
  const Bytes cert(3000, 0x30);
  FillContainer(cnt, cert);
  // What the card holds now is read at first use: the record written at creation carries nothing yet.
  BlkGMTokenMngInfoTag *ctx = Context();
  // Zero flags mark the record as not yet read, so the next request for information goes to the
  // card.
  for (u32 k = 0; k < kGMCntCount; ++k)
    if (std::strcmp(qe::gm::CntRecord(ctx, k)->name, "First") == 0) qe::gm::CntRecord(ctx, k)->flags = 0;
  ClearLog();
  BlkCntInfoTag info = Info(cnt);
  EXPECT_EQ(Seen(kCntInfo), 1u);
  EXPECT_EQ(Seen(kCertRead), 1u);
  EXPECT_EQ(std::string(info.name, info.nameLen), "First");
  // Bit 1 stands for a key pair and bit 4 for a certificate. The signing side has both and shows
  // 7; the exchange side has a pair but no certificate and shows 3.
  EXPECT_EQ(info.sign.flags, 7u);
  EXPECT_EQ(info.sign.algorithm, 1u);
  EXPECT_EQ(info.sign.bits, 256u);
  EXPECT_EQ(info.sign.certLen, 3000u);
  EXPECT_EQ(info.exchange.flags, 3u);
  u32 len = 0;
  // A null buffer asks for the length alone. That it is found shows that reading the information
  // also put the certificate in the cache.
  ASSERT_EQ(gmCntCacheCertFind(ctx, AppId(), CardCnt(cnt), 2, nullptr, &len), 0u);
  EXPECT_EQ(len, 3000u);
  ClearLog();
  Info(cnt);
  EXPECT_EQ(Seen(), 0u) << "served from the shared record";
  u32 id = 0;
  EXPECT_EQ(list_.CntGetId(kSlot, 0, 0xFFFF, &id), 0u);
  EXPECT_EQ(id, 0xFFFFu) << "the dummy container";
  EXPECT_EQ(list_.CntGetId(kSlot, 0, 0x8077, &id), GM_ERR_NOT_FOUND);
}

// The container information hands out certificate lengths from the shared copy of the records, which every
// process of the token writes: a length no certificate can have is refused there, so no caller sizes a
// buffer by it.
TEST_F(GmAppsTest, ASharedRecordClaimingAnOverlongCertificateIsRefused) {
  const u32 cnt = Create("Claimed");
  FillContainer(cnt, Bytes(100, 0x30));
  BlkGMTokenMngInfoTag *ctx = Context();
  BlkGMTokenCntInfoTag *record = nullptr;
  for (u32 k = 0; k < kGMCntCount; ++k)
    if (std::strcmp(qe::gm::CntRecord(ctx, k)->name, "Claimed") == 0) record = qe::gm::CntRecord(ctx, k);
  ASSERT_NE(record, nullptr);
  record->flags = 0;  // read what the card holds now
  ASSERT_EQ(Info(cnt).sign.certLen, 100u);
  // The values run from the largest 32-bit number down to one past the limit, so both a wild
  // length and a near miss are tried.
  for (u32 claimed : {0xFFFFFFFFu, 0x8000000u, kContainerCertMax + 1}) {
    SCOPED_TRACE(claimed);
    for (BlkGMTokenKeyInfoTag *side : {&record->signInfo, &record->exchInfo}) {
      // The true length is put back after each try, so the refusal comes from one bad field at a
      // time.
      const u32 kept = side->certLen;
      side->certLen = claimed;
      BlkCntInfoTag info{};
      EXPECT_EQ(list_.CntGetInfo(kSlot, 0, cnt, &info), GMCOS_ERR_ANSWER);
      side->certLen = kept;
    }
  }
  // The card holds 100 bytes, yet the claimed maximum is returned: the record is checked against
  // the limit, not compared with the card again.
  record->signInfo.certLen = kContainerCertMax;
  EXPECT_EQ(Info(cnt).sign.certLen, kContainerCertMax) << "the longest a container holds";
}

TEST_F(GmAppsTest, PartialDeletionRemovesWhatWasAskedOnBothSides) {
  // In the request, 0x10 means certificates and 0x20 key pairs, while 1 picks the exchange side
  // and 2 the signing side. For example, 0x23 removes both pairs: the signing flags fall from 7 to
  // 4, the certificate alone, and the exchange flags from 3 to 0.
  struct Case {
    const char *name;
    u32 what;
    u32 signFlags, exchangeFlags;
  } cases[] = {
      {"signing certificate", 0x12, 3, 3},
      {"exchange key pair", 0x21, 7, 0},
      {"both key pairs", 0x23, 4, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const u32 cnt = Create(c.name);
    FillContainer(cnt, Bytes(100, 0x30));
    BlkGMTokenMngInfoTag *ctx = Context();
    for (u32 k = 0; k < kGMCntCount; ++k)
      if (std::strcmp(qe::gm::CntRecord(ctx, k)->name, c.name) == 0) qe::gm::CntRecord(ctx, k)->flags = 0;
    ASSERT_EQ(Info(cnt).sign.flags, 7u);
    ASSERT_EQ(list_.CntDelete(kSlot, 0, cnt, c.what), 0u);
    // The flags are not cleared by hand this time, so a record that deletion failed to update
    // would show here. The emulator's own container is then checked separately.
    const BlkCntInfoTag info = Info(cnt);
    EXPECT_EQ(info.sign.flags, c.signFlags);
    EXPECT_EQ(info.exchange.flags, c.exchangeFlags);
    const gc::GmContainer *k = nullptr;
    for (const auto &x : card_->state().appByName(kApp)->containers)
      if (x.name == c.name) k = &x;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->sign.has_value(), (c.signFlags & 1) != 0) << "the card agrees";
    EXPECT_EQ(k->exchange.has_value(), (c.exchangeFlags & 1) != 0);
    EXPECT_EQ(k->signCert.empty(), (c.signFlags & 4) == 0);
  }
}

TEST_F(GmAppsTest, TheCardsListDropsContainersThatAreGone) {
  const u32 a = Create("Alpha"), b = Create("Beta");
  // 0x33 names pairs and certificates on both sides, and with nothing left to hold the container
  // itself goes too.
  ASSERT_EQ(list_.CntDelete(kSlot, 0, a, 0x33), 0u);
  u32 indices[8], count = 8;
  ASSERT_EQ(list_.CntList(kSlot, 0, indices, &count), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(indices[0], b);
  // The count is room on the way in. With one container present, zero room is an error and not an
  // empty list.
  u32 none = 0;
  EXPECT_EQ(list_.CntList(kSlot, 0, indices, &none), GM_ERR_SHORT_BUFFER);
  // Removed behind the family's back: the next list forgets it.
  card_->state().appByName(kApp)->containers.clear();
  count = 8;
  ASSERT_EQ(list_.CntList(kSlot, 0, indices, &count), 0u);
  EXPECT_EQ(count, 0u);
  u32 id = 0;
  // An index handed out earlier stops resolving once the list has found its container gone.
  EXPECT_EQ(list_.CntGetId(kSlot, 0, b, &id), GM_ERR_NOT_FOUND);
}

}  // namespace
}  // namespace talv::gm_testing
