// The allocation table against the emulated card: files created, written, read and deleted through the
// table, the card image checked after each, and the card's faults.
#include "token/fat/fat_table.h"

#include <algorithm>

#include "sim/fatcard/allocation_table.h"
#include "tests/token/fat/fat_fixture.h"
#include "token/fat/fat_result.h"

using namespace talv::fat_testing;

namespace {

// Drives the host's file table functions against an emulated card and compares their results with
// the card's own state. SetUp plugs in a ready token, takes the shared context and logs in. The
// tests then work through ctx_, whose block holds the cached content, the loaded bits and the
// current-file field. Creating or finding a file makes it current, and reads and writes act on
// that current file. TearDown checks the table once more, so a test that damages the block has to
// repair it before it ends.
class FatTableTest : public FatCardTest {
 protected:
  void SetUp() override {
    FatCardTest::SetUp();
    PlugReady();
    ctx_ = Connected();
    ASSERT_NE(ctx_, nullptr);
    LogIn(ctx_);  // region 2 holds the private files
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal assertion in SetUp, so ctx_ may still be null
    // here. The check must come before the base class takes the fixture down.
    if (ctx_ != nullptr) ExpectTableSound(ctx_->layout);
    FatCardTest::TearDown();
  }
  // Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15. As 7 is odd, no value repeats
  // within 256 bytes, and data shifted by less than that does not compare equal.
  static fc::Bytes Pattern(u32 n, u8 seed) {
    fc::Bytes b(n);
    for (u32 i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i * 7);
    return b;
  }
  // Clears the loaded bits so the next access goes to the card.
  void ForgetBlocks() { std::memset(ctx_->block + qe::fat::shm::kLoadedBlocks, 0, qe::fat::shm::kLoadedBlocksSize); }

  // Null until SetUp has connected. The fixture borrows the pointer and does not free it.
  BlkFatInfoTag *ctx_ = nullptr;
};

TEST_F(FatTableTest, ReadyTokenCarriesItsFiles) {
  EXPECT_EQ(ctx_->layout.e, 64u);
  u8 *entry = nullptr;
  EXPECT_EQ(fatFileSelect(ctx_, 0xF001, nullptr, 3, &entry), 0u);
  EXPECT_EQ(fatFileSelect(ctx_, 0xBEEF, nullptr, 3, &entry), FAT_ERR_NOT_FOUND);
}

TEST_F(FatTableTest, CreateWriteReadDeleteRoundTrips) {
  struct Case {
    u16 fid;
    u32 type, size;
    const char *name;
  } cases[] = {
      {0x0101, 1, 1, nullptr},
      {0x0102, 1, 47, nullptr},     // exactly one block with the entry
      {0x0103, 1, 300, "ten bytes!"},
      {0x0104, 1, 10240, nullptr},  // many runs of blocks
      {0x0105, 2, 500, "region two"},
  };
  // The free space of both regions is taken before the first create and compared after the last
  // delete, so a block that a delete fails to give back shows up as a difference.
  u32 free1 = 0, free2 = 0;
  ASSERT_EQ(fatGetFreeSpaceInfo(ctx_, &free1, &free2), 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fid);
    ASSERT_EQ(fatFileCreate(ctx_, c.fid, c.size, c.type, c.name), 0u);
    // The low byte of the file id is the seed (0x0103 gives 3), so the five files hold different
    // bytes and reading the wrong one fails the comparison.
    const fc::Bytes data = Pattern(c.size, static_cast<u8>(c.fid));
    // There is no select in between: the write relies on the create having made the new file
    // current.
    ASSERT_EQ(fatFileWrite(ctx_, 0, c.size, data.data()), 0u);
    ExpectTableSound(ctx_->layout);
    // The card's own reading of its table sees the same bytes.
    auto onCard = fc::AllocationTable(emulator_->card().state()).readFile(c.fid, c.type);
    // This has to be fatal, because dereferencing an empty optional on the next line would be
    // undefined.
    ASSERT_TRUE(onCard.has_value());
    EXPECT_EQ(*onCard, data);
    // Without this the read below could be served from the blocks the write left in the cache and
    // would prove nothing about the card's copy.
    ForgetBlocks();
    fc::Bytes back(c.size);
    ASSERT_EQ(fatFileFind(ctx_, c.fid, c.type, c.name, nullptr), 0u);
    ASSERT_EQ(fatFileRead(ctx_, 0, c.size, back.data()), 0u);
    EXPECT_EQ(back, data);
    // The slice drops 10 bytes at both ends, so the 47-byte file gives 27 bytes from offset 10.
    // The guard also keeps the unsigned c.size - 20 from wrapping for the 1-byte file.
    if (c.size > 20) {  // a middle slice, from the cache this time
      fc::Bytes slice(c.size - 20);
      ASSERT_EQ(fatFileRead(ctx_, 10, c.size - 20, slice.data()), 0u);
      EXPECT_EQ(slice, fc::Bytes(data.begin() + 10, data.end() - 10));
    }
  }
  for (const Case &c : cases) {
    ASSERT_EQ(fatFileDelete(ctx_, c.fid, c.type), 0u);
    EXPECT_EQ(fatFileFind(ctx_, c.fid, c.type, nullptr, nullptr), FAT_ERR_NOT_FOUND);
  }
  u32 after1 = 0, after2 = 0;
  ASSERT_EQ(fatGetFreeSpaceInfo(ctx_, &after1, &after2), 0u);
  EXPECT_EQ(after1, free1);
  EXPECT_EQ(after2, free2);
}

