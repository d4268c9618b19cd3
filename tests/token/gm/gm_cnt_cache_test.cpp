// The GM container cache on a block of its own: record order and layout, replacement, the size limit (an
// entry that does not fit never leaves a stale value), private objects, and a damaged area.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/runtime/qe_result.h"
#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_context.h"
#include "token/gm/gm_result.h"

namespace {

namespace shm = qe::gm::shm;
using Bytes = std::vector<u8>;

// Runs the container cache on a zeroed block that the fixture owns, so a test can drive it through
// the gmCntCache calls and also read or damage the raw bytes behind them. The second area starts
// with a length word L, followed by application records that hold certificate and object entries.
// Add, find and delete calls share that area through the context, and L and Headers read it back
// without the cache's own code. The last test uses gmUpdateMngInfo to fill the part of the block
// in front of the area.
class GmCntCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = std::make_unique<BlkGMTokenMngInfoTag>();
    std::memset(ctx_.get(), 0, sizeof *ctx_);
    block_.assign(shm::kBlockSize, 0);
    ctx_->block = block_.data();
    ctx_->secondArea = block_.data() + shm::kSecondArea;
    ctx_->blockSize = shm::kBlockSize;
  }

  // Counts the record bytes behind the length word, not the word's own four bytes.
  u32 L() const {
    u32 l;
    std::memcpy(&l, block_.data() + shm::kSecondArea, 4);
    return l;
  }
  // The (tag, length) headers of the records, top level and children in order.
  std::vector<std::pair<u32, u32>> Headers() const {
    std::vector<std::pair<u32, u32>> out;
    const u8 *at = block_.data() + shm::kSecondArea + 4, *end = at + L();
    while (at < end) {
      u32 tag, n;
      std::memcpy(&tag, at, 4), std::memcpy(&n, at + 4, 4);
      out.emplace_back(tag, n);
      // An application tag has 8 as its top nibble and its length spans its children, so stepping
      // over just its 8-byte header lists the children next. Other records are skipped with their
      // value. The walk relies on L and the lengths being consistent.
      at += (tag >> 28 == 8) ? 8 : 8 + n;
    }
    return out;
  }
  // Asks for the length with a null buffer first, then fetches the value into a buffer of that
  // size. A failed lookup gives an empty result, so pass rc to tell the reason.
  Bytes Cert(u32 app, u32 cnt, u32 type, u32 *rc = nullptr) {
    u32 len = 0;
    u32 r = gmCntCacheCertFind(ctx_.get(), app, cnt, type, nullptr, &len);
    if (rc != nullptr) *rc = r;
    if (r != 0) return {};
    Bytes out(len);
    EXPECT_EQ(gmCntCacheCertFind(ctx_.get(), app, cnt, type, out.data(), &len), 0u);
    return out;
  }
  u32 Add(u32 app, u32 cnt, u32 type, const Bytes &v) {
    return gmCntCacheCertAdd(ctx_.get(), app, cnt, type, v.data(), static_cast<u32>(v.size()));
  }

  std::unique_ptr<BlkGMTokenMngInfoTag> ctx_;
  Bytes block_;
};

TEST_F(GmCntCacheTest, RecordsKeepTheOrderOfFirstUseAndReplaceInPlaceOfTheirKey) {
  u32 rc = 0;
  Cert(1, 1, 2, &rc);
  EXPECT_EQ(rc, GM_ERR_NOT_FOUND) << "an empty cache";
  ASSERT_EQ(Add(1, 1, 2, {1, 2, 3}), 0u);
  ASSERT_EQ(Add(1, 2, 1, {4, 5}), 0u);
  ASSERT_EQ(Add(2, 1, 2, {6}), 0u);
  using H = std::pair<u32, u32>;
  // A certificate tag is 0x10000000 with the type in bits 16 and up and the container in the low
  // bits: type 2 of container 1 gives 0x10020001. Application 1 has length 21, two child headers
  // of 8 bytes plus values of 3 and 2.
  EXPECT_EQ(Headers(), (std::vector<H>{{0x80000001, 8 + 3 + 8 + 2}, {0x10020001, 3}, {0x10010002, 2},
                                       {0x80000002, 9}, {0x10020001, 1}}));
  EXPECT_EQ(L(), 8u + 11 + 10 + 8 + 9);
  ASSERT_EQ(Add(1, 1, 2, {9, 9, 9, 9}), 0u);
  EXPECT_EQ(Cert(1, 1, 2), (Bytes{9, 9, 9, 9})) << "the second value replaces the first";
  EXPECT_EQ(Headers().size(), 5u) << "one record per key";
  Cert(1, 3, 2, &rc);
  EXPECT_EQ(rc, GM_ERR_NOT_FOUND) << "another container of a known application";
  // One byte of room for a 4-byte value: the call fails, but len comes back as the size needed.
  u32 len = 1;
  u8 small[1];
  EXPECT_EQ(gmCntCacheCertFind(ctx_.get(), 1, 1, 2, small, &len), 0xE0600005u);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(gmCntCacheCertFind(ctx_.get(), 1, 1, 2, small, nullptr), GM_ERR_PARAM);
}

