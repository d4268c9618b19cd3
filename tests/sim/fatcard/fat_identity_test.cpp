// Vendor sub-commands that describe the token (version, global information, identity, media id, application
// data, PIN information, settings), sent plain as the library sends them.
#include "tests/sim/fatcard/test_host.h"

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

using testing::hex;
using testing::split;

struct FatCardIdentityTest : ::testing::Test {
    FatCard card{testing::sharedReady()};
    testing::TestHost host{card};
};

TEST_F(FatCardIdentityTest, DescriptiveSubCommands) {
    struct Case { const char* name; std::string command; uint16_t status; std::string answer; };
    const Bytes& serial = card.state().serial;
    // The expected identity answers are built from the card's own serial number, so they hold
    // whatever serial the shared card carries.
    const std::string serialHex = toHex(serial);
    // In the 8033 commands the first length byte covers a tag, its own length and the body: 0D BB
    // 0B means 2 + 11 = 13 bytes. Accepted ones answer with the same tag and length in front. The
    // 8036 commands carry no such item and answer with bare values.
    const Case cases[] = {
        {"version", "80330000" "04BD020201", 0x9000, "BD020205"},
        {"global information, 0x0205 form", "80330000" "0DBB0B" + std::string(22, '0'), 0x9000,
         "BB0B" "0400" "0400" "00" "01000082" "03" "05"},
        {"global information, older form", "80330000" "0CBB0A" + std::string(20, '0'), 0x9000,
         "BB0A" "0400" "0400" "00" "01000082" "03"},
        {"global information 2", "80330000" "0AB308" + std::string(16, '0'), 0x9000, "B308" "00000000" "00010000"},
        {"identity", "80330000" "1EB61C" + std::string(56, '0'), 0x9000,
         "B61C" "3C71" "D080" + serialHex + std::string(32, '0')},
        {"identity, shorter form", "80330000" "0EB60C" + std::string(24, '0'), 0x9000, "B60C" "3C71" "D080" + serialHex},
        {"identity, unknown longer form", "80330000" "26B624" + std::string(72, '0'), 0x6A80, ""},
        {"2G signing time-out", "80330000" "04D5020000", 0x9000, "D502003C"},
        {"software setting", "80330000" "03E10100", 0x9000, "E10101"},
        {"character sets", "8036030100", 0x9000, "0102"},
        {"current character set and language", "8036030300", 0x9000, "0101"},
        {"application data of another tag", "80330000" "08D706" "1234" "0000" "0080", 0x6A88, ""},
        {"unknown sub-command", "80330000" "027700", 0x6A86, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = host.plain(hex(c.command));
        // The status is compared for refused commands too, and their empty expected answer checks
        // that no data comes with an error.
        EXPECT_EQ(a.sw, c.status);
        EXPECT_EQ(toHex(a.data), c.answer);
    }
}

TEST_F(FatCardIdentityTest, MediaIdAndTokenConfiguration) {
    auto media = host.plain(hex("80330000" "0ED10C" "000000000000000000000000"));
    ASSERT_EQ(media.sw, sw::Ok);
    // Guards the index and iterator arithmetic below, which needs the two leading bytes and at
    // least one byte of id.
    ASSERT_GE(media.data.size(), 3u);
    // The second byte is the length of the media id that follows it.
    EXPECT_EQ(media.data[1], card.state().mediaId.size());
    EXPECT_EQ(Bytes(media.data.begin() + 2, media.data.end()), card.state().mediaId);

    // 868E is the tag of the token configuration and 0080 asks for 128 bytes, the size checked
    // below. The table above shows that another tag gives 6A88.
    auto config = host.plain(hex("80330000" "08D706" "868E" "0000" "0080"));
    ASSERT_EQ(config.sw, sw::Ok);
    ASSERT_EQ(config.data.size(), 128u);  // raw, without the sub-command echo
    EXPECT_EQ(Bytes(config.data.begin() + 15, config.data.begin() + 19), hex("54414C56"));
}

TEST_F(FatCardIdentityTest, PinInformationLongShortAndBlocked) {
    auto longForm = host.plain(hex("80330000" "08B906" "01" "0000000000"));
    ASSERT_EQ(longForm.sw, sw::Ok);
    ASSERT_EQ(longForm.data.size(), 8u);
    // Each count takes one half of the byte, and ten is the hexadecimal digit A.
    EXPECT_EQ(longForm.data[5], 0xAA);  // maximum 10, remaining 10
    EXPECT_EQ(longForm.data[6] & 3, 1); // changed from its initial value
    // The short form asks with a four-byte body and gets four bytes back after tag and length, 2 +
    // 4 = 6. The long form has six, giving the 8 above. The counters stay at index 5 in both.
    auto shortForm = host.plain(hex("80330000" "06B904" "01" "000000"));
    ASSERT_EQ(shortForm.sw, sw::Ok);
    ASSERT_EQ(shortForm.data.size(), 6u);
    EXPECT_EQ(shortForm.data[5], 0xAA);

    ASSERT_TRUE(host.agree());
    // Ten wrong PINs use up the ten tries reported above. From then on the status replaces the
    // counters in both forms.
    for (int i = 0; i < 10; ++i) host.verifyUserPin("000000", card.state().serial);
    EXPECT_EQ(host.plain(hex("80330000" "08B906" "01" "0000000000")).sw, sw::PinBlocked);
    EXPECT_EQ(host.plain(hex("80330000" "06B904" "01" "000000")).sw, sw::PinBlocked);
}

TEST_F(FatCardIdentityTest, SettingsWaitForTheButton) {
    // E0 writes the software setting that E1 reads. The write is only accepted as pending here and
    // takes effect once the button is confirmed.
    auto set = host.plain(hex("80330000" "03E00100"));
    EXPECT_EQ(set.sw, 0x908E);
    // This test never calls agree(), so the wait is given false, unlike in tests that send wrapped
    // commands.
    EXPECT_EQ(host.wait(false).sw, sw::Ok);
    EXPECT_EQ(card.state().softwareSetting, 0);
    // 0x78 asks for a time-out of 120 seconds.
    EXPECT_EQ(host.plain(hex("80330000" "04D4020078")).sw, 0x9087);
    // The button is switched to manual while the time-out change is already pending, so the
    // refusal applies to that request.
    card.button().setMode(Button::Mode::Manual);
    card.button().refuse();
    EXPECT_EQ(host.wait(false).sw, sw::UserRefused);
    // The old value survives the refusal: 60 seconds is the 003C that sub-command D5 returns in
    // the table above.
    EXPECT_EQ(card.state().signTimeoutSeconds, 60);
}

}  // namespace
}  // namespace sim::fatcard
