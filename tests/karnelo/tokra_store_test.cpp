// The on-card object store through the token layer against the fake daemon's emulated token; the token's
// files are inspected (and damaged) directly.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "karnelo/Bin/krn_result.h"
#include "karnelo/TokraObjectStore.h"
#include "tests/karnelo/daemon_fixture.h"

namespace {

using talv::sim::Bytes;
using talv::sim::FakeTokraToken;
using karnelo_test::CodeOf;
using namespace Tokra;

constexpr u32 kSlot = 2;

Bytes Pattern(size_t length, uint8_t seed) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

class StoreTest : public karnelo_test::TokenTest<kSlot> {
 protected:
  Bytes File(u16 id) {
    Bytes file;
    Token([&](FakeTokraToken& t) { file = t.File(id); });
    return file;
  }
  u32 Create(const Bytes& data, u32 flags = STORE_FLAG_PUBLIC, u32 mask = 0) {
    u32 index = 0, result = 0;
    const u32 code = CodeOf([&] {
      result = TokraT_CreateObject(kSlot, flags, &index, data.data(), static_cast<u32>(data.size()), mask);
    });
    return code != 0 ? code : result != 0 ? result : index;
  }
  Bytes Read(u32 index, u32 filter = 0) {
    u32 length = 0xFFFF;
    Bytes data(length);
    TokraT_ReadObject(kSlot, filter, index, data.data(), &length);
    data.resize(length);
    return data;
  }
  static u16 Le16(const Bytes& b, size_t at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }
};

TEST_F(StoreTest, BlankHeaderIsFormattedForTheDevice) {
  struct Case {
    const char* type;
    u32 size0, size1;
    u16 magic, layout;
  } cases[] = {
      {"K3QX", 0x8000, 0x4000, STORE_MAGIC_OLDER, 0x0000},
      {"K5AB", 8192, 8192, STORE_MAGIC, 0x24},
      {"K5AB", 20000, 20000, STORE_MAGIC, 0x2D},
      {"K5AB", 63000, 0, STORE_MAGIC, (31 << 2) | 1},  // region 0 keeps at most 31 bitmap bytes
  };
  for (const Case& c : cases) {
    for (uint8_t fill : {0x00, 0xFF}) {
      Token([&](FakeTokraToken& t) {
        t.SetDeviceType(c.type);
        t.SetMemory(c.size0, c.size1);
        std::fill(t.MutableFile(FILE_ID_STORE_HEADER).begin(), t.MutableFile(FILE_ID_STORE_HEADER).end(), fill);
      });
      u32 count = 99;
      EXPECT_EQ(TokraT_GetObjectList(kSlot, 0, nullptr, &count), 0u);
      EXPECT_EQ(count, 0u);
      const Bytes header = File(FILE_ID_STORE_HEADER);
      EXPECT_EQ(Le16(header, 0), c.magic) << c.type << c.size0;
      EXPECT_EQ(Le16(header, 40), c.layout) << c.type << c.size0;
      EXPECT_TRUE(std::all_of(header.begin() + 2, header.begin() + 40, [](uint8_t b) { return b == 0; }));
    }
  }
  EXPECT_EQ(StoreLayoutFor(20000, 20000), 0x2D);

  // A header that is neither a store nor blank is left alone.
  Bytes foreign(STORE_HEADER_SIZE, 0);
  foreign[2] = 0x03;
  foreign[8] = 0x11;
  Token([&](FakeTokraToken& t) { t.MutableFile(FILE_ID_STORE_HEADER) = foreign; });
  u32 count = 0;
  EXPECT_EQ(CodeOf([&] { TokraT_GetObjectList(kSlot, 0, nullptr, &count); }), TOKRA_ERR_GENERAL);
  EXPECT_EQ(File(FILE_ID_STORE_HEADER), foreign);
}

TEST_F(StoreTest, ObjectsAreChainedBlocksInTheirRegion) {
  // The older form works with 128-byte blocks: 127 bytes fill one block, 128 need a second with 1 byte.
  const Bytes one = Pattern(127, 1), two = Pattern(128, 2), secret = Pattern(300, 3);
  const u32 a = Create(one), b = Create(two), c = Create(secret, STORE_FLAG_PRIVATE);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  EXPECT_EQ(c, 3u);
  const Bytes header = File(FILE_ID_STORE_HEADER);
  EXPECT_EQ(header[8], 0x07);       // region 0: blocks 1, 2 and 3
  EXPECT_EQ(header[8 + 24], 0x07);  // region 1 starts at bitmap byte 24: blocks 1 to 3
  EXPECT_EQ(Le16(header, 6), 3);    // created last
  const Bytes region0 = File(FILE_ID_STORE_REGION0);
  EXPECT_EQ(region0[0], 0);                                 // one block, chain ends
  EXPECT_EQ(region0[128], 3);                               // block 2 goes on to block 3
  EXPECT_EQ(region0[256 + 1], two[127]);                    // which carries the last byte
  EXPECT_EQ(Bytes(region0.begin() + 1, region0.begin() + 128), one);

  EXPECT_EQ(Read(a), one);
  EXPECT_EQ(Read(b), two);
  EXPECT_EQ(Read(c, STORE_FLAG_PRIVATE), secret);
  EXPECT_EQ(CodeOf([&] { Read(c, STORE_FLAG_PUBLIC); }), TOKRA_ERR_INVALID_DATA);

  u32 indices[STORE_ENTRIES] = {}, count = 0;
  EXPECT_EQ(TokraT_GetObjectList(kSlot, 0, indices, &count), 0u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(TokraT_GetObjectList(kSlot, 3, indices, &count), 0u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(indices[2], 3u);

  // A caller's buffer too small for the object is refused with the needed length.
  u32 length = 10;
  Bytes small(10);
  EXPECT_EQ(CodeOf([&] { TokraT_ReadObject(kSlot, 0, a, small.data(), &length); }), TOKRA_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 127u);
  EXPECT_EQ(CodeOf([&] { TokraT_ReadObject(kSlot, 0, 293954, small.data(), &length); }), TOKRA_ERR_INVALID_PARAM);
}

TEST_F(StoreTest, EntriesAndBlocksRunOut) {
  EXPECT_EQ(Create({}), TOKRA_ERR_NO_ROOM);  // length 0 gets no block
  for (u32 i = 1; i <= STORE_ENTRIES; ++i) ASSERT_EQ(Create(Pattern(10, static_cast<uint8_t>(i))), i);
  EXPECT_EQ(Create(Pattern(10, 0)), TOKRA_ERR_NO_ROOM);
  EXPECT_EQ(TokraT_DeleteObject(kSlot, 0, 5, 0), 0u);
  EXPECT_EQ(Create(Pattern(10, 0)), 5u);  // the search wraps to the first free entry
  EXPECT_EQ(Read(6), Pattern(10, 6));

  // Region 1 has 64 blocks of 127 bytes.
  for (u32 i = 1; i <= 10; ++i) TokraT_DeleteObject(kSlot, 0, i, 0);
  EXPECT_EQ(Create(Pattern(127 * 65, 1), STORE_FLAG_PRIVATE), TOKRA_ERR_NO_ROOM);
  EXPECT_GT(Create(Pattern(127 * 64, 1), STORE_FLAG_PRIVATE), 0u);
}

TEST_F(StoreTest, UpdateRewritesInPlaceOrSwitchesToANewChain) {
  const u32 n = Create(Pattern(200, 1));
  const u32 other = Create(Pattern(50, 9));
  const uint8_t first = File(FILE_ID_STORE_HEADER)[STORE_FIXED_PART + 4 * (n - 1) + 1];
  EXPECT_EQ(TokraT_UpdateObject(kSlot, 0, n, Pattern(250, 2).data(), 250), 0u);
  EXPECT_EQ(File(FILE_ID_STORE_HEADER)[STORE_FIXED_PART + 4 * (n - 1) + 1], first);  // same two blocks
  EXPECT_EQ(Read(n), Pattern(250, 2));

  EXPECT_EQ(TokraT_UpdateObject(kSlot, 0, n, Pattern(400, 3).data(), 400), 0u);
  const Bytes header = File(FILE_ID_STORE_HEADER);
  EXPECT_NE(header[STORE_FIXED_PART + 4 * (n - 1) + 1], first);
  EXPECT_EQ(header[8], 0x7C);  // blocks 1 and 2 freed, 3 (other) and 4 to 7 (the new chain) used
  EXPECT_EQ(Read(n), Pattern(400, 3));
  EXPECT_EQ(Read(other), Pattern(50, 9));

  // An update that cannot get its blocks leaves the object as it was.
  EXPECT_EQ(CodeOf([&] { TokraT_UpdateObject(kSlot, 0, n, Pattern(127 * 200, 4).data(), 127 * 200); }),
            TOKRA_ERR_NO_ROOM);
  EXPECT_EQ(Read(n), Pattern(400, 3));
  EXPECT_EQ(TokraT_UpdateObject(kSlot, 0, 0, Pattern(4, 4).data(), 4), TOKRA_ERR_INVALID_PARAM);
}

TEST_F(StoreTest, DamagedChainsAreReportedNotFollowed) {
  const u32 n = Create(Pattern(300, 1));  // blocks 1, 2, 3
  Bytes region = File(FILE_ID_STORE_REGION0);
  struct Case {
    size_t offset;
    uint8_t value;
  } cases[] = {
      {128, 0},    // the chain ends a block early
      {0, 200},    // an id beyond the region
      {128, 1},    // a loop back to the first block
      {0, 9},      // a block that the bitmap says is free
  };
  for (const Case& c : cases) {
    Bytes damaged = region;
    damaged[c.offset] = c.value;
    Token([&](FakeTokraToken& t) { t.MutableFile(FILE_ID_STORE_REGION0) = damaged; });
    EXPECT_EQ(CodeOf([&] { Read(n); }), TOKRA_ERR_INVALID_DATA) << c.offset << " " << int(c.value);
    EXPECT_EQ(CodeOf([&] { TokraT_DeleteObject(kSlot, 0, n, 0); }), TOKRA_ERR_INVALID_DATA);
  }
  // A chain longer than the entry's length.
  Bytes longer = region;
  longer[256] = 4;
  Token([&](FakeTokraToken& t) { t.MutableFile(FILE_ID_STORE_REGION0) = longer; });
  EXPECT_EQ(CodeOf([&] { Read(n); }), TOKRA_ERR_INVALID_DATA);
  // An entry whose first block lies outside its region.
  Token([&](FakeTokraToken& t) {
    t.MutableFile(FILE_ID_STORE_REGION0) = region;
    t.MutableFile(FILE_ID_STORE_HEADER)[STORE_FIXED_PART + 1] = 250;
  });
  EXPECT_EQ(CodeOf([&] { Read(n); }), TOKRA_ERR_INVALID_DATA);
}

TEST_F(StoreTest, ReadAllCollectsRecordsWithinTheRoom) {
  const Bytes a = Pattern(10, 1), b = Pattern(130, 2);
  Create(a);
  Create(b);
  Create(Pattern(5, 3), STORE_FLAG_PRIVATE);
  u32 total = 0;
  EXPECT_EQ(TokraT_ReadObjectEx(kSlot, 0, nullptr, &total), 0u);
  EXPECT_EQ(total, 8u + 10 + 8 + 130);
  Bytes buffer(total);
  EXPECT_EQ(TokraT_ReadObjectEx(kSlot, 0, buffer.data(), &total), 0u);
  EXPECT_EQ(Le16(buffer, 0), 1);
  EXPECT_EQ(Le16(buffer, 2), STORE_FLAG_PUBLIC);
  EXPECT_EQ(buffer[4], 10);
  EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.begin() + 18), a);
  EXPECT_EQ(Bytes(buffer.begin() + 26, buffer.end()), b);
  u32 room = 100;
  Bytes small(room);
  EXPECT_EQ(TokraT_ReadObjectEx(kSlot, 0, small.data(), &room), TOKRA_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(room, total);
}

TEST_F(StoreTest, KeyPairMapIsTakenAndReleased) {
  EXPECT_GT(Create(Pattern(10, 1), STORE_FLAG_PRIVATE, 0x4), 0u);
  EXPECT_EQ(Create(Pattern(10, 1), STORE_FLAG_PRIVATE, 0x6), TOKRA_ERR_NO_ROOM);
  EXPECT_EQ(Le16(File(FILE_ID_STORE_HEADER), 2), 0x4);
  EXPECT_EQ(TokraT_DeleteObject(kSlot, STORE_RELEASE_KEY_PAIRS, 0, 0x4), 0u);
  EXPECT_EQ(Le16(File(FILE_ID_STORE_HEADER), 2), 0);
  EXPECT_EQ(Read(1, STORE_FLAG_PRIVATE), Pattern(10, 1));
}

}  // namespace
