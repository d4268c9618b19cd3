// The e-seal command builders byte for byte, and the result mapping.
#include <gtest/gtest.h>

#include "sim/fatcard/bytes.h"
#include "sim/fatcard/token_factory.h"
#include "slot/eps/eps.h"
#include "slot/eps/eps_commands.h"

namespace {

using namespace qe::eps;
namespace fc = sim::fatcard;

Bytes Hex(const std::string &text) { return fc::fromHex(text); }

TEST(EpsCommands, BuildersLayOutEveryField) {
  const Bytes x(32, 0x11), y(32, 0x22), hash(32, 0x33), cipher{0xC0, 0xC1, 0xC2};
  const Bytes import = ImportCommand(0x0102, 0x0304, 0xA6, {x, y, hash, cipher});
  // Lc 0x77 is 119: 16 bytes of fixed fields, three 32-byte values, the cipher's length word and 3
  // cipher bytes. The inner length 0x6B, 107, counts from the word after it to the end.
  Bytes expected = Hex("80A080A6" "000077" "0102" "0304" "00000403" "0000006B" "00000100");
  expected.insert(expected.end(), x.begin(), x.end());
  expected.insert(expected.end(), y.begin(), y.end());
  expected.insert(expected.end(), hash.begin(), hash.end());
  for (u8 b : Hex("00000003C0C1C2")) expected.push_back(b);
  EXPECT_EQ(import, expected);

  const u8 key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const u8 iv[16] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  const u8 seal[2] = {0xAB, 0xCD};
  // The seal read and the key load take the bare key type and put 80 in front, so A2 becomes 80A2;
  // the start and data commands take the finished 16-bit reference. A start without an IV writes
  // length 0 and no IV bytes, which gives 0x14 = 20, while a 16-byte IV makes it 0x24 = 36.
  struct Case {
    const char *name;
    Bytes built, expected;
  } cases[] = {
      {"write seal", WriteSealCommand(0x0001, seal), Hex("803E0000" "000006" "0001" "0002" "ABCD")},
      {"read seal A2", ReadSealCommand(0x0001, 0xA2), Hex("803C0000" "000004" "0001" "80A2")},
      {"read seal A6", ReadSealCommand(0x0000, 0xA6), Hex("803C0000" "000004" "0000" "80A6")},
      {"key load", LoadKeyCommand(0x0001, 0xA2, 0x402, std::span<const u8, 16>(key)),
       Hex("80C30000" "00001E" "0001" "FFFF" "80A2" "00000402" "00000010" "000102030405060708090A0B0C0D0E0F")},
      {"start encrypt ECB", StartCommand(Ins::StartEncrypt, 0x0001, 0x80A6, 0x401, {}),
       Hex("80A40000" "000014" "0001" "FFFF" "80A6" "00000401" "0000" "0000000000000000")},
      {"start MAC CBC", StartCommand(Ins::StartMac, 0x0001, 0x0007, 0x402, iv),
       Hex("80BC0000" "000024" "0001" "FFFF" "0007" "00000402" "0010" "EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"
           "0000000000000000")},
      {"decrypt middle part", DataCommand(Ins::DecryptPart, 0x0001, 0x80A2, seal),
       Hex("80B00000" "000008" "0001" "FFFF" "80A2" "ABCD")},
  };
  for (const Case &c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

// Codes that already belong to the extension pass through unchanged, and card status 6982 becomes
// E0500001. The import flag matters for 0A000005, which becomes E0500005 for an import and
// E0500006 otherwise. The remaining failures in the table end as the general 0A000001.
TEST(EpsCommands, ResultsMapToTheExtensionsCodes) {
  struct Case {
    u32 code;
    bool import;
    u32 mapped;
  } cases[] = {
      {0, false, 0},
      {0xE0500007, false, 0xE0500007},
      {0xE0500042, true, 0xE0500042},
      {0xE0616982, false, 0xE0500001},
      {0xE0616982, true, 0xE0500001},
      {0x0A000005, true, 0xE0500005},
      {0x0A000005, false, 0xE0500006},
      {0xE0616A80, false, 0x0A000001},
      {0x0A000006, false, 0x0A000001},
      {0xE0600005, false, 0x0A000001},
  };
  for (const Case &c : cases) EXPECT_EQ(MapResult(c.code, c.import), c.mapped) << std::hex << c.code;
}

}  // namespace