// The current-file field is recorded right after the create, moved away by selecting 0xF001, and
// read again after the delete. Equality shows that the delete itself made its file current and did
// not restore the earlier selection.
TEST_F(FatTableTest, DeleteLeavesTheDeletedFileCurrent) {
  ASSERT_EQ(fatFileCreate(ctx_, 0x0401, 100, 1, nullptr), 0u);
  u32 current = 0;
  std::memcpy(&current, ctx_->block + qe::fat::shm::kCurrentFile, 4);
  // Zero in this field means no current file, so a zero here would make the later comparison
  // meaningless.
  ASSERT_NE(current, 0u);
  ASSERT_EQ(fatFileSelect(ctx_, 0xF001, nullptr, 3, nullptr), 0u);
  ASSERT_EQ(fatFileDelete(ctx_, 0x0401, 1), 0u);
  u32 after = 0;
  std::memcpy(&after, ctx_->block + qe::fat::shm::kCurrentFile, 4);
  EXPECT_EQ(after, current);
  u8 byte;
  // The field still holds a non-zero value, yet the read is refused: a value in the field alone is
  // not enough for a read.
  EXPECT_EQ(fatFileRead(ctx_, 0, 1, &byte), FAT_ERR_NO_CURRENT) << "a deleted file is never read";
}

// The same region and kind are listed twice, once as bare ids and once as full records. Both lists
// must agree in count and in order.
TEST_F(FatTableTest, EnumerationRecordsFollowTheKindFilter) {
  for (u32 kind : {0u, 1u}) {
    SCOPED_TRACE(kind);
    // The count goes in as 0 and does not tell the function how much room there is, so the buffer
    // has to be large enough for the whole listing.
    std::vector<u16> ids(512);
    u32 n = 0;
    ASSERT_EQ(fatFileEnum(ctx_, 1, kind, ids.data(), &n), 0u);
    std::vector<BlkFatEnumTag> records(512);
    u32 m = 0;
    ASSERT_EQ(fatFileEnumInfo(ctx_, 1, kind, records.data(), &m), 0u);
    ASSERT_EQ(m, n);
    for (u32 i = 0; i < n; ++i) {
      u16 fid;
      // The file id sits at byte 4 of a 15-byte record, so for the second record it is at byte 19
      // of the array. Copying it avoids a misaligned 16-bit read.
      std::memcpy(&fid, reinterpret_cast<const u8 *>(&records[i]) + 4, 2);
      EXPECT_EQ(fid, ids[i]);
    }
  }
  EXPECT_EQ(sizeof(BlkFatEnumTag), 15u);
}

