/*
 * Checks single, two-key and three-key DES against published answers and OpenSSL. There are two
 * ways in: the one-shot drivers desModeDriver and des3Ede2Mode, and a DesContext that is
 * initialised, used in one direction and destroyed. In the drivers the number picks the operation:
 * 1 is ECB encryption, 3 and 4 are CBC encryption and decryption, 5 and 6 give an 8-byte MAC. The
 * contexts number their modes differently and take the direction from a flag.
 */
#include "vemora/crypto/des.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/vemora/crypto/openssl_reference.h"

namespace vemora {
namespace {

using reference::Bytes;
using reference::fromHex;
using reference::toHex;

// Single-DES ECB through driver type 1, which needs no IV. The result is cut back to the length of
// the data, so the data must be whole blocks: a partial one is padded to 8 bytes and would lose
// its end here.
Bytes desEcbEncrypt(const Bytes &key, const Bytes &data) {
  Bytes out(data.size() + 8);
  EXPECT_EQ(0, desModeDriver(data.data(), out.data(), 1, static_cast<u32>(data.size()), key.data(), nullptr));
  out.resize(data.size());
  return out;
}

TEST(Des, KnownAnswers) {
  struct Case { const char *key, *plain, *cipher; } cases[] = {
      {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
      {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // FIPS 81, "Now is t"
      {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
  };
  for (auto &c : cases) {
    Bytes key = fromHex(c.key);
    EXPECT_EQ(c.cipher, toHex(desEcbEncrypt(key, fromHex(c.plain)))) << c.key;
    // desBlock is given no direction: it lies in the schedule, which has room for two words for
    // each of the 16 rounds. So decryption is checked here by building the schedule with
    // kDesDecrypt.
    u32 schedule[32];
    desMakeSubkeys(schedule, key.data(), kDesDecrypt);
    u8 back[8];
    desBlock(schedule, fromHex(c.cipher).data(), back);
    EXPECT_EQ(c.plain, toHex(back, 8));
  }
}

TEST(Des, CbcKnownAnswerOfFips81) {
  Bytes key = fromHex("0123456789abcdef"), iv = fromHex("1234567890abcdef");
  std::string text = "Now is the time for all ";
  Bytes plain(text.begin(), text.end()), out(32);
  // out has room for 32 bytes, but the 24 bytes of text are whole blocks and just 24 bytes of
  // cipher text are compared.
  ASSERT_EQ(0, desModeDriver(plain.data(), out.data(), 3, 24, key.data(), iv.data()));
  EXPECT_EQ("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6", toHex(out.data(), 24));
  Bytes back(32);
  ASSERT_EQ(0, desModeDriver(out.data(), back.data(), 4, 24, key.data(), iv.data()));
  EXPECT_EQ(text, std::string(back.begin(), back.begin() + 24));
}

TEST(Des, ThreeKeyKnownAnswerOfSp80067) {
  // K1, K2 and K3 lie one after another, 8 bytes each. The spelling "qufck" belongs to the
  // published vector; changing it would change the first cipher block.
  Bytes key = fromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
  std::string text = "The qufck brown fox jump";
  Bytes plain(text.begin(), text.end()), out(24), back(24);
  u32 produced = 0;
  DesContext *enc = desContextCreate(key.data(), nullptr, 2, true);
  ASSERT_EQ(0, desContextEncrypt(enc, out.data(), &produced, 24, plain.data(), 24));
  EXPECT_EQ("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900", toHex(out));
  DesContext *dec = desContextCreate(key.data(), nullptr, 2, false);
  ASSERT_EQ(0, desContextDecrypt(dec, back.data(), &produced, 24, out.data(), 24));
  EXPECT_EQ(text, std::string(back.begin(), back.end()));
  // The contexts from desContextCreate are destroyed with true; the one on the stack in
  // ContextRules is destroyed with false.
  desContextDestroy(enc, true);
  desContextDestroy(dec, true);
}

TEST(Des, TwoKeyTripleDesAgreesWithOpenSsl) {
  Bytes key = reference::random(16), iv = reference::random(8), data = reference::random(64);
  Bytes out(72);
  // The two keys are the halves of the 16 bytes, K1 first, which is also how OpenSSL reads a
  // DES-EDE key.
  ASSERT_EQ(0, des3Ede2Mode(data.data(), out.data(), 1, 64, key.data(), key.data() + 8, nullptr));
  EXPECT_EQ(toHex(reference::cipher("DES-EDE-ECB", key, {}, data, true)), toHex(out.data(), 64));
  ASSERT_EQ(0, des3Ede2Mode(data.data(), out.data(), 3, 64, key.data(), key.data() + 8, iv.data()));
  EXPECT_EQ(toHex(reference::cipher("DES-EDE-CBC", key, iv, data, true)), toHex(out.data(), 64));
  Bytes back(72);
  ASSERT_EQ(0, des3Ede2Mode(out.data(), back.data(), 4, 64, key.data(), key.data() + 8, iv.data()));
  EXPECT_EQ(toHex(data), toHex(back.data(), 64));
}

TEST(Des, ThreeKeyContextAgreesWithOpenSsl) {
  Bytes key = reference::random(24), data = reference::random(32), out(32);
  DesContext *ctx = desContextCreate(key.data(), nullptr, 2, true);
  ASSERT_NE(nullptr, ctx);
  u32 produced = 0;
  ASSERT_EQ(0, desContextEncrypt(ctx, out.data(), &produced, 32, data.data(), 32));
  EXPECT_EQ(32u, produced);
  EXPECT_EQ(toHex(reference::cipher("DES-EDE3-ECB", key, {}, data, true)), toHex(out));
  desContextDestroy(ctx, true);
}

// Triple DES encrypts with K1, decrypts with K2 and encrypts with K1. With K1 = K2 the second step
// undoes the first and one encryption remains.
TEST(Des, TwoEqualKeysGiveSingleDes) {
  Bytes key = reference::random(8), data = reference::random(24), out(32);
  ASSERT_EQ(0, des3Ede2Mode(data.data(), out.data(), 1, 24, key.data(), key.data(), nullptr));
  EXPECT_EQ(toHex(desEcbEncrypt(key, data)), toHex(out.data(), 24));
}

TEST(Des, RetailMacIsSingleDesChainWithATripleLastStep) {
  Bytes key = reference::random(16), iv = reference::random(8), data = reference::random(40);
  Bytes k1(key.begin(), key.begin() + 8), k1k1 = k1;
  // K1 given twice turns OpenSSL's two-key CBC into single-DES CBC, by the same cancelling as in
  // TwoEqualKeysGiveSingleDes.
  k1k1.insert(k1k1.end(), k1.begin(), k1.end());
  Bytes head(data.begin(), data.end() - 8);
  Bytes chained = reference::cipher("DES-EDE-CBC", k1k1, iv, head, true);
  Bytes last(8);
  // The chain over the first 32 bytes ends in cipher bytes 24 to 31. They are XORed with data
  // bytes 32 to 39, and that block goes through the triple step.
  for (int i = 0; i < 8; ++i) last[i] = chained[chained.size() - 8 + i] ^ data[data.size() - 8 + i];
  Bytes expected = reference::cipher("DES-EDE-ECB", key, {}, last, true);
  u8 mac[8];
  ASSERT_EQ(0, des3Ede2Mode(data.data(), mac, 5, 40, key.data(), key.data() + 8, iv.data()));
  EXPECT_EQ(toHex(expected), toHex(mac, 8));
  // The single-DES driver computes the plain CBC-MAC: the last block of the CBC encryption.
  ASSERT_EQ(0, desModeDriver(data.data(), mac, 6, 40, k1.data(), iv.data()));
  // 40 bytes print as 80 hex digits, so the digits from 64 on are the last 8-byte block.
  EXPECT_EQ(toHex(reference::cipher("DES-EDE-CBC", k1k1, iv, data, true)).substr(64), toHex(mac, 8));
}

TEST(Des, MacKnownAnswersOfIso9797) {
  // "Now is the time for all " with K = 0123456789ABCDEF (and K' = FEDCBA9876543210), zero IV.
  std::string text = "Now is the time for all ";
  Bytes data(text.begin(), text.end()), k1 = fromHex("0123456789abcdef"), k2 = fromHex("fedcba9876543210");
  u8 mac[8];
  // With one key the last triple step comes to a single encryption, so type 5 gives the plain
  // CBC-MAC here. The null IV counts as zeros.
  ASSERT_EQ(0, desModeDriver(data.data(), mac, 5, 24, k1.data(), nullptr));
  EXPECT_EQ("70a30640cc76dd8b", toHex(mac, 8));
  ASSERT_EQ(0, des3Ede2Mode(data.data(), mac, 5, 24, k1.data(), k2.data(), nullptr));
  EXPECT_EQ("a1c72e74ea3fa9b6", toHex(mac, 8));
}

TEST(Des, DriverPaddingAndErrors) {
  Bytes key = reference::random(16);
  u8 five[5] = {1, 2, 3, 4, 5};
  u8 padded[8] = {1, 2, 3, 4, 5, 0x80, 0, 0};
  u8 a[16], b[16];
  // Encryption fills a partial block with 80 and zeros: 5 bytes must give the same cipher text as
  // the 8 bytes padded by hand.
  ASSERT_EQ(0, des3Ede2Mode(five, a, 1, 5, key.data(), key.data() + 8, nullptr));
  ASSERT_EQ(0, des3Ede2Mode(padded, b, 1, 8, key.data(), key.data() + 8, nullptr));
  EXPECT_EQ(toHex(b, 8), toHex(a, 8));
  EXPECT_EQ(toHex(five, 5), "0102030405") << "the caller's input is left as it was";
  // Types 2 and 4 refuse a partial block with -3 instead of padding it. Types 0 and 7 lie outside
  // the range and give -2; the case {7, 5} shows that the type is judged before the length.
  struct Case { int type; u32 length; int result; } cases[] = {{2, 5, -3}, {4, 12, -3}, {0, 8, -2}, {7, 8, -2}, {7, 5, -2}};
  for (auto &c : cases) {
    EXPECT_EQ(c.result, des3Ede2Mode(padded, a, c.type, c.length, key.data(), key.data() + 8, nullptr)) << c.type;
    EXPECT_EQ(c.result, desModeDriver(padded, a, c.type, c.length, key.data(), nullptr)) << c.type;
  }
  EXPECT_EQ(-2, des3Ede2Mode(nullptr, a, 1, 8, key.data(), key.data() + 8, nullptr));
}

TEST(Des, ContextRules) {
  Bytes key = reference::random(24);
  u8 in[16] = {}, out[16];
  u32 produced = 0;
  EXPECT_EQ(-1, desContextInit(nullptr, key.data(), 0, nullptr, 0, true));
  DesContext ctx;
  // Mode 10 is refused by both ways of making a context: init returns -1, create returns a null
  // pointer.
  EXPECT_EQ(-1, desContextInit(&ctx, key.data(), 0, nullptr, 10, true));
  EXPECT_EQ(nullptr, desContextCreate(key.data(), nullptr, 10, true));
  ASSERT_EQ(0, desContextInit(&ctx, key.data(), 0, nullptr, 4, true));
  EXPECT_EQ(-1, desContextDecrypt(&ctx, out, &produced, 16, in, 16)) << "wrong direction";
  EXPECT_EQ(-1, desContextEncrypt(&ctx, out, &produced, 16, in, 12)) << "not a multiple of 8";
  EXPECT_EQ(-1, desContextEncrypt(&ctx, out, &produced, 8, in, 16)) << "short output";
  EXPECT_EQ(-1, desContextEncrypt(nullptr, out, &produced, 16, in, 16));
  // A MAC context follows the encrypt flag for its direction and gives 8 bytes.
  ASSERT_EQ(0, desContextInit(&ctx, key.data(), 0, nullptr, 8, false));
  // The context was made with the flag false, so the encrypt call is refused even though a MAC is
  // computed.
  EXPECT_EQ(-1, desContextEncrypt(&ctx, out, &produced, 16, in, 16));
  EXPECT_EQ(0, desContextDecrypt(&ctx, out, &produced, 16, in, 16));
  EXPECT_EQ(8u, produced);
  desContextDestroy(&ctx, false);
  // The object itself is read byte by byte after the destroy, so it must still exist: it lives on
  // the stack and was destroyed with false.
  const u8 *raw = reinterpret_cast<const u8 *>(&ctx);
  for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(0, raw[i]) << "byte " << i << " of a destroyed context";
}

TEST(Des, Iso9797Padding) {
  u8 buf[24] = {1, 2, 3};
  EXPECT_EQ(8u, iso9797Pad2(buf, 3));
  EXPECT_EQ("0102038000000000", toHex(buf, 8));
  // A full block still gets a whole block of padding, so the buffer needs up to 8 bytes of room
  // beyond the data.
  EXPECT_EQ(16u, iso9797Pad2(buf, 8));
  EXPECT_EQ("8000000000000000", toHex(buf + 8, 8));
  // The IfNeeded form leaves whole blocks alone: 8 stays 8, while 7 grows to 8 by the single byte
  // 80.
  EXPECT_EQ(8u, iso9797Pad2IfNeeded(buf, 8));
  EXPECT_EQ(8u, iso9797Pad2IfNeeded(buf, 7));
}

}  // namespace
}  // namespace vemora
