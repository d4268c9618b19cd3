// The three transport framings, fed with the frames the library's transports send.
#include "sim/fatcard/framing/bulk_only.h"
#include "sim/fatcard/framing/ccid.h"
#include "sim/fatcard/framing/hid_zozuv.h"
#include "tests/sim/fatcard/test_host.h"

#include <cstring>

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

using testing::hex;

TEST(ZozuvFrames, LengthClasses) {
    struct Case { size_t payload; uint8_t lengthClass; size_t frame; };
    // Most rows sit on the edge of a class. A frame has three header bytes, so 269 bytes of
    // payload fill 272 exactly, while 270 need 273 and move to the next class with 336.
    const Case cases[] = {{5, 0x01, 8},      {2, 0x01, 8},       {269, 0x22, 272},  {270, 0x23, 336},
                          {525, 0x26, 528},  {526, 0x27, 656},   {1037, 0x2A, 1040}, {1038, 0x2B, 1296},
                          {3341, 0x33, 3344}};
    for (const Case& c : cases) {
        auto [lengthClass, frame] = zozuv::frameFor(c.payload);
        EXPECT_EQ(lengthClass, c.lengthClass) << c.payload;
        EXPECT_EQ(frame, c.frame) << c.payload;
        EXPECT_EQ(zozuv::frameLength(lengthClass), frame) << c.payload;
    }
    // The header is the length class, the number of padding bytes and the frame type: 3 + 2 + 3
    // zero bytes give the smallest frame of 8.
    EXPECT_EQ(toHex(zozuv::pack(0x04, hex("9000"))), "0103049000000000");
}

struct FramingTest : ::testing::Test {
    FatCard card{testing::sharedReady()};
};

TEST_F(FramingTest, HidPlainExchangeResetAndBusy) {
    HidZozuvFraming hid(card);
    ASSERT_TRUE(hid.setFeature(zozuv::pack(0x04, hex("00A4000002F001"))));
    // The host always asks for the largest frame, and the card returns one of the size its answer
    // needs, here 8 bytes.
    EXPECT_EQ(toHex(hid.getFeature(0x33, 3344)), "0103046A82000000");  // F001 lives in the table, not on the card
    // Type 08 resets the card. The answer has the same type and carries the ATR, whose first byte
    // is 3B.
    ASSERT_TRUE(hid.setFeature(zozuv::pack(0x08, {})));
    Bytes reset = hid.getFeature(0x33, 3344);
    EXPECT_EQ(reset[2], 0x08);
    EXPECT_EQ(reset[3], 0x3B);

    // A command that waits for the user: the wait command reads busy status frames until the button.
    card.button().setMode(Button::Mode::Manual);
    ASSERT_TRUE(hid.setFeature(zozuv::pack(0x04, hex("80330000" "03E00101"))));
    EXPECT_EQ(toHex(hid.getFeature(0x33, 3344)), "010304908E000000");
    // No new command is sent: under this framing, reading again is itself the poll.
    Bytes busy = hid.getFeature(0x33, 3344);
    EXPECT_EQ(toHex(busy), "0100000000031460");
    card.button().press();
    EXPECT_EQ(toHex(hid.getFeature(0x33, 3344)), "0103049000000000");
    // Frames whose padding breaks the class limits are refused.
    EXPECT_FALSE(hid.setFeature(hex("01080400A4000002")));
}

TEST_F(FramingTest, HidLinkEncryption) {
    HidZozuvFraming hid(card);
    crypto::RsaKey host = crypto::rsaGenerate(1024);
    // The host sends a zero byte and its modulus. The card replies with a block enciphered to that
    // key.
    ASSERT_TRUE(hid.setFeature(zozuv::pack(0x20, concat({Bytes{0}, host.n}))));
    Bytes answer = hid.getFeature(0x33, 3344);
    ASSERT_EQ(answer[2], 0x20);
    // The cipher block starts at 4, after the three header bytes and one more byte.
    auto block = crypto::rsaPrivateRaw(host, ByteView(answer).subspan(4, 128));
    ASSERT_TRUE(block);
    // The last 20 bytes of the opened block are the 4-byte session id and the 16-byte two-key 3DES
    // key.
    Bytes session(block->begin() + 108, block->begin() + 112), key(block->begin() + 112, block->end());

    Bytes apdu = hex("80330000" "04BD020201");  // 9 bytes: q = 7
    // Padding is 80 and then zeros up to a multiple of 8. The number of bytes added travels in
    // clear in front of the session id, so the receiver can cut them off.
    Bytes padded = concat({apdu, hex("80000000000000")});
    auto cipher = crypto::encrypt(crypto::Cipher::Des2, false, key, {}, padded);
    ASSERT_TRUE(hid.setFeature(zozuv::pack(0x24, concat({Bytes{7}, session, *cipher}))));
    Bytes frame = hid.getFeature(0x33, 3344);
    ASSERT_EQ(frame[2], 0x24);
    // The real payload is the frame length less the padding count in byte 1 and the three header
    // bytes.
    size_t payload = zozuv::frameLength(frame[0]) - frame[1] - 3;
    ByteView p = ByteView(frame).subspan(3, payload);
    EXPECT_EQ(Bytes(p.begin() + 1, p.begin() + 5), session);
    auto plain = crypto::decrypt(crypto::Cipher::Des2, false, key, {}, p.subspan(5));
    ASSERT_TRUE(plain);
    // The first payload byte is the answer's own padding count. The six bytes BD0202059000 are
    // padded to eight, so two are removed.
    plain->resize(plain->size() - p[0]);
    EXPECT_EQ(toHex(*plain), "BD0202059000");
    // Another session id is refused.
    session[0] ^= 1;
    EXPECT_FALSE(hid.setFeature(zozuv::pack(0x24, concat({Bytes{7}, session, *cipher}))));
}