TEST_F(FatTableTest, PartialWritesKeepTheRestOfTheFile) {
  ASSERT_EQ(fatFileCreate(ctx_, 0x0201, 400, 1, nullptr), 0u);
  fc::Bytes data = Pattern(400, 1);
  ASSERT_EQ(fatFileWrite(ctx_, 0, 400, data.data()), 0u);
  // With the loaded bits cleared, the write of bytes 150 to 249 starts without cached neighbours.
  // It has to preserve the bytes around the patch in the blocks it touches only partly.
  ForgetBlocks();
  const fc::Bytes patch = Pattern(100, 99);
  ASSERT_EQ(fatFileWrite(ctx_, 150, 100, patch.data()), 0u);
  std::copy(patch.begin(), patch.end(), data.begin() + 150);
  fc::Bytes back(400);
  ASSERT_EQ(fatFileRead(ctx_, 0, 400, back.data()), 0u);
  EXPECT_EQ(back, data);
}

TEST_F(FatTableTest, DuplicatesAreRefusedOnlyInTheSameRegion) {
  ASSERT_EQ(fatFileCreate(ctx_, 0x0301, 10, 1, nullptr), 0u);
  EXPECT_EQ(fatFileCreate(ctx_, 0x0301, 10, 1, nullptr), FAT_ERR_EXISTS);
  EXPECT_EQ(fatFileCreate(ctx_, 0x0301, 10, 2, nullptr), 0u);
  // A request for 0x100000 bytes (1 MiB) is more than region 2 can hold, and it must be reported
  // as full rather than as a duplicate, the id being new.
  EXPECT_EQ(fatFileCreate(ctx_, 0x0302, 0x100000, 2, nullptr), FAT_ERR_FULL);
}

// Region 2 holds the private files. Without the user's rights the family serves none of it, from the cache or
// the card, and taking the rights wipes its cached blocks; region 1 keeps its cache. The card refuses the
// region by itself too, whatever the host believes.
TEST_F(FatTableTest, PrivateFilesAreServedOnlyWithTheUserRights) {
  const fc::Bytes secret = Pattern(150, 0x5A), open(150, 0x11);
  fc::Bytes back(150);
  ASSERT_EQ(fatFileCreate(ctx_, 0x0601, 150, 1, nullptr), 0u);
  ASSERT_EQ(fatFileWrite(ctx_, 0, 150, open.data()), 0u);
  ASSERT_EQ(fatFileRead(ctx_, 0, 150, back.data()), 0u);  // the whole public file is cached now
  ASSERT_EQ(fatFileCreate(ctx_, 0x0602, 150, 2, "private"), 0u);
  ASSERT_EQ(fatFileWrite(ctx_, 0, 150, secret.data()), 0u);
  ASSERT_EQ(fatFileRead(ctx_, 0, 150, back.data()), 0u);
  ASSERT_EQ(back, secret);
  auto cached = [&](const fc::Bytes &content) {
    const u8 *all = ctx_->block, *end = all + ctx_->blockSize;
    return std::search(all, end, content.begin(), content.begin() + 40) != end;
  };
  ASSERT_TRUE(cached(secret));

  // This takes away the host's view of the rights. The card's own PIN verification is still in
  // force until the wrong PIN further down, so the refusals up to there come from the host.
  qe::fat::RevokeUserRights(ctx_);
  EXPECT_FALSE(cached(secret)) << "no private byte stays in the shared block";
  for (u32 b = ctx_->layout.b1; b < ctx_->layout.b1 + ctx_->layout.b2; ++b)
    EXPECT_EQ((ctx_->block[qe::fat::shm::kLoadedBlocks + b / 8] >> (b % 8)) & 1, 0) << "block " << b;
  const fc::Bytes readCommand = {0x80, 0xB0};
  // Counted after the revocation, so the comparison below covers the refused calls and the public
  // read together.
  const size_t reads = emulator_->Count(readCommand);
  EXPECT_EQ(fatFileRead(ctx_, 0, 150, back.data()), qe::fat::kErrNoUserRights) << "the private file was current";
  EXPECT_EQ(fatFileFind(ctx_, 0x0602, 2, nullptr, nullptr), qe::fat::kErrNoUserRights);
  EXPECT_EQ(fatFileFind(ctx_, 0, 2, "private", nullptr), qe::fat::kErrNoUserRights);
  EXPECT_EQ(fatFileCreate(ctx_, 0x0603, 10, 2, nullptr), qe::fat::kErrNoUserRights);
  EXPECT_EQ(fatFileDelete(ctx_, 0x0602, 2), qe::fat::kErrNoUserRights);
  // Preset to 9 to show that the call really writes the zero. Listing region 2 without the rights
  // succeeds with no entries instead of failing.
  u32 n = 9;
  ASSERT_EQ(fatFileGetAll(ctx_, 2, nullptr, &n), 0u);
  EXPECT_EQ(n, 0u) << "private files are not listed";
  // With 3 as the region argument an unknown id is still reported as not found, not as missing
  // rights.
  EXPECT_EQ(fatFileSelect(ctx_, 0xBEEF, nullptr, 3, nullptr), FAT_ERR_NOT_FOUND);
  ASSERT_EQ(fatFileFind(ctx_, 0x0601, 1, nullptr, nullptr), 0u);
  ASSERT_EQ(fatFileRead(ctx_, 0, 150, back.data()), 0u);
  EXPECT_EQ(back, open);
  EXPECT_EQ(emulator_->Count(readCommand), reads) << "refused and public reads read nothing from the card";

  // The host grants the rights while the card's verification is gone (a wrong PIN ends it): the card refuses.
  ASSERT_EQ(CardVerifiesUserPin("000000") & 0xFFF0, 0x63C0);
  // Only the host's side is granted here. The cached blocks of region 2 were dropped, so the find
  // has to read from the card, and the card's 6982 comes back inside the driver's error code.
  qe::fat::GrantUserRights(ctx_);
  EXPECT_EQ(fatFileFind(ctx_, 0x0602, 2, nullptr, nullptr), DRV_CARD_SW | 0x6982);

  LogIn(ctx_);
  ASSERT_EQ(fatFileFind(ctx_, 0x0602, 2, nullptr, nullptr), 0u);
  ASSERT_EQ(fatFileRead(ctx_, 0, 150, back.data()), 0u);
  EXPECT_EQ(back, secret) << "nothing is lost";
}

