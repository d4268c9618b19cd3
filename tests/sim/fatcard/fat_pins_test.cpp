// PIN verification, change and unblock with the card's try counters, as the library's PIN commands build them.
#include "tests/sim/fatcard/test_host.h"

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

using testing::hex;
using crypto::Cipher;

// Extends an 8-byte challenge to 16 bytes, two DES blocks, by appending its bitwise inverse: 0F is
// followed eight bytes later by F0.
Bytes withComplement(ByteView r) {
    Bytes out(r.begin(), r.end());
    for (uint8_t b : r) out.push_back(uint8_t(~b));
    return out;
}

struct FatCardPinsTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(host.agree()); }

    // 80 24 00 ref 14 C M of the standard 3DES change scheme.
    Bytes changeCommand(uint8_t ref, const SecretBytes& oldKey, const SecretBytes& newKey, bool breakMac = false) {
        // The challenge must be fetched just before the command it protects, since the card
        // accepts it for one command only.
        auto r = host.wrapped(hex("0084000008"));
        // The session key is the extended challenge enciphered under the old key. Only a host that
        // knows the old PIN can produce it, and it differs for each challenge.
        auto sk = crypto::encrypt(Cipher::Des2, false, oldKey.view(), {}, withComplement(r.data));
        auto c = crypto::encrypt(Cipher::Des2, false, *sk, {}, newKey.view());
        // The MAC covers the enciphered new key and uses the challenge as well, so the card can
        // detect a wrong old PIN before it replaces anything.
        Bytes mac = crypto::cbcMac(Cipher::Des2, *sk, r.data, *c);
        if (breakMac) mac[0] ^= 1;
        // 0x14 is 20: the 16-byte enciphered key and the first four bytes of the MAC.
        return concat({Bytes{0x80, 0x24, 0x00, ref, 0x14}, *c, ByteView(mac).first(4)});
    }

    FatCard card{testing::sharedReady()};
    testing::TestHost host{card};
    // Must stay below card, because members are initialised in the order of declaration and this
    // one reads from it.
    const Bytes serial = card.state().serial;
};

TEST_F(FatCardPinsTest, TryCounterCountsDownAndResetsOnSuccess) {
    // The last digit of 63Cx is the number of tries left, here 9 of 10.
    EXPECT_EQ(host.verifyUserPin("111111", serial).sw, 0x63C9);
    EXPECT_EQ(host.verifyUserPin("111111", serial).sw, 0x63C8);
    EXPECT_FALSE(card.os().verified(pinref::User));
    EXPECT_EQ(host.verifyUserPin("123456", serial).sw, sw::Ok);
    EXPECT_TRUE(card.os().verified(pinref::User));
    EXPECT_EQ(card.state().pins[pinref::User].remaining, 10);
}

TEST_F(FatCardPinsTest, BlockedPinRefusesEvenTheRightOne) {
    // The tenth wrong try still answers 63C0. PinBlocked appears only from the next attempt on.
    for (int i = 9; i >= 0; --i) EXPECT_EQ(host.verifyUserPin("111111", serial).sw, 0x63C0 | i);
    EXPECT_EQ(host.verifyUserPin("123456", serial).sw, sw::PinBlocked);
}

TEST_F(FatCardPinsTest, ChallengeAnswersOneCommandOnly) {
    EXPECT_EQ(host.wrapped(hex("8082000108" "0000000000000000")).sw, sw::ConditionsNotSatisfied);
    auto r = host.wrapped(hex("0084000010"));
    ASSERT_EQ(r.data.size(), 16u);
    // The status is ignored: what matters is that a failed verification uses up the challenge too,
    // so the next one finds none.
    host.wrapped(hex("8082000108" "0000000000000000"));
    EXPECT_EQ(host.wrapped(hex("8082000108" "0000000000000000")).sw, sw::ConditionsNotSatisfied);
}

TEST_F(FatCardPinsTest, ChangeWithTheStandardScheme) {
    SecretBytes oldKey = pinKey("123456", serial), newKey = pinKey("654321", serial);
    // A wrong MAC costs a try, just like a wrong PIN in a verification.
    EXPECT_EQ(host.wrapped(changeCommand(1, oldKey, newKey, true)).sw, 0x63C9);
    EXPECT_EQ(host.wrapped(changeCommand(1, oldKey, newKey)).sw, sw::Ok);
    // 63C9 and not 63C8 shows that the successful change put the counter back to ten.
    EXPECT_EQ(host.verifyUserPin("123456", serial).sw, 0x63C9);
    EXPECT_EQ(host.verifyUserPin("654321", serial).sw, sw::Ok);
}

TEST_F(FatCardPinsTest, ChangeWaitsForTheButtonWhenAsked) {
    // Button confirmation for a PIN change is a switch on the card. With it set, the same command
    // answers 9082 and completes in the wait.
    card.os().confirm.changePin = true;
    SecretBytes oldKey = pinKey("123456", serial), newKey = pinKey("654321", serial);
    EXPECT_EQ(host.wrapped(changeCommand(1, oldKey, newKey)).sw, 0x9082);
    EXPECT_EQ(host.wait().sw, sw::Ok);
    EXPECT_EQ(host.verifyUserPin("654321", serial).sw, sw::Ok);
}