TEST_F(GmCntCacheTest, DeletingTheLastEntriesLeavesAnEmptyZeroedArea) {
  ASSERT_EQ(Add(1, 1, 2, {1, 2, 3}), 0u);
  ASSERT_EQ(Add(2, 1, 2, {4}), 0u);
  ASSERT_EQ(gmCntCacheCertDel(ctx_.get(), 1, 1, 2), 0u);
  EXPECT_EQ(Headers().front().first, 0x80000002u) << "an application without entries goes";
  ASSERT_EQ(gmCntCacheDeleteWithApp(ctx_.get(), 2), 0u);
  EXPECT_EQ(L(), 0u);
  for (u32 i = 0; i < 64; ++i) ASSERT_EQ(block_[shm::kSecondArea + 4 + i], 0) << i;
}

TEST_F(GmCntCacheTest, AnEntryThatDoesNotFitIsNotCachedAndDropsItsOldValue) {
  const Bytes big(0x10000, 0xAB);
  ASSERT_EQ(Add(1, 1, 2, big), 0u);
  // With both values stored under one application header, L is 8 + (8 + 65536) + (8 + 65472) =
  // 131032. The 200-byte entry below needs 208 more, which makes 131240 and passes 0x20000
  // (131072).
  ASSERT_EQ(Add(1, 2, 2, Bytes(0x10000 - 64, 0xCD)), 0u);
  const u32 before = L();
  ASSERT_EQ(Add(1, 3, 2, Bytes(200, 1)), 0u) << "not cached, still success";
  EXPECT_EQ(L(), before);
  u32 rc = 0;
  Cert(1, 3, 2, &rc);
  EXPECT_EQ(rc, GM_ERR_NOT_FOUND);
  // A larger replacement that does not fit: the old value must not be served any more.
  ASSERT_EQ(Add(1, 2, 2, Bytes(0x10000, 0xEF)), 0u);
  // Without the old value L is 65552, and the new entry's 65544 bytes would bring it to 131096,
  // again too much. The lookup must therefore miss instead of returning the 0xCD bytes.
  Cert(1, 2, 2, &rc);
  EXPECT_EQ(rc, GM_ERR_NOT_FOUND);
  EXPECT_EQ(Cert(1, 1, 2), big) << "other entries stay";
  EXPECT_LE(L(), kGMCntCacheLimit);
}

TEST_F(GmCntCacheTest, ObjectsAreKeyedByKindSubTypeAndFileAndPrivateOnesAreNeverKept) {
  const Bytes v = {1, 2};
  ASSERT_EQ(gmCntCacheCntObjAdd(ctx_.get(), 1, 0x0A, 2, 1, v.data(), 2), 0u);
  // Adding a private object reports success although nothing is stored, so a caller cannot tell
  // from the result whether it was cached.
  ASSERT_EQ(gmCntCacheCntObjAdd(ctx_.get(), 1, 0x0A, 2, kGMObjectKindPrivate, v.data(), 2), 0u);
  // The object tag packs 2, the kind, the sub-type and the file: kind 1, sub-type 2, file 0x0A
  // gives 0x2012000A. The planted tag below differs in its kind digit, 3.
  EXPECT_EQ(Headers()[1].first, 0x2012000Au);
  u32 len = 0;
  EXPECT_EQ(gmCntCacheCntObjFind(ctx_.get(), 1, 0x0A, 2, 1, nullptr, &len), 0u);
  EXPECT_EQ(gmCntCacheCntObjFind(ctx_.get(), 1, 0x0A, 2, kGMObjectKindPrivate, nullptr, &len), GM_ERR_NOT_FOUND);
  // A private record planted in the area is dropped when the PIN is cleared.
  u8 *records = block_.data() + shm::kSecondArea + 4;
  const u32 planted[] = {0x80000001, 8 + 2, 0x2032000A, 2};
  // Written straight into the area because the add call does not keep private objects. It goes
  // behind the existing 18 bytes as a second record of application 1, so L grows to 36.
  std::memcpy(records + L(), planted, sizeof planted);
  std::memcpy(records + L() + 16, v.data(), 2);
  const u32 l = L() + 18;
  std::memcpy(block_.data() + shm::kSecondArea, &l, 4);
  ASSERT_EQ(gmCntCacheDeletePrivate(ctx_.get()), 0u);
  EXPECT_EQ(gmCntCacheCntObjFind(ctx_.get(), 1, 0x0A, 2, kGMObjectKindPrivate, nullptr, &len), GM_ERR_NOT_FOUND);
  EXPECT_EQ(gmCntCacheCntObjFind(ctx_.get(), 1, 0x0A, 2, 1, nullptr, &len), 0u);
}

