/*
 * Tests the data that goes into a PIN block, the encrypted block itself, the splitting of long
 * data into pieces of 240 bytes, and the wrapping of commands under a session key. Assembled data
 * is compared byte by byte; the finished block is checked by its return code and length. Wrapping
 * is tested as a round trip, followed by inputs it must refuse.
 */
#include "vemora/token/pin_block.h"

#include <gtest/gtest.h>

#include "vemora/transport/secure_messaging.h"

namespace vemora {
namespace {

ByteString hex(const char *text) { return ByteString(text).fromHex(); }

// The data starts with the challenge. Modes 1 and 3 add the PIN behind a length byte, and mode 2
// adds the second PIN the same way, where 14 is its 20 characters. Mode 0 writes a structured
// record instead, whose form depends on the flag.
TEST(PinBlockTest, AssembledData) {
  const ByteString challenge(static_cast<u8>(0xC5), 16);
  struct Case {
    int mode;
    bool flag;
    ByteString pin, second, params;
    ByteString tail;  // what follows the challenge
  } cases[] = {
      {1, false, ByteString("12345678"), ByteString(), ByteString(), hex("08") + ByteString("12345678")},
      {3, false, ByteString("12345678"), ByteString(), ByteString(), hex("08") + ByteString("12345678")},
      {2, false, ByteString("12345678"), ByteString("abcdefghijabcdefghij"), ByteString(),
       hex("08") + ByteString("12345678") + hex("14") + ByteString("abcdefghijabcdefghij")},
      {0, false, ByteString(), ByteString(), hex("0105"), hex("0102000005010000000a0a00")},
      {0, true, ByteString(), ByteString("99"), ByteString(), hex("0101000100020000000606") + hex("02") + ByteString("99")},
  };
  for (const Case &c : cases) {
    ByteString a;
    ASSERT_TRUE(VMPinBlock::assemble(c.pin, c.second, challenge, c.mode, c.flag, c.params, a)) << c.mode;
    EXPECT_EQ(challenge + c.tail, a) << c.mode;
  }
  ByteString a;
  // Mode 4 is unknown. In the next check mode 0 without the flag gets one parameter byte where the
  // table row has two.
  EXPECT_FALSE(VMPinBlock::assemble(ByteString(), ByteString(), challenge, 4, false, ByteString(), a));
  EXPECT_FALSE(VMPinBlock::assemble(ByteString(), ByteString(), challenge, 0, false, hex("01"), a));
  // 16 + 1 + 100 = 117 fits beside eight padding octets; one byte more does not.
  EXPECT_TRUE(VMPinBlock::assemble(ByteString('1', 100), ByteString(), challenge, 1, false, ByteString(), a));
  EXPECT_FALSE(VMPinBlock::assemble(ByteString('1', 101), ByteString(), challenge, 1, false, ByteString(), a));
}

// A null session, a session without the PIN key and data that cannot be assembled each give -1 and
// leave the block alone. Success is 0 here, not the status 9000.
TEST(PinBlockTest, BlockNeedsThePinKey) {
  VMDeviceSession session;
  ByteString block("untouched");
  EXPECT_EQ(-1, VMPinBlock::makePinBlock(&session, ByteString("12345678"), ByteString(), ByteString('c', 16), block, 1,
                                         false, ByteString()));
  EXPECT_EQ(-1, VMPinBlock::makePinBlock(nullptr, ByteString("12345678"), ByteString(), ByteString('c', 16), block, 1,
                                         false, ByteString()));
  // 128 bytes of FF make a 1024-bit modulus, larger than any message that starts with a zero byte.
  // The block then has the length of the modulus.
  session.pinKeyModulus = ByteString(static_cast<u8>(0xFF), 128);
  EXPECT_EQ(-1, VMPinBlock::makePinBlock(&session, ByteString(), ByteString(), ByteString('c', 16), block, 4, false,
                                         ByteString()));
  EXPECT_EQ(ByteString("untouched"), block);
  EXPECT_EQ(0, VMPinBlock::makePinBlock(&session, ByteString("12345678"), ByteString(), ByteString('c', 16), block, 1,
                                        false, ByteString()));
  EXPECT_EQ(128u, block.length());
}

// The two splitters differ below one full piece: for 239 bytes the read side reports a rest of
// 239, the write side 0 and 0. From 240 on they agree, so 481 gives two pieces and a rest of 1.
TEST(PinBlockTest, Splitting) {
  const struct {
    int length, readCount, readRest, writeCount, writeRest;
  } rows[] = {{0, 0, 0, 0, 0},     {100, 0, 100, 0, 0}, {239, 0, 239, 0, 0}, {240, 1, 0, 1, 0},
              {241, 1, 1, 1, 1},   {480, 2, 0, 2, 0},   {481, 2, 1, 2, 1}};
  for (const auto &r : rows) {
    int count = -1, rest = -1;
    VMPinBlock::splitReadLength(r.length, &count, &rest);
    EXPECT_EQ(r.readCount, count) << r.length;
    EXPECT_EQ(r.readRest, rest) << r.length;
    VMPinBlock::splitWriteLength(r.length, &count, &rest);
    EXPECT_EQ(r.writeCount, count) << r.length;
    EXPECT_EQ(r.writeRest, rest) << r.length;
    // The old element must be gone afterwards; for length 0 the list ends up empty.
    std::vector<ByteString> pieces{ByteString("old")};
    VMPinBlock::splitData(ByteString('d', static_cast<u32>(r.length)), pieces);
    // Rounds up: (241 + 239) / 240 is 2, while (240 + 239) / 240 is 1.
    EXPECT_EQ(static_cast<size_t>((r.length + 239) / 240), pieces.size()) << r.length;
    if (!pieces.empty()) {
      EXPECT_EQ(static_cast<u32>(r.length - 240 * (pieces.size() - 1)), pieces.back().length());
    }
  }
}

// Both strings are searched, but no further than the length of the first. With 01 and 03 04 only
// the first position is compared, so 04 is not found, and an empty first string finds nothing.
TEST(PinBlockTest, EitherContains) {
  EXPECT_TRUE(VMPinBlock::eitherContains(hex("0102"), hex("0304"), 0x04));
  EXPECT_FALSE(VMPinBlock::eitherContains(hex("0102"), hex("0304"), 0x05));
  EXPECT_FALSE(VMPinBlock::eitherContains(hex("01"), hex("0304"), 0x04)) << "beyond the first string's length";
  EXPECT_FALSE(VMPinBlock::eitherContains(ByteString(), hex("0304"), 0x03));
}

// Padding is always added, from one to eight bytes up to the next multiple of 8: 7 becomes 8, 16
// becomes 24, and an empty command becomes 8.
TEST(SecureMessagingTest, WrapAndUnwrap) {
  const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  u8 command[250], wrapped[1024], plain[1024];
  for (int i = 0; i < 250; ++i) command[i] = static_cast<u8>(i);
  const struct {
    u32 length, wrappedLength;
  } rows[] = {{16, 24}, {250, 256}, {0, 8}, {7, 8}};
  for (const auto &r : rows) {
    ASSERT_EQ(static_cast<int>(r.wrappedLength), smWrap(command, r.length, wrapped, sizeof wrapped, key));
    ASSERT_EQ(static_cast<int>(r.length), smUnwrap(wrapped, r.wrappedLength, plain, sizeof plain, key));
    EXPECT_EQ(0, memcmp(command, plain, r.length));
  }
  // 250 bytes need 256, so an output of 255 is one too small. The next two inputs are refused
  // because 7 is no multiple of 8 and 0 holds no block.
  EXPECT_EQ(-1, smWrap(command, 250, wrapped, 255, key)) << "no room";
  EXPECT_EQ(-1, smUnwrap(wrapped, 7, plain, sizeof plain, key));
  EXPECT_EQ(-1, smUnwrap(wrapped, 0, plain, sizeof plain, key));
  u8 other[16] = {};
  smWrap(command, 16, wrapped, sizeof wrapped, key);
  // The result is 0, the same value that an empty command gives in the table above, so a caller
  // cannot tell the two apart by the length.
  EXPECT_EQ(0, smUnwrap(wrapped, 24, plain, sizeof plain, other)) << "a wrong key shows in the padding";
}

// An odd number of digits is read as if a zero stood in front: abc gives 0a bc. One bad digit
// empties the whole result.
TEST(SecureMessagingTest, HexAndNames) {
  EXPECT_EQ(hex("0abc"), hexToBytes("abc", 3));
  EXPECT_EQ(hex("01ff"), hexToBytes("01FF", 4));
  EXPECT_TRUE(hexToBytes("0g", 2).isEmpty());
  ByteString list;
  const u8 names[] = {'A', 0, 'B', 'C', 0, 'x'};
  // Two names take five bytes including both closing zeros; the x behind them is left out. Asking
  // for three fails because x has no zero after it.
  EXPECT_TRUE(copyNameList(names, sizeof names, 2, list));
  EXPECT_EQ(ByteString(names, 5), list);
  EXPECT_FALSE(copyNameList(names, sizeof names, 3, list)) << "a name without its end";
}

}  // namespace
}  // namespace vemora