TEST_F(FatCardPinsTest, UnblockWithTheAdministratorKey) {
    // Uses up all tries, so the final verification can succeed only if the unblock restores the
    // counter as well as setting the new key.
    for (int i = 0; i < 10; ++i) host.verifyUserPin("111111", serial);
    SecretBytes admin = pinKey("admin12345678", serial), fresh = pinKey("999999", serial);
    auto r = host.wrapped(hex("0084000010"));
    // Unlike the change scheme, there is no session key: the new key is enciphered directly under
    // the administrator's key.
    auto e = crypto::encrypt(Cipher::Des2, false, admin.view(), {}, fresh.view());
    // The card gives 16 challenge bytes, but a DES-based MAC works on 8-byte blocks and takes only
    // the first eight.
    Bytes mac = crypto::cbcMac(Cipher::Des2, admin.view(), ByteView(r.data).first(8), *e);
    EXPECT_EQ(host.wrapped(concat({hex("802C838114"), *e, ByteView(mac).first(4)})).sw, sw::Ok);
    EXPECT_EQ(host.verifyUserPin("999999", serial).sw, sw::Ok);
}

TEST_F(FatCardPinsTest, ThirdPinWithTheSm4SchemeAndTheDeviceKey) {
    auto r = host.wrapped(hex("0084000010"));
    Bytes k(16, 0x33);
    // Challenge and second block together are the 32 bytes announced by the 0x20 in the command.
    auto c = crypto::encrypt(Cipher::Sm4, false, k, {}, concat({r.data, Bytes(16, 0x5A)}));
    EXPECT_EQ(host.wrapped(concat({hex("8082000220"), *c})).sw, sw::Ok);
    // The device key is proven by a fresh challenge enciphered under it (SM4-ECB); the key itself is no proof.
    auto proof = [this](const Bytes& key) {
        // Each proof fetches its own challenge, since the previous command has used up the last
        // one.
        auto challenge = host.wrapped(hex("0084000010"));
        return concat({hex("0082000410"), *crypto::encrypt(Cipher::Sm4, false, key, {}, challenge.data)});
    };
    EXPECT_EQ(host.wrapped(concat({hex("0082000410"), Bytes(16, 0x44)})).sw, sw::ConditionsNotSatisfied)
        << "no challenge";
    EXPECT_EQ(host.wrapped(proof(Bytes(16, 0x44))).sw, sw::Ok);
    EXPECT_EQ(host.wrapped(proof(Bytes(16, 0x45))).sw, 0x63C9);
    // Requests a live challenge so that the bare key is refused for its value and not for a
    // missing challenge.
    EXPECT_EQ(host.wrapped(hex("0084000010")).sw, sw::Ok);
    // The second wrong proof brings the counter from 9 to 8, while the attempt without a challenge
    // cost nothing.
    EXPECT_EQ(host.wrapped(concat({hex("0082000410"), Bytes(16, 0x44)})).sw, 0x63C8) << "the bare key";
    // Replaces the device key. The proof under 0x45 that failed above is the one accepted
    // afterwards.
    EXPECT_EQ(host.wrapped(concat({hex("8012000810"), Bytes(16, 0x45)})).sw, sw::Ok);
    EXPECT_EQ(host.wrapped(proof(Bytes(16, 0x45))).sw, sw::Ok);
}

TEST_F(FatCardPinsTest, InitialisationWithPinChange) {
    FatCard blank{testing::sharedBlank()};
    testing::TestHost h{blank};
    ASSERT_TRUE(h.agree());
    // The blank card starts with the user PIN 12345678, which the change must prove. The keys use
    // the serial of the fixture's card, so the blank card has to carry the same one.
    SecretBytes defaultKey = pinKey("12345678", serial), chosen = pinKey("246810", serial);
    auto r = h.wrapped(hex("0084000008"));
    auto sk = crypto::encrypt(Cipher::Des2, false, defaultKey.view(), {}, withComplement(r.data));
    auto c = crypto::encrypt(Cipher::Des2, false, *sk, {}, chosen.view());
    Bytes mac = crypto::cbcMac(Cipher::Des2, *sk, r.data, *c);
    Bytes change = concat({hex("8024000114"), *c, ByteView(mac).first(4)});
    // Wraps the complete change command in the initialisation. It is 5 + 16 + 4 = 25 bytes, so the
    // lengths are 31 for all the data, 29 for the item under tag 88, and 00 19 directly before the
    // command.
    Bytes init = concat({hex("80330000"), Bytes{uint8_t(change.size() + 6), 0x88, uint8_t(change.size() + 4), 0x3E,
                                                0x5D, 0x00, uint8_t(change.size())},
                         change});
    // One confirmation covers both the initialisation and the PIN change.
    EXPECT_EQ(h.wrapped(init).sw, 0x9085);
    EXPECT_EQ(h.wait().sw, sw::Ok);
    EXPECT_EQ(h.verifyUserPin("246810", serial).sw, sw::Ok);
}

}  // namespace
}  // namespace sim::fatcard
