// User files and data/key objects of the Fat family through the function list over the virtual bus: created,
// written, read, listed and deleted on the emulated token, with the card's table checked after each change.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/token/fat/bus/fat_token_bus_fixture.h"
#include "tests/token/fat/fat_fixture.h"
#include "token/fat/cos_commands.h"
#include "token/fat/fat_connect.h"
#include "token/fat/fat_result.h"
#include "token/fat/fat_table.h"
#include "token/fat/fat_token_files.h"
#include "token/usb/usb_result.h"

namespace talv::fat_testing {
namespace {

using qe::fat::kEventContent;
using qe::fat::kEventPin;

// Holds the helpers for the tests below. Operations go through the function list, while some
// checks read the emulated card's own files directly, so a wrong answer from the driver cannot
// hide a wrong table on the card.
class FatFilesTest : public FatTokenBusTest {
 protected:
  // The order matters: the base fixture must exist before a token is plugged, and the PIN is
  // verified on an open connection. A failed ASSERT here makes the test body be skipped.
  void SetUp() override {
    FatTokenBusTest::SetUp();
    PlugReady();
    ASSERT_EQ(Connect(), 0u);
    ASSERT_EQ(Verify("123456"), 0u);  // region 2 holds the private files
  }

  // Returns a reference into the driver's context, not a copy, so callers that go on to change the
  // token should copy what they need.
  const BlkFatLayoutTag &Layout() {
    BlkFatInfoTag *ctx = nullptr;
    EXPECT_EQ(fatGetInfoWithInit(kSlot, &ctx), 0u);
    return ctx->layout;
  }
  // The layout is copied out before the card is locked, so no driver call runs while this thread
  // holds the card's lock.
  void ExpectSound() {
    const BlkFatLayoutTag layout = Layout();
    auto lock = card_->lock();
    ExpectCardTableSound(card_->state().files.at(0x3C71), layout);
  }