// A CCID message has a ten-byte header with the data length in little-endian order at offset 1.
// Slot and sequence number stay zero.
Bytes ccidCommand(uint8_t type, ByteView data) {
    Bytes m{type, 0, 0, 0, 0, 0, 0x00, 0, 0, 0};
    setLe32(m.data() + 1, uint32_t(data.size()));
    append(m, data);
    return m;
}

TEST_F(FramingTest, CcidPowerOnExchangeAndBusy) {
    CcidFraming ccid(card);
    // 0x62 powers the card on, and the 0x80 reply carries the ATR after the ten-byte header.
    ASSERT_TRUE(ccid.bulkOut(ccidCommand(0x62, {})));
    Bytes atr = ccid.bulkIn(4112);
    EXPECT_EQ(atr[0], 0x80);
    EXPECT_EQ(atr[10], 0x3B);
    ASSERT_TRUE(ccid.bulkOut(ccidCommand(0x6F, hex("0084000008"))));
    Bytes answer = ccid.bulkIn(4112);
    // Eight challenge bytes and the two status bytes.
    EXPECT_EQ(le32(answer, 1), 10u);
    EXPECT_EQ(toHex(ByteView(answer).last(2)), "9000");

    card.button().stayBusy();
    ccid.bulkOut(ccidCommand(0x6F, hex("80330000" "03E00101")));
    EXPECT_EQ(toHex(ByteView(ccid.bulkIn(4112)).last(2)), "908E");
    for (int i = 0; i < 3; ++i) {  // the transport's wait command becomes GET RESPONSE
        ccid.bulkOut(ccidCommand(0x6F, hex("00C0000000")));
        // Busy shows up as an ordinary status word here, and each poll is a full command, unlike
        // the HID framing.
        EXPECT_EQ(toHex(ByteView(ccid.bulkIn(4112)).last(2)), "9060");
    }
    card.button().press();
    ccid.bulkOut(ccidCommand(0x6F, hex("00C0000000")));
    EXPECT_EQ(toHex(ByteView(ccid.bulkIn(4112)).last(2)), "9000");
    EXPECT_FALSE(ccid.bulkOut(hex("6F05000000")));  // shorter than a header
}

// Builds the 31-byte wrapper of USB mass storage: signature, tag, transfer length, direction flag
// and a 16-byte command block from offset 15. The transfer length is little-endian, while the APDU
// length inside the command block is big-endian.
Bytes commandBlockWrapper(uint8_t operation, uint32_t transfer, uint8_t flags, uint16_t apduLength) {
    Bytes w{'U', 'S', 'B', 'C', 0x11, 0x22, 0x33, 0x44};
    w.resize(31, 0);
    setLe32(w.data() + 8, transfer);
    w[12] = flags;
    w[14] = 16;
    const char block[] = "\xFFQEKEY";
    // Copies the six marker bytes without the terminating zero, so the operation code can follow
    // at offset 21.
    std::memcpy(w.data() + 15, block, 6);
    w[21] = operation;
    w[22] = uint8_t(apduLength >> 8);
    w[23] = uint8_t(apduLength);
    return w;
}

TEST_F(FramingTest, BulkOnlySendReceiveAndStatusWrappers) {
    BulkOnlyFraming bot(card);
    Bytes apdu = hex("0084000008");
    // Sending takes three steps in fixed order: the wrapper, the APDU it announces, and then the
    // 13-byte status. The card's answer needs a separate receive with operation C0.
    ASSERT_TRUE(bot.bulkOut(commandBlockWrapper(0x04, 5, 0x00, 5)));
    ASSERT_TRUE(bot.bulkOut(apdu));
    Bytes status = bot.bulkIn(13);
    // The status wrapper repeats the tag 11223344 from the command and ends with zero bytes left
    // over and status 0.
    EXPECT_EQ(toHex(status), "55534253" "11223344" "00000000" "00");
    ASSERT_TRUE(bot.bulkOut(commandBlockWrapper(0xC0, 0x1000, 0x80, 0x1000)));
    Bytes answer = bot.bulkIn(0x1000);
    // The answer is preceded by its big-endian length: 10 bytes of challenge and status make 12 in
    // all.
    EXPECT_EQ(be16(answer, 0), 10u);
    EXPECT_EQ(answer.size(), 12u);
    EXPECT_EQ(toHex(ByteView(answer).last(2)), "9000");
    EXPECT_EQ(bot.bulkIn(13).size(), 13u);

    card.button().stayBusy();
    bot.bulkOut(commandBlockWrapper(0x04, 8, 0x00, 8));
    bot.bulkOut(hex("80330000" "03E00101"));
    bot.bulkIn(13);
    bot.bulkOut(commandBlockWrapper(0xC0, 0x1000, 0x80, 0x1000));
    EXPECT_EQ(toHex(ByteView(bot.bulkIn(0x1000)).last(2)), "908E");
    // Each data phase is followed by its status, which has to be read before the next wrapper is
    // sent.
    bot.bulkIn(13);
    bot.bulkOut(commandBlockWrapper(0xC0, 0x1000, 0x80, 0x1000));
    // Another receive is the poll. The first eight bytes are the same busy frame as under HID,
    // here with two zero bytes after it.
    EXPECT_EQ(toHex(bot.bulkIn(0x1000)), "01000000000314600000");
    EXPECT_EQ(bot.bulkIn(13).size(), 13u);
    // Starts with the right signature but is only five bytes long, far short of the 31 of a
    // wrapper.
    EXPECT_FALSE(bot.bulkOut(hex("5553424300")));
}

}  // namespace
}  // namespace sim::fatcard
