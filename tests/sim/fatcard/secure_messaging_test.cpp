// The key agreement and the wrapping of commands and answers in secure-messaging mode 4, checked from the
// host's side with the byte layouts the library expects.
#include "tests/sim/fatcard/test_host.h"

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

using testing::hex;
using testing::split;

// The host keeps a reference to the card, so the card has to be declared first: members are built
// in that order and destroyed in reverse.
struct FatCardSecureMessagingTest : ::testing::Test {
    FatCard card{testing::sharedReady()};
    testing::TestHost host{card};
};

TEST_F(FatCardSecureMessagingTest, AgreementProvesTheTokenAndHandsOverASessionKey) {
    ASSERT_TRUE(host.agree());
    EXPECT_EQ(host.sessionId.size(), 4u);
    EXPECT_EQ(host.sessionKey.size(), 16u);
    EXPECT_TRUE(card.secureMessaging().active());
}

TEST_F(FatCardSecureMessagingTest, WrappedCommandLayouts) {
    ASSERT_TRUE(host.agree());
    struct Case { size_t apduLength; size_t padding; size_t lc; size_t total; };
    // 5 bytes: P = 11, Lc = 24, 29 bytes in all; 16 bytes: no padding block; 250 bytes: Lc 264 in three bytes.
    const Case cases[] = {{5, 11, 24, 29}, {16, 0, 24, 29}, {250, 6, 264, 271}};
    for (const Case& c : cases) {
        Bytes apdu = hex("00A4000002");
        apdu.resize(c.apduLength, 0);
        Bytes wrapped = host.wrap(apdu);
        EXPECT_EQ(wrapped.size(), c.total);
        // The padding count follows the 4 header bytes, Lc and three zero bytes: index 4 + 1 + 3 =
        // 8 with a one-byte Lc, 4 + 3 + 3 = 10 with a three-byte one. The longest case adds up the
        // same way: 250 + 6 bytes of ciphertext and 8 bytes before it make Lc 264, and 4 + 3 + 264
        // = 271.
        EXPECT_EQ(wrapped[c.lc < 256 ? 8 : 10], c.padding);
        auto unwrapped = card.secureMessaging().unwrap(*parseCommand(wrapped));
        ASSERT_TRUE(unwrapped.apdu) << c.apduLength;
        EXPECT_EQ(*unwrapped.apdu, apdu);
    }
}

TEST_F(FatCardSecureMessagingTest, AnswersAreWrappedWithTheirStatusWordInside) {
    ASSERT_TRUE(host.agree());
    auto version = host.wrapped(hex("80330000" "04BD020201"));
    EXPECT_EQ(version.sw, sw::Ok);
    EXPECT_EQ(version.data, hex("BD020205"));
    auto missing = host.wrapped(hex("00A40000021234"));
    // The error arrives inside an outer 9000 answer; unwrap splits it off the decrypted message.
    EXPECT_EQ(missing.sw, sw::FileNotFound);
    // The plain log shows the unwrapped commands and which were wrapped.
    EXPECT_EQ(card.engine().count(hex("80330000"), true), 1u);
    EXPECT_EQ(card.engine().count(hex("00A4"), false), 0u);
}

TEST_F(FatCardSecureMessagingTest, SessionFailuresAnswer6FFB) {
    // Lc 0x18 is 24: three zero bytes, a padding count of 0, a 4-byte session id and one 16-byte
    // cipher block. The layout is therefore well formed, and the missing agreement is what the
    // card has to report.
    auto noSession = split(card.transmit(concat({hex("8033534D18000000"), Bytes(21, 0)})));
    EXPECT_EQ(noSession.sw, sw::SessionLost);
    ASSERT_TRUE(host.agree());
    Bytes wrapped = host.wrap(hex("0084000008"));
    // With a one-byte Lc the session id takes bytes 9 to 12, right after the padding count at 8.
    wrapped[9] ^= 0xFF;  // another session id
    EXPECT_EQ(split(card.transmit(wrapped)).sw, sw::SessionLost);
    // A new agreement replaces the session: the old key no longer opens answers.
    testing::TestHost other(card);
    // Both hosts talk to the same card, so this agreement leaves the first host holding an
    // outdated id and key, which its next wrap still uses.
    ASSERT_TRUE(other.agree());
    EXPECT_EQ(split(card.transmit(host.wrap(hex("0084000008")))).sw, sw::SessionLost);
}

TEST_F(FatCardSecureMessagingTest, AgreementFaultKnobs) {
    struct Case { const char* name; SecureMessagingFaults faults; size_t length; uint16_t status; };
    SecureMessagingFaults f6ff2; f6ff2.agreementStatus = 0x6FF2;
    SecureMessagingFaults prefix; prefix.versionPrefix = true;
    SecureMessagingFaults factory; factory.badFactorySignature = true;
    SecureMessagingFaults token; token.badTokenSignature = true;
    const Case cases[] = {{"6FF2", f6ff2, 0, 0x6FF2}, {"316 bytes", prefix, 316, sw::Ok},
                          {"factory signature", factory, 312, sw::Ok}, {"token signature", token, 312, sw::Ok}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole fault set is assigned, so nothing carries over from the previous case, and it
        // stays in force for the agreement at the end of the loop body.
        card.secureMessaging().faults = c.faults;
        crypto::Sm2KeyPair h = crypto::sm2Generate();
        auto a = split(card.transmit(concat({hex("80334B4E4402000008"), h.x, h.y})));
        EXPECT_EQ(a.sw, c.status);
        EXPECT_EQ(a.data.size(), c.length);
        // The two signature cases look right from outside, with status 9000 and 312 bytes, so the
        // host's own verification has to refuse them. The other two stop at the status or the
        // length, and agree is not run for them.
        EXPECT_FALSE(c.status == sw::Ok && c.length == 312 && host.agree());
    }
}

TEST_F(FatCardSecureMessagingTest, AgreementRefusesMalformedRequests) {
    crypto::Sm2KeyPair h = crypto::sm2Generate();
    EXPECT_EQ(split(card.transmit(concat({hex("80334B4E4402010008"), h.x, h.y}))).sw, sw::WrongP1P2);  // mode 6
    // The curve has prime order and so no point with y = 0, which makes this key invalid whatever
    // x is.
    EXPECT_EQ(split(card.transmit(concat({hex("80334B4E4402000008"), h.x, Bytes(32, 0)}))).sw, sw::WrongData);
    // Lc is 4 here: the four parameter bytes are present but the host's public point is left out.
    EXPECT_EQ(split(card.transmit(hex("80334B4E0402000008"))).sw, sw::WrongData);
}

}  // namespace
}  // namespace sim::fatcard