  // The attribute struct takes type, size, id, while the parameters come as id, type, size. Keep
  // the two orders apart when changing either.
  u32 Create(u32 id, u32 type, u32 size, u32 *handle) {
    BlkFatFileAttrTag attr{type, size, id};
    return list_.FileCreate(kSlot, &attr, handle);
  }
  // Asks twice: a null buffer yields the count, then a buffer of that size is filled. The final
  // resize trims to the count of the second call. The values are handles, so type-2 entries carry
  // the top bit.
  std::vector<u32> Enum(u32 type) {
    u32 n = 0;
    EXPECT_EQ(list_.FileEnum(kSlot, type, nullptr, &n), 0u);
    std::vector<u32> out(n);
    EXPECT_EQ(list_.FileEnum(kSlot, type, out.data(), &n), 0u);
    out.resize(n);
    return out;
  }
  // Uses the same two-step query as Enum. Pass 0 for the public objects and 1 for the private
  // ones; both calls must answer 0 even when the list is empty.
  std::vector<u32> Objects(u32 isPrivate) {
    u32 n = 0;
    EXPECT_EQ(list_.ObjectList(kSlot, 0, isPrivate, nullptr, &n), 0u);
    std::vector<u32> out(n);
    EXPECT_EQ(list_.ObjectList(kSlot, 0, isPrivate, out.data(), &n), 0u);
    out.resize(n);
    return out;
  }
  // Cuts one 112-byte record out of the card's container file. The index counts from zero, so
  // container 1 is index 0 (bytes 0 to 111) and index 1 would be bytes 112 to 223.
  fc::Bytes ContainerRecord(u32 index) {
    auto lock = card_->lock();
    fc::AllocationTable table(card_->state());
    fc::Bytes all = *table.readFile(fc::fid::Containers, 1);
    return fc::Bytes(all.begin() + 112 * index, all.begin() + 112 * (index + 1));
  }
};

// Byte i is seed + 7 * i, cut to eight bits: seed 3 gives 3, 10, 17 and so on. As 7 is odd, values
// repeat only after 256 bytes, so data shifted by a few bytes does not compare equal.
fc::Bytes Pattern(size_t n, u8 seed) {
  fc::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(seed + i * 7);
  return b;
}

TEST_F(FatFilesTest, FilesAreCreatedWrittenReadListedAndDeleted) {
  u32 h1 = 0, h2 = 0;
  ASSERT_EQ(Create(0x1234, 1, 300, &h1), 0u);
  ASSERT_EQ(Create(0x3001, 2, 70, &h2), 0u);
  // A type-1 handle is the bare id; a type-2 handle is the id with the top bit set, so 0x3001
  // becomes 0x80003001.
  EXPECT_EQ(h1, 0x1234u);
  EXPECT_EQ(h2, 0x80003001u);
  // The id alone makes the duplicate: a different size does not help. The null handle shows that
  // the caller need not ask for one.
  EXPECT_EQ(Create(0x1234, 1, 10, nullptr), FAT_ERR_EXISTS);
  ExpectSound();

  const fc::Bytes data = Pattern(300, 3);
  ASSERT_EQ(list_.FileWrite(kSlot, 0, h1, data.data(), 0, 300), 0u);
  // 60 bytes at offset 10 end exactly at the file's size of 70, the last range that fits.
  ASSERT_EQ(list_.FileWrite(kSlot, 0, h2, data.data(), 10, 60), 0u);
  fc::Bytes back(300);
  ASSERT_EQ(list_.FileRead(kSlot, 0, h1, back.data(), 0, 300), 0u);
  EXPECT_EQ(back, data);
  ASSERT_EQ(list_.FileRead(kSlot, 0, h2, back.data(), 10, 60), 0u);
  EXPECT_EQ(fc::Bytes(back.begin(), back.begin() + 60), fc::Bytes(data.begin(), data.begin() + 60));
  // 60 + 20 = 80 runs past the 70 bytes of the file, so the whole read is refused rather than
  // shortened.
  EXPECT_EQ(list_.FileRead(kSlot, 0, h2, back.data(), 60, 20), FAT_ERR_OUTSIDE);

  BlkFatFileAttrTag attr{};
  ASSERT_EQ(list_.FileGetAttr(kSlot, h2, &attr), 0u);
  EXPECT_EQ(attr.type, 2u);
  EXPECT_EQ(attr.size, 70u);
  EXPECT_EQ(attr.fileId, 0x3001u);
  u8 ex[176];
  ASSERT_EQ(list_.FileGetAttrEx(kSlot, 0, h1, ex), 0u);
  u32 words[4];
  // The four words start at byte 32 of the extended attributes, and words[1], at byte 36, is the
  // file size. They are copied out because a byte array need not be aligned for u32.
  std::memcpy(words, ex + 32, sizeof words);
  EXPECT_EQ(words[1], 300u);
  EXPECT_EQ(words[2], 255u);
  ASSERT_EQ(list_.FileGetAttrEx(kSlot, 0, h2, ex), 0u);
  std::memcpy(words, ex + 32, sizeof words);
  EXPECT_EQ(words[2], 17u);
  EXPECT_EQ(words[3], 17u);

  // The search takes the plain id and answers with the handle, so the type-2 file is found without
  // the caller knowing its type.
  u32 found = 0;
  ASSERT_EQ(list_.FileFind(kSlot, 0x3001, &found), 0u);
  EXPECT_EQ(found, 0x80003001u);
  ASSERT_EQ(list_.FileFind(kSlot, 0x1234, &found), 0u);
  EXPECT_EQ(found, 0x1234u);
  EXPECT_EQ(Enum(1), std::vector<u32>{0x1234});
  EXPECT_EQ(Enum(2), std::vector<u32>{0x80003001});
  u32 one = 0, none = 0;
  // The buffer pointer is real but its capacity is 0, which is an error, unlike the null pointer
  // that only asks for the count. The needed count of 1 is still reported.
  EXPECT_EQ(list_.FileEnum(kSlot, 1, &one, &none), QE_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(none, 1u);

  ASSERT_EQ(list_.FileDelete(kSlot, 0, h1), 0u);
  ASSERT_EQ(list_.FileDelete(kSlot, 0, h2), 0u);
  EXPECT_EQ(list_.FileFind(kSlot, 0x1234, &found), FAT_ERR_NOT_FOUND);
  EXPECT_TRUE(Enum(1).empty());
  EXPECT_TRUE(Enum(2).empty());
  ExpectSound();
}

TEST_F(FatFilesTest, IdsHandlesAndApplicationsAreChecked) {
  struct Case {
    const char *what;
    u32 rc;
    u32 got;
  };
  u32 h = 0;
  // The calls run while this array is being filled, in the order written, and the loop afterwards
  // only compares results. No file is created successfully here, so 0x1234 is missing in the cases
  // that name it. Application 255 gets past the application check and reaches the search, whereas
  // application 1 is refused before that.
  const Case cases[] = {
      {"find in the data-object range", FAT_ERR_PARAM, list_.FileFind(kSlot, 0x2301, &h)},
      {"find id 0", FAT_ERR_PARAM, list_.FileFind(kSlot, 0, &h)},
      {"find a container object id", FAT_ERR_PARAM, list_.FileFind(kSlot, 0x5100, &h)},
      {"find the internal information file", FAT_ERR_PARAM, list_.FileFind(kSlot, 0xF001, &h)},
      {"create in the data-object range", FAT_ERR_PARAM, Create(0x2300, 1, 10, &h)},
      {"create of type 3", FAT_ERR_PARAM, Create(0x0100, 3, 10, &h)},
      {"handle with middle bits", FAT_ERR_APP, list_.FileDelete(kSlot, 0, 0x00011234)},
      {"handle of an object", FAT_ERR_APP, list_.FileDelete(kSlot, 0, 0x2300)},
      {"application 1", FAT_ERR_APP, list_.FileDelete(kSlot, 1, 0x1234)},
      {"missing file", FAT_ERR_NOT_FOUND, list_.FileDelete(kSlot, 255, 0x1234)},
      {"enum of type 0", FAT_ERR_PARAM, list_.FileEnum(kSlot, 0, &h, &h)},
      {"name length missing", FAT_ERR_PARAM, list_.FileGetName(kSlot, 0, 0x1234, nullptr, nullptr)},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.rc) << c.what;
}

TEST_F(FatFilesTest, NamedFilesAreFoundAndListedWithTheClosingZero) {
  u32 a = 0, b = 0, c = 0;
  ASSERT_EQ(list_.FileCreateViaName(kSlot, "alpha", 40, 1, &a), 0u);
  ASSERT_EQ(list_.FileCreateViaName(kSlot, "beta", 40, 1, &b), 0u);
  // Files created by name get ids from a running series: type 1 starts at 0xAA00, type 2 at
  // 0xAC00. The series advance separately, so delta below takes 0xAA02 although gamma was created
  // in between.
  EXPECT_EQ(a, 0xAA00u);
  EXPECT_EQ(b, 0xAA01u);
  // A name may be used only once, and the repeat is refused even though size and type match the
  // first file.
  EXPECT_EQ(list_.FileCreateViaName(kSlot, "alpha", 40, 1, nullptr), 0xE060310Cu);
  // Rights decide the region: one guarded right makes a type-2 file.
  ASSERT_EQ(list_.FileCreateViaNameEx(kSlot, 0, "gamma", 16, 0x01, 0xFF, &c), 0u);
  EXPECT_EQ(c, 0x8000AC00u);
  u32 d = 0;
  ASSERT_EQ(list_.FileCreateViaNameEx(kSlot, 0, "delta", 16, 0x20, 0x40, &d), 0u);
  EXPECT_EQ(d, 0xAA02u);

  u32 found = 0;
  ASSERT_EQ(list_.FileFindEx(kSlot, 0, "gamma", &found), 0u);
  EXPECT_EQ(found, c);
  EXPECT_EQ(list_.FileFindEx(kSlot, 0, "omega", &found), FAT_ERR_NOT_FOUND);

  u32 len = 0;
  ASSERT_EQ(list_.FileEnumName(kSlot, 0, nullptr, &len), 0u);
  // The length is given because a string built from the bare literal would stop at the first zero.
  // Names with their zeros take 6 + 5 + 6 + 6 = 23 bytes, and the zero that closes the list makes
  // 24. Delta comes before gamma although it was created later.
  const std::string expected("alpha\0beta\0delta\0gamma\0\0", 24);
  ASSERT_EQ(len, expected.size());
  std::string names(len, 'x');
  ASSERT_EQ(list_.FileEnumName(kSlot, 0, names.data(), &len), 0u);
  EXPECT_EQ(names, expected);
  len = static_cast<u32>(expected.size() - 1);
  EXPECT_EQ(list_.FileEnumName(kSlot, 0, names.data(), &len), 0xE060310Bu) << "no room for the closing zero";

  char name[8];
  len = 0;
  // The length of a single name leaves out a closing zero: beta counts 4, so room for 3 is too
  // little. The string further down is therefore built from the returned length.
  ASSERT_EQ(list_.FileGetName(kSlot, 0, b, nullptr, &len), 0u);
  EXPECT_EQ(len, 4u);
  len = 3;
  EXPECT_EQ(list_.FileGetName(kSlot, 0, b, name, &len), QE_ERR_BUFFER_TOO_SMALL);
  len = sizeof name;
  ASSERT_EQ(list_.FileGetName(kSlot, 0, b, name, &len), 0u);
  EXPECT_EQ(std::string(name, len), "beta");
  ExpectSound();
}

// A damaged table that leads two entries through one block: deleting either must not free the other's
// blocks, so both files keep their content.
TEST_F(FatFilesTest, DeletingNeverFreesABlockAnotherFileStillUses) {
  const u32 e = Layout().e;
  u32 a = 0, b = 0;
  // The first file is three times as large as the second, so that its chain has a second block
  // whose link can be redirected.
  ASSERT_EQ(Create(0x0101, 1, 3 * e, &a), 0u);
  ASSERT_EQ(Create(0x0102, 1, e, &b), 0u);
  const fc::Bytes content = Pattern(e, 9);
  ASSERT_EQ(list_.FileWrite(kSlot, 0, b, content.data(), 0, e), 0u);

  BlkFatInfoTag *ctx = nullptr;
  ASSERT_EQ(fatGetInfoWithInit(kSlot, &ctx), 0u);
  u8 *entry = nullptr;
  ASSERT_EQ(fatFileFind(ctx, 0x0102, 1, nullptr, &entry), 0u);
  u32 firstOfB;
  // The entry keeps the number of the file's first block in four bytes at offset 10. They are
  // copied because that offset need not be aligned for a u32.
  std::memcpy(&firstOfB, entry + 10, 4);
  ASSERT_EQ(fatFileFind(ctx, 0x0101, 1, nullptr, &entry), 0u);
  u32 firstOfA;
  std::memcpy(&firstOfA, entry + 10, 4);
  {
    // A's second block now continues into B's blocks.
    auto lock = card_->lock();
    // Changes the table file on the card itself, behind the driver's back, so the lock is held
    // until the scope ends.
    fc::Bytes &t = card_->state().files.at(0x3C71);
    u8 *chain = t.data() + 481 + 2 * ctx->layout.n;
    // A link is two bytes, low byte first, of which the lower 14 bits are the next block number.
    // Bytes 0x05 0x40 read as 0x4005, and the mask leaves block 5.
    const u32 second = (chain[2 * firstOfA] | chain[2 * firstOfA + 1] << 8) & 0x3FFF;
    chain[2 * second] = static_cast<u8>(firstOfB);
    chain[2 * second + 1] = static_cast<u8>(firstOfB >> 8);
  }
  // The driver works on its own copy of the table, so the damage on the card must be loaded before
  // the deletes can meet it. The card's lock has been released by now.
  ASSERT_EQ(fatReloadTable(ctx, 1), 0u);

  // Both deletes must fail, whichever file is named, because each chain contains blocks that the
  // other uses. There is no ExpectSound at the end, since the table is damaged on purpose.
  EXPECT_EQ(list_.FileDelete(kSlot, 0, a), FAT_ERR_CHAIN);
  EXPECT_EQ(list_.FileDelete(kSlot, 0, b), FAT_ERR_CHAIN);
  fc::Bytes back(e);
  ASSERT_EQ(list_.FileRead(kSlot, 0, b, back.data(), 0, e), 0u);
  EXPECT_EQ(back, content);
  u32 found = 0;
  EXPECT_EQ(list_.FileFind(kSlot, 0x0101, &found), 0u);
}

// A file entry of the shared table copy (which every process of the token writes) that claims more than any
// object a token holds: the file's attributes answer a damaged entry, so no caller sizes a room by the claim.
TEST_F(FatFilesTest, AnEntryClaimingMoreThanAnyObjectIsDamaged) {
  u32 file = 0;
  ASSERT_EQ(Create(0x0101, 1, 40, &file), 0u);
  BlkFatInfoTag *ctx = nullptr;
  ASSERT_EQ(fatGetInfoWithInit(kSlot, &ctx), 0u);
  u8 *entry = nullptr;
  ASSERT_EQ(fatFileFind(ctx, 0x0101, 1, nullptr, &entry), 0u);
  // The file really has 40 bytes. The claims tried are 134217728 bytes and the largest u32 value,
  // which would also overflow if a caller added anything to it.
  for (const u32 claim : {0x8000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(claim);
    // Offset 4 of the entry is the size field. Only the driver's copy is overwritten, and both
    // attribute calls must notice it there.
    std::memcpy(entry + 4, &claim, 4);
    BlkFatFileAttrTag attr{};
    EXPECT_EQ(list_.FileGetAttr(kSlot, file, &attr), FAT_ERR_CHAIN);
    u8 ex[176];
    EXPECT_EQ(list_.FileGetAttrEx(kSlot, 0, file, ex), FAT_ERR_CHAIN);
  }
}

TEST_F(FatFilesTest, DataObjectsTakeTheFirstFreeIdAndRoundTrip) {
  std::vector<u32> ids;
  for (int i = 0; i < 3; ++i) {
    // An id of 0 asks for the first free one in the range of the object's type; a non-zero id asks
    // for exactly that one. The call writes the chosen id back.
    u32 id = 0;
    ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0, 50, &id), 0u);
    ids.push_back(id);
  }
  EXPECT_EQ(ids, (std::vector<u32>{0x2300, 0x2301, 0x2302}));
  u32 secret = 0, vendor = 0;
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 4, 32, &secret), 0u);
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0x8000, 32, &vendor), 0u);
  // Each type has its own id range: type 0 starts at 0x2300, type 4 at 0x2200 and type 0x8000 at
  // 0x2400.
  EXPECT_EQ(secret, 0x2200u);
  EXPECT_EQ(vendor, 0x2400u);
  u32 chosen = 0x2310;
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0, 8, &chosen), 0u);
  // Set again because the parameter is also an output. 0x2310 lies in the range of type 0, so type
  // 4 may not take it, and type 7 is refused as well.
  chosen = 0x2310;
  EXPECT_EQ(list_.ObjectCreate(kSlot, 0, 4, 8, &chosen), FAT_ERR_PARAM) << "id of another class";
  EXPECT_EQ(list_.ObjectCreate(kSlot, 0, 7, 8, &chosen), FAT_ERR_PARAM);

  const fc::Bytes data = Pattern(50, 1);
  ASSERT_EQ(list_.ObjectWrite(kSlot, 0, 0x2301, data.data(), 50), 0u);
  u32 len = 0;
  ASSERT_EQ(list_.ObjectRead(kSlot, 0, 0x2301, nullptr, &len), 0u);
  EXPECT_EQ(len, 50u);
  fc::Bytes back(49);
  // One byte less than the object holds is already too little, and no partial content is accepted
  // as success.
  len = 49;
  EXPECT_EQ(list_.ObjectRead(kSlot, 0, 0x2301, back.data(), &len), QE_ERR_BUFFER_TOO_SMALL);
  back.resize(50);
  len = 50;
  ASSERT_EQ(list_.ObjectRead(kSlot, 0, 0x2301, back.data(), &len), 0u);
  EXPECT_EQ(back, data);

  // Type 0 objects are public, types 4 and 0x8000 private. Most of these were never written, yet
  // they are listed, unlike the container objects tested further down.
  EXPECT_EQ(Objects(0), (std::vector<u32>{0x2300, 0x2301, 0x2302, 0x2310}));
  EXPECT_EQ(Objects(1), (std::vector<u32>{0x2200, 0x2400}));

  // The filter works in place: ids of existing public objects move to the front in their order,
  // and the rest of the array becomes zero. The private ids 0x2200 and 0x2400 and the unknown
  // 0x9999 drop out without an error.
  u32 filter[] = {0x2300, 0x2200, 0x9999, 0x2301, 0x2400};
  u32 count = 5;
  ASSERT_EQ(list_.ObjectFilter(kSlot, 0, 0, filter, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(std::vector<u32>(filter, filter + 5), (std::vector<u32>{0x2300, 0x2301, 0, 0, 0}));

  ASSERT_EQ(list_.ObjectDelete(kSlot, 0, 0x2301), 0u);
  u32 again = 0;
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0, 8, &again), 0u);
  EXPECT_EQ(again, 0x2301u) << "the freed id is taken again";
  ExpectSound();
}

