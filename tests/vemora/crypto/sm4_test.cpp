/*
 * Checks the SM4 block function and its ECB and CBC modes against fixed ciphertexts and OpenSSL.
 * Encryption and decryption use separate contexts, each with its own round keys, which must be set
 * before a block or mode call. The last test covers lengths that are not whole blocks.
 */
#include "vemora/crypto/sm4.h"

#include <gtest/gtest.h>

#include "tests/vemora/crypto/openssl_reference.h"

namespace vemora {
namespace {

using reference::Bytes;
using reference::fromHex;
using reference::toHex;

TEST(Sm4, KnownAnswersOfTheStandard) {
  Bytes key = fromHex("0123456789abcdeffedcba9876543210");
  Sm4Context enc, dec;
  sm4SetKeyEnc(&enc, key.data());
  sm4SetKeyDec(&dec, key.data());
  u8 block[16];
  sm4Block(enc.roundKeys, key.data(), block);
  EXPECT_EQ("681edf34d206965e86b3e94f536e4246", toHex(block, 16));
  u8 back[16];
  // The same block function decrypts when it is given the round keys of the decryption context.
  sm4Block(dec.roundKeys, block, back);
  EXPECT_EQ(toHex(key), toHex(back, 16));
  std::copy(key.begin(), key.end(), block);
  // Input and output are the same buffer, so the block function must read its whole input before
  // it overwrites it.
  for (int i = 0; i < 1000000; ++i) sm4Block(enc.roundKeys, block, block);
  EXPECT_EQ("595298c7c6fd271f0402f804c33d3f66", toHex(block, 16));
}

TEST(Sm4, ModesAgreeWithOpenSsl) {
  Bytes key = reference::random(16), iv = reference::random(16), data = reference::random(16 * 9);
  Sm4Context enc, dec;
  sm4SetKeyEnc(&enc, key.data());
  sm4SetKeyDec(&dec, key.data());
  Bytes out(data.size());
  ASSERT_EQ(0, sm4Ecb(&enc, 1, static_cast<u32>(data.size()), data.data(), out.data()));
  EXPECT_EQ(reference::cipher("SM4-ECB", key, {}, data, true), out);
  // The chaining value is passed as writable memory, so a copy goes in and is reset before
  // decrypting. The iv itself stays intact for OpenSSL.
  Bytes chain = iv;
  ASSERT_EQ(0, sm4Cbc(&enc, 1, static_cast<u32>(data.size()), chain.data(), data.data(), out.data()));
  EXPECT_EQ(reference::cipher("SM4-CBC", key, iv, data, true), out);
  Bytes plain(data.size());
  chain = iv;
  ASSERT_EQ(0, sm4Cbc(&dec, 0, static_cast<u32>(out.size()), chain.data(), out.data(), plain.data()));
  EXPECT_EQ(data, plain);
}

TEST(Sm4, RefusesPartialBlocks) {
  Sm4Context enc;
  Bytes key(16), data(40), out(40), iv(16);
  sm4SetKeyEnc(&enc, key.data());
  // The buffers hold 40 bytes, so the lengths 20 and 17 are refused for not being multiples of 16,
  // not for want of data.
  EXPECT_EQ(-1, sm4Ecb(&enc, 1, 20, data.data(), out.data()));
  EXPECT_EQ(-1, sm4Cbc(&enc, 1, 17, iv.data(), data.data(), out.data()));
}

}  // namespace
}  // namespace vemora
