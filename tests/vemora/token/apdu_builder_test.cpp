/*
 * Calls the static functions of VMApduBuilder with fixed arguments and compares the command bytes
 * they produce with hexadecimal text written by hand. One table drives the first test: the lambda
 * of a case fills an empty string, the result is turned into hex, and a mismatch is reported under
 * the name of the case. The second test takes lengths at the edge of what a command can carry and
 * shows that a refused call leaves the output as it was. The commands are built and compared, not
 * sent to a token.
 */
#include "vemora/token/apdu_builder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vemora {
namespace {

// Accepts upper-case digits too, as in "AABBCC" below.
ByteString hex(const char *text) { return ByteString(text).fromHex(); }
// The digits come out in lower case, so expected texts must be written in lower case as well. The
// length is passed explicitly, so the conversion does not depend on a closing zero.
std::string hexOf(const ByteString &b) {
  ByteString h = b.toHex();
  return std::string(reinterpret_cast<const char *>(h.data()), h.length());
}
// The arguments are in the reverse order of the constructor's: here the count comes first, there
// the value.
ByteString bytes(u32 n, u8 value = 0xAB) { return ByteString(value, n); }

// One row of the table below.
struct BuilderCase {
  const char *name;
  // Returns what the builder returned. Builders that hand back a ByteString instead of a bool are
  // wrapped in a lambda that assigns the result and returns true.
  std::function<bool(ByteString &)> build;
  // The whole output in lower-case hex, not just the part that the arguments influence.
  std::string expected;
};

// Offsets go high byte first into the third and fourth byte: 0x017F gives 01 7f. A length up to
// 255 takes one byte, so 32 ends in 20. A larger one takes a zero and two bytes, so 256 ends in 00
// 01 00 and 300 in 00 01 2c.
TEST(ApduBuilderTest, EveryBuilderAppendsItsBytes) {
  // 128 bytes is the size of a PIN block, and its length still fits one byte, 80, in the commands
  // that carry it.
  const ByteString block = bytes(128, 0x11), id = hex("5032"), iv = hex("0102030405060708");
  const ByteString hash = bytes(32, 0x22), signature = bytes(64, 0x33), small = hex("AABBCC");
  const std::string blockHex = hexOf(block);
  // The lambdas capture the locals above by reference, so the table must stay in their scope. Rows
  // worth noting: "sign no data clears" starts from junk and expects it gone, since that builder
  // replaces its output; "mse unknown" expects success with just 80 22; the key pair flag is
  // written as 00 for true and 01 for false; "verify hash" has length 21, that is 33, for one key
  // byte and 32 hash bytes.
  const BuilderCase cases[] = {
      {"select", [&](ByteString &o) { return VMApduBuilder::selectFile(id, o); }, "00a40000025032"},
      {"read", [](ByteString &o) { return VMApduBuilder::readBinary(0x017F, 32, o); }, "00b0017f20"},
      {"read 256", [](ByteString &o) { return VMApduBuilder::readBinary(0, 256, o); }, "00b00000000100"},
      {"read 0", [](ByteString &o) { return VMApduBuilder::readBinary(0, 0, o); }, "00b0000000"},
      {"update 300", [](ByteString &o) { return VMApduBuilder::updateBinary(0, 300, ByteString(), o); },
       "00d6000000012c"},
      {"challenge 255", [](ByteString &o) { return VMApduBuilder::getChallenge(255, o); }, "00840000ff"},
      {"verify", [&](ByteString &o) { return VMApduBuilder::verifyPin(1, block, o); }, "8020000180" + blockHex},
      {"change", [&](ByteString &o) { return VMApduBuilder::changePin(2, block, o); }, "8024000280" + blockHex},
      {"tries", [](ByteString &o) { return VMApduBuilder::pinTries(1, o); }, "8020000100"},
      {"reset", [&](ByteString &o) { return VMApduBuilder::resetPin(1, block, o); }, "8024010180" + blockHex},
      {"generate", [](ByteString &o) { return VMApduBuilder::genKeyPair(3, 0x10, o); }, "004600030110"},
      {"generate flag", [](ByteString &o) { return VMApduBuilder::genKeyPair(3, 0x10, o, true); }, "00460003021000"},
      {"generate no flag", [](ByteString &o) { return VMApduBuilder::genKeyPair(3, 0x10, o, false); },
       "00460003021001"},
      {"encipher key", [](ByteString &o) { return VMApduBuilder::setEncipherKey(5, o); }, "802281b80105"},
      {"encrypt key", [](ByteString &o) { return VMApduBuilder::setEncryptKey(5, o); }, "802281b80105"},
      {"encipher key iv", [&](ByteString &o) { return VMApduBuilder::setEncipherKey(5, iv, o); },
       "802281b809050102030405060708"},
      {"decipher key", [](ByteString &o) { return VMApduBuilder::setDecipherKey(5, o); }, "802241b80105"},
      {"decrypt key", [](ByteString &o) { return VMApduBuilder::setDecryptKey(5, o); }, "802241b80105"},
      {"encipher", [&](ByteString &o) { return VMApduBuilder::encipher(3, small, o); }, "802a868003aabbcc"},
      {"encipher short", [&](ByteString &o) { return VMApduBuilder::encipherShort(0x10, small, o); },
       "802a868010aabbcc"},
      {"encrypt", [&](ByteString &o) { return VMApduBuilder::encrypt(small, o); }, "802a868003aabbcc"},
      {"decipher", [&](ByteString &o) { return VMApduBuilder::decipher(3, small, o); }, "802a808603aabbcc"},
      {"decrypt", [&](ByteString &o) { return VMApduBuilder::decrypt(small, o); }, "802a808603aabbcc"},
      {"sign key", [](ByteString &o) { return VMApduBuilder::setSignKey(1, 0xE1, o); }, "802241b60201e1"},
      {"sign", [&](ByteString &o) { return VMApduBuilder::sign(small, o); }, "802a9e9a03aabbcc"},
      {"verify key", [](ByteString &o) { return VMApduBuilder::setVerifyKey(1, o); }, "802281b60101"},
      {"verify signature", [&](ByteString &o) { return VMApduBuilder::verifySignature(small, o); },
       "802a00a803aabbcc"},
      {"verify hash", [&](ByteString &o) { return VMApduBuilder::setVerifyHash(1, hash, o); },
       "802281b62101" + hexOf(hash)},
      {"verify 64", [&](ByteString &o) { return VMApduBuilder::verifySignature64(signature, o); },
       "802a00a840" + hexOf(signature)},
      {"hash params", [](ByteString &o) { return VMApduBuilder::setHashParams(1, 0xE7, o); }, "802241aa0201e7"},
      {"hash part", [&](ByteString &o) { return VMApduBuilder::hashPart(0x9B, small, o); }, "802aff9b03aabbcc"},
      {"block key", [](ByteString &o) { o = VMApduBuilder::setBlockKey(4); return true; }, "802281bb0104"},
      {"transform", [&](ByteString &o) { o = VMApduBuilder::transformBlock(bytes(16, 0x44)); return true; },
       "802a9e8a10" + hexOf(bytes(16, 0x44))},
      {"sign no data clears", [](ByteString &o) { o.append("junk"); return VMApduBuilder::signNoData(o); },
       "802a9ee800"},
      {"pso on", [](ByteString &o) { return VMApduBuilder::setPsoParamOn(0x20, o); }, "802a0010020120"},
      {"pso off", [](ByteString &o) { return VMApduBuilder::setPsoParamOff(0x07, o); }, "802a0010020007"},
      {"e4", [](ByteString &o) { return VMApduBuilder::e4Command(9, o); }, "80e400000109"},
      {"submit", [&](ByteString &o) { return VMApduBuilder::submitPinBlock(block, o); }, "80f4000080" + blockHex},
      {"poll", [](ByteString &o) { return VMApduBuilder::pollCompletion(o); }, "8032000000"},
      {"token info", [](ByteString &o) { return VMApduBuilder::getTokenInfo(o); }, "8030000000"},
      {"token info ex", [](ByteString &o) { return VMApduBuilder::getTokenInfoEx(o); }, "8030000100"},
      {"key info", [](ByteString &o) { return VMApduBuilder::getKeyInfo(2, o); }, "80b1010200"},
      {"public key", [](ByteString &o) { return VMApduBuilder::readPublicKey(0x62, o); }, "80b1026200"},
      {"mse 01 aa", [&](ByteString &o) { return VMApduBuilder::mse(0x01, 0xAA, 1, 2, false, iv, hex("07"), o); },
       "802201aa0107"},
      {"mse 41 aa", [&](ByteString &o) { return VMApduBuilder::mse(0x41, 0xAA, 1, 2, false, iv, small, o); },
       "802241aa020102"},
      {"mse 81 b6", [&](ByteString &o) { return VMApduBuilder::mse(0x81, 0xB6, 1, 2, false, iv, small, o); },
       "802281b6020102"},
      {"mse 41 e8", [&](ByteString &o) { return VMApduBuilder::mse(0x41, 0xE8, 1, 2, false, iv, small, o); },
       "802241e8020102"},
      {"mse sym iv", [&](ByteString &o) { return VMApduBuilder::mse(0x81, 0xB8, 1, 0, true, iv, small, o); },
       "802281b809010102030405060708"},
      {"mse sym no iv", [&](ByteString &o) { return VMApduBuilder::mse(0x41, 0xB8, 1, 0, true, ByteString(), small, o); },
       "802241b80101"},
      {"mse asym", [&](ByteString &o) { return VMApduBuilder::mse(0x41, 0xB8, 1, 0, false, iv, small, o); },
       "802241b80101"},
      {"mse unknown", [&](ByteString &o) { return VMApduBuilder::mse(0x11, 0x22, 1, 0, false, iv, small, o); },
       "8022"},
  };
  for (const BuilderCase &c : cases) {
    // A fresh string for each case, because most builders append and would otherwise carry the
    // bytes of the case before.
    ByteString out;
    EXPECT_TRUE(c.build(out)) << c.name;
    EXPECT_EQ(c.expected, hexOf(out)) << c.name;
  }
}

// The largest length that fits the two-byte form is 65535, so 65536 is the first one refused.
// Negative lengths are refused too, before anything is written.
TEST(ApduBuilderTest, LengthsThatCannotBeEncodedAreRefused) {
  // Starts non-empty, so that both a cleared and an extended output would show.
  ByteString out("x");
  EXPECT_FALSE(VMApduBuilder::readBinary(0, 65536, out));
  EXPECT_FALSE(VMApduBuilder::getChallenge(-1, out));
  EXPECT_FALSE(VMApduBuilder::updateBinary(0, 70000, ByteString(), out));
  EXPECT_EQ(ByteString("x"), out) << "nothing appended";
  EXPECT_TRUE(VMApduBuilder::readBinary(0, 65535, out));
  // 78 is the letter x from the start, followed by the command 00 b0 00 00 and the length 00 ff
  // ff.
  EXPECT_EQ("7800b0000000ffff", hexOf(out)) << "builders append";
}

// Both helpers look at the low 16 bits alone: of 0x71234 the leading 7 is dropped, 12 is the high
// byte and 34 the low one.
TEST(ApduBuilderTest, ExportedByteHelpers) {
  EXPECT_EQ(0x12, HIBYTE_(0x71234));
  EXPECT_EQ(0x34, LOBYTE_(0x71234));
}

}  // namespace
}  // namespace vemora