TEST_F(FatTableTest, ReadAndWriteStayInsideTheCurrentFile) {
  u8 buffer[16];
  ctx_->block[qe::fat::shm::kCurrentFile] = 0;
  // Four zero bytes are the state without a current file.
  std::memset(ctx_->block + qe::fat::shm::kCurrentFile, 0, 4);
  EXPECT_EQ(fatFileRead(ctx_, 0, 1, buffer), FAT_ERR_NO_CURRENT);
  ASSERT_EQ(fatFileCreate(ctx_, 0x0401, 10, 1, nullptr), 0u);
  struct Case {
    u32 offset, length, rc;
  } cases[] = {{0, 10, 0}, {10, 0, FAT_ERR_OUTSIDE}, {5, 6, FAT_ERR_OUTSIDE}, {0xFFFFFFF0u, 0x20, FAT_ERR_OUTSIDE}};
  // The file has 10 bytes. An empty access at offset 10 is refused, 5 + 6 ends at 11, and
  // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits. The read goes first, so in the good case the write
  // puts back the bytes just read.
  for (const Case &c : cases) {
    EXPECT_EQ(fatFileRead(ctx_, c.offset, c.length, buffer), c.rc) << c.offset;
    EXPECT_EQ(fatFileWrite(ctx_, c.offset, c.length, buffer), c.rc) << c.offset;
  }
}

// The lowest free id is returned: with 0xAA00 and 0xAA01 taken the answer is 0xAA02. Region 2
// counts from 0xAC00 and is not affected by files of region 1.
TEST_F(FatTableTest, FreeUserIds) {
  u16 id = 0;
  ASSERT_EQ(fatGetUserFileFreeId(ctx_, 1, &id), 0u);
  EXPECT_EQ(id, 0xAA00);
  ASSERT_EQ(fatFileCreate(ctx_, 0xAA00, 1, 1, nullptr), 0u);
  ASSERT_EQ(fatFileCreate(ctx_, 0xAA01, 1, 1, nullptr), 0u);
  ASSERT_EQ(fatGetUserFileFreeId(ctx_, 1, &id), 0u);
  EXPECT_EQ(id, 0xAA02);
  ASSERT_EQ(fatGetUserFileFreeId(ctx_, 2, &id), 0u);
  EXPECT_EQ(id, 0xAC00);
}

