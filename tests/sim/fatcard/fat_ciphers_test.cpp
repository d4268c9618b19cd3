// Session ciphers and card hashing, compared with OpenSSL's results for the same input.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tests/sim/fatcard/test_host.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

using testing::hex;
using crypto::Cipher;

// Builds an extended-length APDU: the 00 after p1 and p2 announces a two-byte big-endian length,
// so 64 data bytes are introduced by 00 00 40. The size has to fit those two bytes, so data must
// stay below 65536 bytes.
Bytes streamCommand(uint8_t p1, uint8_t p2, ByteView data) {
    Bytes apdu = {0x80, 0xCC, p1, p2, 0x00};
    putBe16(apdu, uint32_t(data.size()));
    append(apdu, data);
    return apdu;
}

struct FatCardCiphersTest : ::testing::Test {
    FatCard card{testing::sharedReady()};
    testing::TestHost host{card};
};

TEST_F(FatCardCiphersTest, StreamedCipherMatchesOneShot) {
    struct Case { const char* name; uint8_t code; Cipher cipher; uint8_t mode; };
    // The last column is the mode byte sent to the card: 0 and 1 are ECB encrypt and decrypt, 2
    // and 3 the same in CBC, and 4 a MAC.
    const Case cases[] = {
        {"SM4 CBC encrypt", 8, Cipher::Sm4, 2},
        {"SM4 ECB decrypt", 8, Cipher::Sm4, 1},
        {"two-key 3DES CBC decrypt", 0, Cipher::Des2, 3},
        {"AES-256 ECB encrypt", 7, Cipher::Aes256, 0},
        {"DES CBC encrypt", 1, Cipher::Des, 2},
        {"SM4 MAC", 8, Cipher::Sm4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t block = crypto::blockSize(c.cipher);
        // Six blocks are later split four and two, so in CBC the card has to carry its chaining
        // value from one command to the next.
        Bytes key(crypto::keySize(c.cipher), 0x2B), iv(block, 0x0F), data(6 * block);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
        // The length byte counts the mode byte, the key and the IV: SM4 gives 1 + 16 + 16 = 33.
        // The IV is sent in the ECB modes too.
        Bytes init = concat({Bytes{0x80, 0xCC, 0x01, c.code, uint8_t(1 + key.size() + iv.size()), c.mode}, key, iv});
        ASSERT_EQ(host.plain(init).sw, sw::Ok);
        auto part1 = host.plain(streamCommand(0x02, c.code, ByteView(data).first(4 * block)));
        auto part2 = host.plain(streamCommand(0x03, c.code, ByteView(data).subspan(4 * block)));
        ASSERT_EQ(part2.sw, sw::Ok);
        bool cbc = c.mode >= 2;
        bool decrypting = c.mode == 1 || c.mode == 3;
        // Mode 4 is not a decrypting mode, so it takes the CBC encryption branch here.
        auto expected = decrypting ? crypto::decrypt(c.cipher, cbc, key, iv, data) : crypto::encrypt(c.cipher, cbc, key, iv, data);
        ASSERT_TRUE(expected);
        if (c.mode == 4) {
            EXPECT_TRUE(part1.data.empty());
            // The MAC is the last block of the CBC ciphertext, which is why the first part returns
            // no data.
            EXPECT_EQ(part2.data, Bytes(expected->end() - long(block), expected->end()));
        } else {
            EXPECT_EQ(concat({part1.data, part2.data}), *expected);
        }
        // P1 03 ended the session, so more data without a new initialisation is refused.
        EXPECT_EQ(host.plain(streamCommand(0x02, c.code, ByteView(data).first(block))).sw, sw::ConditionsNotSatisfied);
    }
}

TEST_F(FatCardCiphersTest, CipherErrors) {
    EXPECT_EQ(host.plain(hex("80CC0103" "11" "00" "00112233445566778899AABBCCDDEEFF")).sw, sw::FunctionNotSupported);
    // Two data bytes are the mode and a single key byte, where SM4 needs sixteen.
    EXPECT_EQ(host.plain(hex("80CC0108" "02" "00" "11")).sw, sw::WrongLength);
    ASSERT_EQ(host.plain(concat({hex("80CC010811" "00"), Bytes(16, 1)})).sw, sw::Ok);
    // The session was opened in ECB mode, and 15 bytes are not a whole number of SM4 blocks.
    EXPECT_EQ(host.plain(streamCommand(0x02, 0x08, Bytes(15, 0))).sw, sw::WrongLength);
}

TEST_F(FatCardCiphersTest, CardHashContinuesFromTheHostsMidState) {
    Bytes whole(200, 0x33);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    // 64 bytes are exactly one SHA-256 block, so ctx.h holds the complete state and no input is
    // left in the context's buffer.
    SHA256_Update(&ctx, whole.data(), 64);
    Bytes init;
    for (uint32_t h : ctx.h) putBe32(init, h);
    putBe32(init, 0);
    putBe32(init, 64);
    // 0x28 is 40 bytes: eight chaining words of four bytes, then the byte count 64 as a 64-bit
    // number, high word first.
    ASSERT_EQ(host.plain(concat({hex("80CC06C228"), init})).sw, sw::Ok);
    // 100 bytes leave 36 over after one block, which the card must keep until the last command: 64
    // + 100 + 36 = 200.
    EXPECT_EQ(host.plain(streamCommand(0x07, 0xC2, ByteView(whole).subspan(64, 100))).sw, sw::Ok);
    auto digest = host.plain(streamCommand(0x08, 0xC2, ByteView(whole).subspan(164)));
    EXPECT_EQ(digest.data, crypto::digest("SHA256", whole));

    // An empty initialisation starts the hash from its beginning, with no state from the host.
    ASSERT_EQ(host.plain(hex("80CC06C500")).sw, sw::Ok);
    host.plain(streamCommand(0x07, 0xC5, ByteView(whole).first(77)));
    EXPECT_EQ(host.plain(streamCommand(0x08, 0xC5, ByteView(whole).subspan(77))).data, crypto::sm3(whole));
    // Five bytes are neither an empty start nor a 40-byte state.
    EXPECT_EQ(host.plain(concat({hex("80CC06C205"), Bytes(5, 0)})).sw, sw::WrongData);
}

}  // namespace
}  // namespace sim::fatcard