// A private object is read and listed only while the user PIN holds. Every way the family learns that the PIN
// is gone (cleared, refused, changed by another process) ends both and leaves no copy in the shared block; a
// wrong PIN does not bring it back, the right one brings back the same content.
TEST_F(FatFilesTest, PrivateObjectsNeedTheVerifiedUserPin) {
  u32 id = 0, open = 0;
  // A public object is needed as a control: it must stay listed while the private one disappears.
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0, 8, &open), 0u);
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 0x8000, 40, &id), 0u);
  const fc::Bytes content = Pattern(40, 9);
  ASSERT_EQ(list_.ObjectWrite(kSlot, 0, id, content.data(), 40), 0u);
  const std::vector<u32> publicOnes = Objects(0);
  ASSERT_EQ(std::count(publicOnes.begin(), publicOnes.end(), open), 1);
  // The buffer is zeroed before each read, so content left from an earlier read cannot pass for a
  // fresh one.
  auto read = [&](fc::Bytes *out) {
    out->assign(40, 0);
    u32 len = 40;
    return list_.ObjectRead(kSlot, 0, id, out->data(), &len);
  };
  // Searches the whole shared block for the 40 content bytes in one run, wherever the driver may
  // have put them.
  auto inSharedBlock = [&] {
    BlkFatInfoTag *ctx = nullptr;
    EXPECT_EQ(fatGetInfoWithInit(kSlot, &ctx), 0u);
    const u8 *begin = ctx->block, *end = begin + ctx->blockSize;
    return std::search(begin, end, content.begin(), content.end()) != end;
  };
  // The card answers a wrong PIN with status 63Cx, where x is the number of tries left. Masking
  // the last four bits accepts any count: 0xE06163C5 becomes 0xE06163C0.
  auto isWrongPin = [](u32 rc) { return (rc & 0xFFFFFFF0u) == 0xE06163C0u; };
  struct Way {
    const char *name;
    std::function<bool()> drop;
  } ways[] = {
      {"PIN cache cleared", [&] { return list_.CachePinClr(kSlot, 0, 1) == 0; }},
      {"in-process PIN cache cleared", [&] { return list_.CachePinClrEx(kSlot, 1, 1) == 0; }},
      {"configured PIN cache cleared", [&] { return list_.CachePinClrEx(kSlot, 1, 0) == 0; }},
      {"PIN information cleared", [&] { return list_.CachePinInfoClr(kSlot, 0, 1) == 0; }},
      {"secure state cleared", [&] { return list_.AppClearSecureState(kSlot, 0) == 0; }},
      {"PIN changed by another process", [&] { return list_.HandleEvent(kSlot, kEventPin) == 0; }},
      {"wrong PIN", [&] { return isWrongPin(Verify("999999")); }},
  };
  // Each pass starts and ends with the PIN verified, so the ways do not depend on one another.
  for (const Way &way : ways) {
    SCOPED_TRACE(way.name);
    fc::Bytes back;
    ASSERT_EQ(read(&back), 0u);
    ASSERT_EQ(back, content);
    // The read has just left a copy in the shared block. Without this check, finding none after
    // the drop would prove nothing.
    ASSERT_TRUE(inSharedBlock());
    ASSERT_TRUE(way.drop());
    EXPECT_FALSE(inSharedBlock());
    // The low half is card status 6982, security status not satisfied. Listing behaves
    // differently: it succeeds and returns no private objects.
    EXPECT_EQ(read(&back), 0xE0616982u);
    EXPECT_EQ(Objects(1), std::vector<u32>{}) << "not listed";
    EXPECT_EQ(Objects(0), publicOnes) << "public objects stay listed";
    EXPECT_TRUE(isWrongPin(Verify("999999")));
    EXPECT_EQ(read(&back), 0xE0616982u) << "a wrong PIN opens nothing";
    ASSERT_EQ(Verify("123456"), 0u);
    ASSERT_EQ(read(&back), 0u);
    EXPECT_EQ(back, content) << "nothing is lost";
    EXPECT_EQ(Objects(1), std::vector<u32>{id});
  }
}

