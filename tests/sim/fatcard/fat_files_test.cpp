// Elementary files and the initialisation that writes the allocation table and the token files.
#include "sim/fatcard/allocation_table.h"
#include "tests/sim/fatcard/test_host.h"

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

using testing::hex;

// Uses the blank card, whose allocation table is not valid until an initialisation has been
// confirmed.
struct FatCardFilesTest : ::testing::Test {
    FatCard card{testing::sharedBlank()};
    testing::TestHost host{card};
};

TEST_F(FatCardFilesTest, SelectReadWriteAndTheirErrors) {
    struct Case { const char* name; const char* apdu; uint16_t status; size_t answer; };
    // The rows depend on their order: a selected file stays selected for the reads and writes
    // below it, and the read of three bytes expects the length written before it.
    const Case cases[] = {
        {"read before any select", "80B0000000000A", 0x6986, 0},
        {"select a missing file", "00A40000021234", 0x6A82, 0},
        {"select the table", "00A40000023C71", 0x9000, 0},
        {"read 225 header bytes", "80B0000000" "00E1", 0x9000, 225},
        {"read past the end", "80B05D9F000010", 0x6B00, 0},
        {"write at an offset", "80D60010000003AABBCC", 0x9000, 0},
        {"write past the end", "80D65DA0000003AABBCC", 0x6B00, 0},
        {"read what was written", "80B0001000" "0003", 0x9000, 3},
        {"select a private key file", "00A40000029000", 0x9000, 0},
        {"private key files are not readable", "80B0000000" "0010", 0x6982, 0},
        {"delete a missing file", "800E0000021234", 0x6A82, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = host.plain(hex(c.apdu));
        EXPECT_EQ(a.sw, c.status);
        EXPECT_EQ(a.data.size(), c.answer);
    }
    // Looks at the stored file directly. The write's P1 P2 of 0010 is offset 16, so its three
    // bytes sit at 16 to 18.
    EXPECT_EQ(Bytes(card.state().files[fid::Table].begin() + 16, card.state().files[fid::Table].begin() + 19),
              hex("AABBCC"));
}

TEST_F(FatCardFilesTest, LongReadsComeBackInPieces) {
    // A read larger than the card's answer limit (1024) is handed out with 6AA6 continuation.
    host.plain(hex("00A40000023C71"));
    // 0x0500 asks for 1280 bytes, so the card answers 1024 and keeps 256 for the continuation
    // command.
    auto first = host.plain(hex("80B0000000" "0500"));
    EXPECT_EQ(first.sw, sw::MoreData);
    EXPECT_EQ(first.data.size(), 1024u);
    auto rest = host.plain(hex("00A6000008"));
    EXPECT_EQ(rest.sw, sw::Ok);
    EXPECT_EQ(rest.data.size(), 256u);
}

TEST_F(FatCardFilesTest, InitialisationWaitsForTheButtonThenWritesTheTable) {
    ASSERT_TRUE(host.agree());
    ASSERT_FALSE(AllocationTable(card.state()).valid());
    // 9085 only says that the card is waiting for the user. The table is written when the button
    // is confirmed, which host.wait() reports.
    EXPECT_EQ(host.wrapped(hex("80330000" "0488023E5D")).sw, 0x9085);
    auto done = host.wait();
    EXPECT_EQ(done.sw, sw::Ok);
    EXPECT_TRUE(done.data.empty());

    const Bytes& t = card.state().files[fid::Table];
    ByteView h = t;
    // The header's numbers are little-endian. The values at 0x3B and 0x45 return below as the 832
    // and 64 used to find the first directory entry.
    EXPECT_EQ(le16(h, 0x97), 0x55AA);
    EXPECT_EQ(h[0x39], 8);
    EXPECT_EQ(h[0x3A], 64);
    EXPECT_EQ(le16(h, 0x3B), 832);
    EXPECT_EQ(le32(h, 0x3D), 0x5800u);
    EXPECT_EQ(le32(h, 0x41), 0x0C00u);
    EXPECT_EQ(le16(h, 0x45), 64);
    EXPECT_EQ(toHex(h.subspan(0x99, 4)), "08200002");
    // The first directory entry sits in block 0 of region 1, after bitmaps and chain table.
    ByteView entry = h.subspan(481 + 2 * 64 + 832, 17);
    // The entry starts at 481 + 128 + 832 = 1441. Its second word, 0x38, is the 56 bytes that
    // readFile returns below, and 01F0 is file id F001 in little-endian order.
    EXPECT_EQ(toHex(entry), "01000000" "38000000" "01F0" "00000000" "5A" "00" "00");
    EXPECT_EQ(h[481], 0xFF);  // blocks 0-7 used: F001 takes 2 blocks, F002 the next
    // Both 64-byte bitmaps must agree, so a change to block allocation has to update the two
    // together.
    EXPECT_EQ(h[481 + 64], h[481]);

    auto info = AllocationTable(card.state()).readFile(fid::TokenInfo, 1);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->size(), 56u);
    EXPECT_EQ(le32(*info, 0), 1u);
    // The label begins at byte 4 and byte 36 holds its length, here 10, so the comparison stops
    // before any bytes that follow the text.
    EXPECT_EQ(std::string(info->begin() + 4, info->begin() + 4 + (*info)[36]), "TALV Token");
    EXPECT_EQ(le32(*info, 40), 4u);
    EXPECT_EQ(le32(*info, 44), 0x80000u);
    auto containers = AllocationTable(card.state()).readFile(fid::Containers, 1);
    ASSERT_TRUE(containers);
    // The container file is written at its full 448 bytes, all zero, and not left without content.
    EXPECT_EQ(*containers, Bytes(448, 0));
}

TEST_F(FatCardFilesTest, RefusedInitialisationChangesNothing) {
    ASSERT_TRUE(host.agree());
    card.button().setMode(Button::Mode::Manual);
    // The 3 is the number of busy answers before the refusal, matched by the three StillWaiting
    // results in the loop below.
    card.button().queue({3, UserAction::Refuse, 0});
    EXPECT_EQ(host.wrapped(hex("80330000" "0488023E5D")).sw, 0x9085);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(host.wait().sw, sw::StillWaiting);
    EXPECT_EQ(host.wait().sw, sw::UserRefused);
    // Nothing may be written before the user confirms, so the table is still invalid after a
    // refusal.
    EXPECT_FALSE(AllocationTable(card.state()).valid());
}

TEST_F(FatCardFilesTest, InitialisationRefusesOtherApplications) {
    ASSERT_TRUE(host.agree());
    EXPECT_EQ(host.wrapped(hex("80330000" "0488023E60")).sw, sw::WrongData);
    // The trailing 0009 announces nine bytes of PIN change, but the command ends there.
    EXPECT_EQ(host.wrapped(hex("80330000" "0688043E5D0009")).sw, sw::WrongLength);
}

TEST_F(FatCardFilesTest, InjectedStatusWordOnTheSecondRead) {
    // The rule matches commands that begin with 80B0 and fires on the second match only. The
    // SELECT in between has another prefix and does not count, and the third read works again.
    card.engine().faults.push_back({hex("80B0"), 2, false, uint16_t(0x6FF2), std::nullopt, std::nullopt});
    host.plain(hex("00A40000023C71"));
    EXPECT_EQ(host.plain(hex("80B0000000" "0010")).sw, sw::Ok);
    EXPECT_EQ(host.plain(hex("80B0000000" "0010")).sw, 0x6FF2);
    EXPECT_EQ(host.plain(hex("80B0000000" "0010")).sw, sw::Ok);
}

}  // namespace
}  // namespace sim::fatcard
