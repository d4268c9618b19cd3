/*
 * Tests three pure functions on fixed input: the mapping of a token's status word to an error
 * code, the total length read from the head of a DER structure, and the parsing of the token
 * information record. No token or monitor is needed.
 */
#include <gtest/gtest.h>

#include "vemora/token/token_command.h"
#include "vemora/token/vm_token_operations.h"

namespace vemora {
namespace {

// For 63Cx the last digit is the number of tries left: 1 to 9 give 30C0 plus that number, 0 gives
// the code for a locked PIN, and CA falls to FFF0 like other unknown values.
TEST(StatusMapTest, EveryRowOfTheMap) {
  const struct {
    int status, code;
  } rows[] = {
      {0x9000, 0},      {0, 0x1100},      {static_cast<int>(0x80100017u), 0x1100},
      {0x63C0, 0x3002}, {0x6983, 0x3002}, {0x63C1, 0x30C1},
      {0x63C5, 0x30C5}, {0x63C9, 0x30C9}, {0x63CA, 0xFFF0},
      {0x6985, 0x5003}, {0x6987, 0x2002}, {0x6A87, 0x2003},
      {0x6A88, 0x5001}, {0x6F00, 0x3003}, {0x7002, 0x6001},
      {0x70FE, 0x1003}, {0x9401, 0x1003}, {0x9201, 0x7101},
      {-1, 0xFFF0},     {0x6A82, 0xFFF0}, {0x9001, 0xFFF0},
  };
  for (const auto &row : rows) EXPECT_EQ(row.code, errorCodeForStatus(row.status)) << std::hex << row.status;
}

// The total includes the head: 81 c8 is 200 + 3, 82 0400 is 1024 + 4. Zero means no answer, as for
// a short length, another tag, a four-byte head or a length of four bytes.
TEST(StatusMapTest, DerTotalLength) {
  const struct {
    const char *head;
    u32 total;
  } rows[] = {
      {"3081c80000", 0xC8 + 3}, {"3082040000", 1028}, {"3083010000", 0x10000 + 5},
      {"3045000000", 0},        {"3182040000", 0},    {"30820400", 0},
      {"3084000000", 0},
  };
  for (const auto &row : rows) EXPECT_EQ(row.total, derTotalLength(ByteString(row.head).fromHex())) << row.head;
}

// Eight head bytes are followed by the kind byte, 16 serial bytes, 16 id bytes and a flag.
TEST(StatusMapTest, TokenInformationRecord) {
  ByteString reply = ByteString("0392010000000000").fromHex();
  reply.append(0x07);
  reply.append("VM00009123456789");
  for (int i = 0; i < 16; ++i) reply.append(static_cast<u8>(0xF0 + i));
  reply.append(0x01);
  VMTokenInfo info;
  ASSERT_TRUE(info.parse(reply));
  EXPECT_EQ(ByteString("VM00009123456789"), info.serialNumber);
  EXPECT_EQ(ByteString("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"), info.idHex);
  EXPECT_EQ(1u, info.pinFlag.length());
  EXPECT_EQ(0x07, info.kindByte[0]);
  EXPECT_EQ(0x01, info.infoFlag[0]);

  VMTokenInfo other;
  other.serialNumber = ByteString("kept");
  EXPECT_FALSE(other.parse(ByteString("039202").fromHex()));
  EXPECT_FALSE(other.parse(ByteString("0392").fromHex()));
  EXPECT_EQ(ByteString("kept"), other.serialNumber) << "untouched";
  // Two bytes remain for the serial number after the head and the kind byte, and they replace the
  // old value entirely.
  ASSERT_TRUE(other.parse(ByteString("0392010000000000aa5657").fromHex()));
  EXPECT_EQ(ByteString("VW"), other.serialNumber) << "a short reply fills what it has";
  EXPECT_TRUE(other.pinFlag.isEmpty());
}

}  // namespace
}  // namespace vemora