TEST_F(FatFilesTest, ContainerObjectsAreNotedInTheirRecord) {
  // The ready token's container 1 holds a key set of key spec 2; its certificate object is 0x7200.
  u32 pub = 0, pri = 0, cert = 0;
  ASSERT_EQ(list_.ObjectGetKeyPairId(kSlot, 0, 1, 2, &pub, &pri, &cert), 0u);
  // The id is built from its parts: 0x5000, 0x6000 or 0x7000 for public key, private key or
  // certificate, plus 0x100 times the key spec, plus the container number less one. Container 1
  // with spec 2 gives 0x5200, 0x6200 and 0x7200.
  EXPECT_EQ(pub, 0x5200u);
  EXPECT_EQ(pri, 0x6200u);
  EXPECT_EQ(cert, 0x7200u);
  EXPECT_EQ(list_.ObjectGetKeyPairId(kSlot, 0, 2, 2, &pub, &pri, &cert), 0xE0603105u) << "record not in use";
  u32 cnt = 0, spec = 0;
  // The reverse way: in 0x6103 the low byte 3 means container 4, and the 1 above it means key spec
  // 1. 0x6300 would be key spec 3 and is refused; 0x2300 is a data object and belongs to no
  // container.
  ASSERT_EQ(list_.ObjectGetCntIndex(kSlot, 0, 0x6103, &cnt, &spec), 0u);
  EXPECT_EQ(cnt, 4u);
  EXPECT_EQ(spec, 1u);
  EXPECT_EQ(list_.ObjectGetCntIndex(kSlot, 0, 0x6300, &cnt, &spec), FAT_ERR_APP);
  EXPECT_EQ(list_.ObjectGetCntIndex(kSlot, 0, 0x2300, &cnt, &spec), FAT_ERR_APP);

  const std::vector<u32> before = Objects(0);
  u32 id = cert;
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 1, 64, &id), 0u);
  EXPECT_EQ(Objects(0), before) << "a created object is listed only once written";
  u32 events = 0;
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  // The event must be absent after the creation, so that its appearance below can only come from
  // the write.
  EXPECT_EQ(events & kEventContent, 0u);
  const fc::Bytes data = Pattern(40, 5);
  // Writes 40 bytes into an object created with 64. The record then notes the written length, not
  // the created size.
  ASSERT_EQ(list_.ObjectWrite(kSlot, 0, cert, data.data(), 40), 0u);
  ASSERT_EQ(list_.PeekEvent(kSlot, 0, &events), 0u);
  EXPECT_EQ(events & kEventContent, kEventContent) << "other processes learn of the changed record";
  fc::Bytes record = ContainerRecord(0);
  // Byte 66 of the record holds the certificate flags: 0x01 for the store and 0x02 for the object,
  // together 0x03. The object's length follows in four bytes at offset 88.
  EXPECT_EQ(record[64 + 2], 0x03) << "certificate flags: in the store and as an object";
  u32 length;
  std::memcpy(&length, record.data() + 88, 4);
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(Objects(0), (std::vector<u32>{0x7200}));

  id = 0x6200;
  ASSERT_EQ(list_.ObjectCreate(kSlot, 0, 3, 32, &id), 0u);
  ASSERT_EQ(list_.ObjectWrite(kSlot, 0, 0x6200, data.data(), 32), 0u);
  EXPECT_EQ(Objects(1), (std::vector<u32>{0x6200}));

  struct Bad {
    u32 id, rc;
  };
  // 0x5300 has key spec digit 3 and 0x5104 would be container 5, so both look like container
  // objects but name none. 0x2600 fits no object range and gets the parameter error instead.
  for (const Bad &b : {Bad{0x5300, FAT_ERR_APP}, Bad{0x5104, FAT_ERR_APP}, Bad{0x2600, FAT_ERR_PARAM}}) {
    u32 n = 8;
    u8 out[8];
    EXPECT_EQ(list_.ObjectRead(kSlot, 0, b.id, out, &n), b.rc) << std::hex << b.id;
  }

  // Deleting the object clears only flag 0x02, taking the flags from 0x03 to 0x01, and sets the
  // noted length back to 0.
  ASSERT_EQ(list_.ObjectDelete(kSlot, 0, cert), 0u);
  record = ContainerRecord(0);
  EXPECT_EQ(record[64 + 2], 0x01) << "the certificate in the store stays";
  std::memcpy(&length, record.data() + 88, 4);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(Objects(0).empty());
  ExpectSound();
}