TEST_F(FatTableTest, AFailedEntryReadNeverHidesAFile) {
  ASSERT_EQ(fatFileCreate(ctx_, 0x0501, 10, 1, nullptr), 0u);
  // The create left the entry in the cache. It must be forgotten, or the calls below would not
  // meet the fault on the card's read command.
  ForgetBlocks();
  emulator_->card().engine().faults.push_back({{0x80, 0xB0}, 0, false, 0x6581, std::nullopt, std::nullopt, 0});
  EXPECT_EQ(fatFileFind(ctx_, 0x0501, 1, nullptr, nullptr), DRV_CARD_SW | 0x6581);
  // Treating an unreadable entry as absent would let the create add a second file with the same
  // id. The copy count at the end checks for exactly that.
  EXPECT_EQ(fatFileCreate(ctx_, 0x0501, 10, 1, nullptr), DRV_CARD_SW | 0x6581);
  EXPECT_EQ(fatFileDelete(ctx_, 0x0501, 1), DRV_CARD_SW | 0x6581);
  emulator_->card().engine().faults.clear();
  u32 count = 0;
  // A null array asks for the count alone; the second call fills an array of that size.
  ASSERT_EQ(fatFileGetAll(ctx_, 1, nullptr, &count), 0u);
  std::vector<BlkFatEnumTag> all(count);
  ASSERT_EQ(fatFileGetAll(ctx_, 1, all.data(), &count), 0u);
  int copies = 0;
  for (const BlkFatEnumTag &r : all) copies += r.fid == 0x0501;
  EXPECT_EQ(copies, 1);
}

TEST_F(FatTableTest, CyclicChainIsAnErrorNotALoop) {
  ASSERT_EQ(fatFileCreate(ctx_, 0x0601, 150, 1, nullptr), 0u);
  u8 *entry = nullptr;
  ASSERT_EQ(fatFileFind(ctx_, 0x0601, 1, nullptr, &entry), 0u);
  u32 first;
  // The number of the file's first block is stored at byte 10 of its entry.
  std::memcpy(&first, entry + 10, 4);
  // The last of the file's three blocks points back at the second.
  u8 *chain = ctx_->block + ctx_->layout.chain;
  // Chain entries are 16-bit little-endian values whose low 14 bits give the next block. The upper
  // two bits must be masked off before the value is used as an index.
  const u16 second = chain[2 * first] | chain[2 * first + 1] << 8;
  const u16 third = (chain[2 * (second & 0x3FFF)] | chain[2 * (second & 0x3FFF) + 1] << 8) & 0x3FFF;
  chain[2 * third] = static_cast<u8>(second & 0x3FFF);
  chain[2 * third + 1] = static_cast<u8>((second & 0x3FFF) >> 8);
  fc::Bytes buffer(150);
  EXPECT_EQ(fatFileRead(ctx_, 0, 150, buffer.data()), 0u);  // the content ends before the loop
  // The delete walks the chain itself and not the content length, so it meets the loop and must
  // stop with an error. The file therefore stays in place.
  EXPECT_EQ(fatFileDelete(ctx_, 0x0601, 1), FAT_ERR_CHAIN);
  // Put the chain back so the card image stays sound for the checker.
  chain[2 * third] = 0xFF;
  // Together with the byte before it this stores 0x3FFF, the value that ends a chain.
  chain[2 * third + 1] = 0x3F;
}