TEST_F(GmCntCacheTest, ADamagedAreaIsEmptiedAndNeverRead) {
  struct Case {
    const char *name;
    // In the second case the value starts at offset 16, and 16 + 0xFFFFFFF0 wraps to 0 in 32 bits,
    // so a plain end-of-value comparison would pass. In the last two cases the lengths add up and
    // the nesting alone is wrong.
    std::vector<u32> words;  // L, then the records
  } cases[] = {
      {"length past the limit", {0x20000}},
      {"value past the records", {16, 0x80000001, 8, 0x10000001, 0xFFFFFFF0}},
      {"entry at the top level", {12, 0x10000001, 4, 7}},
      {"application inside an application", {24, 0x80000001, 16, 0x80000002, 8, 0x10000001, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::memcpy(block_.data() + shm::kSecondArea, c.words.data(), c.words.size() * 4);
    u32 rc = 0;
    // Type 0 of container 1 has the tag 0x10000001, the one planted in the cases with records, so
    // a walk that skipped the checks could find it.
    Cert(1, 1, 0, &rc);
    EXPECT_EQ(rc, GM_ERR_NOT_FOUND);
    EXPECT_EQ(L(), 0u);
    // The emptied area must be usable again at once, not merely refuse lookups.
    ASSERT_EQ(Add(1, 1, 2, {5}), 0u);
    EXPECT_EQ(Cert(1, 1, 2), Bytes{5});
    ASSERT_EQ(gmCntCacheDeleteAll(ctx_.get()), 0u);
  }
}

TEST_F(GmCntCacheTest, AContextWithoutAnAreaCachesNothing) {
  ctx_->secondArea = nullptr;
  u32 rc = 0;
  Cert(1, 1, 2, &rc);
  EXPECT_EQ(rc, GM_ERR_NOT_FOUND);
  EXPECT_EQ(Add(1, 1, 2, {1}), 0u);
  EXPECT_EQ(gmCntCacheCertDel(ctx_.get(), 1, 1, 2), 0u);
  EXPECT_EQ(gmCntCacheDeleteAll(ctx_.get()), 0u);
}

}  // namespace

TEST_F(GmCntCacheTest, ManagementImageFillsTheBlockUpToTheSecondArea) {
  Bytes image(shm::kSecondArea, 0x5A);
  std::memset(block_.data() + shm::kSecondArea, 0x33, 16);
  // Cleared so that the check of secondArea below proves the call sets the pointer itself.
  ctx_->secondArea = nullptr;
  ASSERT_EQ(gmUpdateMngInfo(ctx_.get(), image.data()), 0u);
  EXPECT_EQ(Bytes(block_.begin(), block_.begin() + shm::kSecondArea), image);
  // The 0x33 bytes mark the start of the second area; a copy running past the image would
  // overwrite them.
  EXPECT_EQ(Bytes(block_.begin() + shm::kSecondArea, block_.begin() + shm::kSecondArea + 16), Bytes(16, 0x33));
  EXPECT_EQ(ctx_->secondArea, block_.data() + shm::kSecondArea);

  EXPECT_EQ(gmUpdateMngInfo(nullptr, image.data()), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(gmUpdateMngInfo(ctx_.get(), nullptr), QE_ERR_INVALID_PARAM);
  ctx_->blockSize = shm::kSecondArea;  // a block too short for the image and the second area
  EXPECT_EQ(gmUpdateMngInfo(ctx_.get(), image.data()), GM_ERR_NO_CONTEXT);
}
