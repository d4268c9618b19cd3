// The GM token emulator seen from the card side: raw command units in, answers out, as the host's framing
// adapters hand them over.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/fatcard/token_factory.h"
#include "sim/gmcard/gm_card.h"
#include "sim/gmcard/usb/gm_usb_token.h"
#include "sim/usbhost/usb_host.h"

namespace sim::gmcard {
namespace {

struct Answer {
    Bytes data;
    uint16_t sw = 0;
};

// Splits a raw answer into data and the two status bytes at its end, high byte first. It relies on
// the card answering at least those two bytes, since a shorter answer would make the index wrap.
Answer send(GmCard& card, const std::string& hex) {
    Bytes raw = card.transmit(fatcard::fromHex(hex));
    Answer a;
    a.sw = uint16_t(raw[raw.size() - 2] << 8 | raw.back());
    a.data.assign(raw.begin(), raw.end() - 2);
    return a;
}

// Built at the first call and handed out as const, so the tests share one starting state and
// cannot change it through this reference.
const GmCardState& shared() {
    static const GmCardState s = readyGmToken();
    return s;
}

TEST(GmCard, DeviceInformationLaysItsFieldsOutBigEndian) {
    GmCard card(shared());
    Answer a = send(card, "80 04 00 00 00 00 00");
    ASSERT_EQ(a.sw, 0x9000);
    ASSERT_EQ(a.data.size(), 288u);
    // Read as a C string, so this also needs a zero byte after the text within its field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data.data() + 4)), "TALV Token Works");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.data.data() + 164)), "GM0000000000000001");
    EXPECT_EQ(a.data[196], 2) << "HWVersion major";
    // The largest command the card takes, the same 2048 that limits a random request in the next
    // test.
    EXPECT_EQ(fatcard::be16(a.data, 224), 2048);
    EXPECT_EQ(fatcard::be32(a.data, 204), 0x00030200u);
}

TEST(GmCard, RandomAnswersExactlyTheCountWithinTheLargestCommand) {
    GmCard card(shared());
    EXPECT_EQ(send(card, "80 50 00 00 00 00 08").data.size(), 8u);
    EXPECT_EQ(send(card, "80 50 00 00 00 08 00").data.size(), 2048u);
    EXPECT_EQ(send(card, "80 50 00 00 00 08 01").sw, 0x6700) << "above the largest command";
    // Requests for 8 and 2048 bytes have just succeeded, so an empty challenge means that the
    // refusal also dropped what they left.
    EXPECT_EQ(card.os().lastChallenge().size(), 0u) << "a refused request leaves no challenge";
}

TEST(GmCard, PinAndKeyMaterialIsRefusedOutsideSecureMessaging) {
    GmCard card(shared());
    // Opened first, so the refusals below cannot come from a closed application.
    ASSERT_EQ(send(card, "80 26 00 00 00 00 07" + fatcard::toHex(Bytes{'T', 'A', 'L', 'V', 'A', 'P', 'P'})).sw, 0x9000);
    // No challenge was drawn for these. Through secure messaging a verification without one gets
    // 6985, so 6982 shows that the channel is checked first.
    for (const char* apdu : {"80 18 00 01 00 00 12 00 01 00000000000000000000000000000000",
                             "84 16 00 01 00 00 16 00 01 00000000000000000000000000000000 00000000",
                             "84 1A 00 00 00 00 16 00 01 00000000000000000000000000000000 00000000"})
        EXPECT_EQ(send(card, apdu).sw, 0x6982) << apdu;
    // The test reads the OS directly here instead of through `transmit`, so it holds the card's
    // lock meanwhile.
    auto lock = card.lock();
    EXPECT_EQ(card.os().userVerified(1), false);
}

TEST(GmCard, ApplicationsOpenAndCloseAndNameTheirId) {
    GmCard card(shared());
    Answer list = send(card, "80 22 00 00 00 00 00");
    // One zero ends the name, a second one ends the list.
    EXPECT_EQ(list.data, (Bytes{'T', 'A', 'L', 'V', 'A', 'P', 'P', 0, 0}));
    EXPECT_EQ(send(card, "80 14 00 01 00 00 02 00 01").sw, 0x6986) << "not open";
    Answer open = send(card, "80 26 00 00 00 00 07" + fatcard::toHex(Bytes{'T', 'A', 'L', 'V', 'A', 'P', 'P'}));
    ASSERT_EQ(open.data.size(), 12u);
    // The id stands at offset 8 of the answer, high byte first; later commands name the
    // application by it.
    EXPECT_EQ(fatcard::be16(open.data, 8), 1);
    EXPECT_EQ(send(card, "80 14 00 01 00 00 02 00 01").data, (Bytes{6, 6, 0}));
    EXPECT_EQ(send(card, "80 28 00 00 00 00 02 00 01").sw, 0x9000);
    // A missing application has two status words: 6A88 when opening it, 6A8B when deleting it.
    EXPECT_EQ(send(card, "80 26 00 00 00 00 03 414243").sw, 0x6A88);
    EXPECT_EQ(send(card, "80 24 00 00 00 00 03 414243").sw, 0x6A8B);
}

TEST(GmCard, HostControlPlugsATokenWithTheIdentityOfAStateFile) {
    // The process id keeps test runs that go on at the same time out of each other's directory.
    const std::string dir = std::filesystem::temp_directory_path() / ("gmcard-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    fatcard::TokenOptions o;
    fatcard::CardState identity = fatcard::blankToken(o);
    ASSERT_TRUE(identity.save(dir + "/state"));
    talv::usbhost::UsbHost host;
    const std::string plugged = runGmHostCommand(host, "gm plug " + dir + "/state hid");
    // `rfind` with position 0 matches at the start only, so this is a test for the prefix.
    ASSERT_EQ(plugged.rfind("ok ", 0), 0u) << plugged;
    // What follows "ok " is the session number that the later commands use to name this token.
    const std::string session = plugged.substr(3);
    EXPECT_EQ(runGmHostCommand(host, "gm " + session + " finger nomatch"), "ok");
    EXPECT_EQ(runGmHostCommand(host, "gm " + session + " log"), "ok");
    EXPECT_EQ(runGmHostCommand(host, "gm 999 log").rfind("error", 0), 0u);
    EXPECT_EQ(runGmHostCommand(host, "gm plug " + dir + "/state usb2").rfind("error", 0), 0u);
    EXPECT_EQ(runGmHostCommand(host, "gm plug " + dir + "/missing").rfind("error", 0), 0u);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim::gmcard