TEST_F(FatTableTest, BitmapUpdateWritesTheChangedRangeToBothCopies) {
  const u32 n = ctx_->layout.n;
  fc::Bytes bitmap(ctx_->block + ctx_->layout.bitmap1, ctx_->block + ctx_->layout.bitmap1 + n);
  const fc::Bytes original = bitmap;
  const u32 b = ctx_->layout.b1 - 1;  // the last block of region 1, free on a ready token
  ASSERT_EQ((bitmap[b / 8] >> (b % 8)) & 1, 0);
  bitmap[b / 8] |= static_cast<u8>(1u << (b % 8));
  emulator_->card().engine().clearLog();
  // The new bitmap is compared with the context's copy, and the changed range alone is sent. One
  // bit differs here, so one byte goes to each of the two copies.
  ASSERT_EQ(updateBitmap(ctx_, bitmap.data()), 0u);
  const auto &log = emulator_->card().engine().log();
  ASSERT_EQ(log.size(), 2u);
  // The second copy starts n bytes after the first, so the two offsets differ by exactly n. They
  // appear in the commands high byte first, followed by the extended length 00 00 01.
  const u32 off1 = 481 + b / 8, off2 = 481 + n + b / 8;
  EXPECT_EQ(fc::Bytes(log[0].command.begin(), log[0].command.begin() + 7),
            fc::Bytes({0x80, 0xD6, static_cast<u8>(off1 >> 8), static_cast<u8>(off1), 0, 0, 1}));
  EXPECT_EQ(fc::Bytes(log[1].command.begin(), log[1].command.begin() + 7),
            fc::Bytes({0x80, 0xD6, static_cast<u8>(off2 >> 8), static_cast<u8>(off2), 0, 0, 1}));
  // The first call restores the bitmap for the checker in TearDown. The second finds no difference
  // and must send nothing.
  ASSERT_EQ(updateBitmap(ctx_, original.data()), 0u);
  emulator_->card().engine().clearLog();
  ASSERT_EQ(updateBitmap(ctx_, original.data()), 0u);
  EXPECT_TRUE(emulator_->card().engine().log().empty());
}

TEST(GetChangeOffset, FirstAndLastDifference) {
  struct Case {
    fc::Bytes next, previous;
    u32 offset, length;
  } cases[] = {
      {{1, 2, 3, 4}, {1, 2, 3, 4}, 4, 0},
      {{1, 9, 3, 4}, {1, 2, 3, 4}, 1, 1},
      {{9, 2, 3, 9}, {1, 2, 3, 4}, 0, 4},
      {{1, 2, 9, 9}, {1, 2, 3, 4}, 2, 2},
  };
  for (const Case &c : cases) {
    u32 len = static_cast<u32>(c.next.size());
    // The length goes in as the size to compare and comes back as the span from the first to the
    // last difference. Differences at 0 and 3 give offset 0 and length 4, unchanged bytes
    // included; equal buffers give offset 4 and length 0.
    EXPECT_EQ(GetChangeOffset(c.next.data(), c.previous.data(), &len), c.offset);
    EXPECT_EQ(len, c.length);
  }
}

}  // namespace