TEST_F(FatFilesTest, EachKindOfCardFileIsCreatedWithItsTypeAccessAndKeyFlag) {
  struct Case {
    const char *name;
    std::function<u32()> create;
    u16 fid, size;
    fc::Bytes command;
  };
  // The creation calls are wrapped in functions so that each runs inside the loop, after the log
  // is cleared. In the expected commands the two id bytes and the two size bytes stand high byte
  // first (0x0388 is 03 88), the byte after the id is the file type, and the last byte is 01 for
  // the two key files and 00 for the others.
  const Case cases[] = {
      {"certificate", [] { return CosCreateCertFile(kSlot, 0x7A01, 0x0400, 0x0F, 0x1F); }, 0x7A01, 0x0400,
       fc::Bytes{0x80, 0xE0, 0x00, 0x00, 0x0D, 0x00, 0x7A, 0x01, 0x0E, 0x01, 0x00, 0x04, 0x00, 0x00, 0x0F, 0x1F, 0x00, 0x00}},
      {"binary", [] { return CosCreateBinFile(kSlot, 0x7A02, 0x0020, 0x0F, 0x0F); }, 0x7A02, 0x0020,
       fc::Bytes{0x80, 0xE0, 0x00, 0x00, 0x0D, 0x00, 0x7A, 0x02, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00, 0x0F, 0x0F, 0x00, 0x00}},
      {"public key", [] { return CosCreatePubKeyFile(kSlot, 0x7A03, 0x0108); }, 0x7A03, 0x0108,
       fc::Bytes{0x80, 0xE0, 0x00, 0x00, 0x0D, 0x00, 0x7A, 0x03, 0x06, 0x01, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"private key", [] { return CosCreatePriKeyFile(kSlot, 0x7A04, 0x0388); }, 0x7A04, 0x0388,
       fc::Bytes{0x80, 0xE0, 0x00, 0x00, 0x0D, 0x00, 0x7A, 0x04, 0x07, 0x01, 0x00, 0x03, 0x88, 0x00, 0x01, 0x00, 0x00, 0x01}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    ASSERT_EQ(c.create(), 0u);
    // Taken only after the creation call has returned, and released at the end of each pass before
    // the next command goes to the card.
    auto lock = card_->lock();
    ASSERT_EQ(card_->engine().log().size(), 1u);
    EXPECT_EQ(card_->engine().log()[0].command, c.command);
    EXPECT_FALSE(card_->engine().log()[0].wrapped);
    ASSERT_EQ(card_->state().files.count(c.fid), 1u);
    EXPECT_EQ(card_->state().files.at(c.fid).size(), c.size);
  }
  // The loop has already created 0x7A02, so the card itself refuses the repeat, and its status
  // 6A89 comes back within the driver's error code.
  EXPECT_EQ(CosCreateBinFile(kSlot, 0x7A02, 0x0020, 0x0F, 0x0F), DRV_CARD_SW | 0x6A89) << "the id is taken";
}

}  // namespace
}  // namespace talv::fat_testing