namespace {

// Works on the certificate store record of the header. Slot s has its unit mask at byte 8 * s and
// its length at 8 * s + 4, both little-endian; the map of used units is at byte 4 and the unit
// size at byte 2.
class FatCertTest : public FatTableTest {
 protected:
  // Returns a copy, so a test can alter the record without touching the shared block.
  fc::Bytes Record() {
    const u8 *r = ctx_->block + qe::fat::shm::kHeaderCopy + 0x99;
    return fc::Bytes(r, r + kFatCertStoreSize);
  }
  static u32 Le32(const fc::Bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24; }
  static void PutLe32(fc::Bytes &b, size_t at, u32 v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
  }
};

TEST_F(FatCertTest, ReadsThePreparedCertificateAndWritesANewOne) {
  fc::Bytes record = Record();
  const u32 length = Le32(record, 12), unitSize = record[2] | record[3] << 8;
  ASSERT_GT(length, 0u);
  fc::Bytes cert(length);
  ASSERT_EQ(fatReadCert(ctx_, 1, cert.data(), length), 0u);
  EXPECT_EQ(cert, fc::Bytes(CardFile(0x5555).begin(), CardFile(0x5555).begin() + length));
  // A short read first must not leave a unit that looks loaded but holds only the start.
  std::memset(ctx_->block + qe::fat::shm::kLoadedCerts, 0, 4);
  fc::Bytes head(10), all(length);
  ASSERT_EQ(fatReadCert(ctx_, 1, head.data(), 10), 0u);
  ASSERT_EQ(fatReadCert(ctx_, 1, all.data(), length), 0u);
  EXPECT_EQ(all, cert);
  const size_t reads = emulator_->Count({0x80, 0xB0});
  // At most one unit is asked for, and the full read above has loaded it, so the number of read
  // commands must not change.
  ASSERT_EQ(fatReadCert(ctx_, 1, cert.data(), std::min(length, unitSize)), 0u);  // cached now
  EXPECT_EQ(emulator_->Count({0x80, 0xB0}), reads);

  // Slot 2 in units 20 and 21.
  const fc::Bytes second = Pattern(700, 3);
  // 3 << 20 sets bits 20 and 21 of the slot's unit mask.
  PutLe32(record, 16, 3u << 20);
  PutLe32(record, 20, 700);
  // The new units are ORed into the used map; overwriting it would release those of slot 1.
  PutLe32(record, 4, Le32(record, 4) | 3u << 20);
  emulator_->card().engine().clearLog();
  ASSERT_EQ(fatWriteCert(ctx_, record.data(), 2, second.data(), 700), 0u);
  EXPECT_EQ(fc::Bytes(CardFile(0x5555).begin() + 20 * unitSize, CardFile(0x5555).begin() + 20 * unitSize + 700), second);
  // Dropping the loaded marks forces the units to be fetched again, which proves the write reached
  // the card.
  std::memset(ctx_->block + qe::fat::shm::kLoadedCerts, 0, 4);
  emulator_->card().engine().clearLog();
  fc::Bytes back(700);
  ASSERT_EQ(fatReadCert(ctx_, 2, back.data(), 700), 0u);
  EXPECT_EQ(back, second);
  EXPECT_EQ(emulator_->Count({0x80, 0xB0}), 1u);  // both units in one command
}

TEST_F(FatCertTest, AShortReadAsksTheCardForNoMoreThanRequested) {
  std::memset(ctx_->block + qe::fat::shm::kLoadedCerts, 0, 4);
  emulator_->card().engine().clearLog();
  fc::Bytes head(10);
  ASSERT_EQ(fatReadCert(ctx_, 1, head.data(), 10), 0u);
  EXPECT_EQ(head, fc::Bytes(CardFile(0x5555).begin(), CardFile(0x5555).begin() + 10));
  size_t asked = 0;
  for (const auto &logged : emulator_->card().engine().log()) {
    const fc::Bytes &c = logged.command;
    // The last two bytes of a read command are its extended length, high byte first. Summing them
    // catches a read rounded up to a whole unit as well as one split into several commands.
    if (c.size() >= 7 && c[0] == 0x80 && c[1] == 0xB0) asked += c[c.size() - 2] << 8 | c[c.size() - 1];
  }
  EXPECT_EQ(asked, 10u);
}

TEST_F(FatCertTest, InvalidSlotsAndLengths) {
  const fc::Bytes record = Record();
  u8 buffer[16];
  EXPECT_EQ(fatReadCert(ctx_, 0, buffer, 1), FAT_ERR_CERT);
  EXPECT_EQ(fatReadCert(ctx_, 9, buffer, 1), FAT_ERR_CERT);
  // One byte more than the length recorded for the slot.
  EXPECT_EQ(fatReadCert(ctx_, 1, buffer, Le32(record, 12) + 1), FAT_ERR_CERT);
  fc::Bytes reshaped = record;
  // The record handed in must keep the shape of the store on the token, so changing byte 1 alone
  // gets it refused.
  reshaped[1] = 33;
  EXPECT_EQ(fatWriteCert(ctx_, reshaped.data(), 1, buffer, 1), FAT_ERR_CERT);
  fc::Bytes runsOut = record;
  PutLe32(runsOut, 24, 0);     // slot 3: no units
  PutLe32(runsOut, 28, 100);   // but a length
  // The recorded length of 100 would cover the 16 bytes, but with an empty unit mask there is no
  // place to put them.
  EXPECT_EQ(fatWriteCert(ctx_, runsOut.data(), 3, buffer, 16), FAT_ERR_CERT);
}

}  // namespace
