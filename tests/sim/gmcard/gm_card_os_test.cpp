// The GM card OS command by command, below the APDU engine: status words, retry counters, length limits and
// the layouts the host's token operations rely on. The host-side cryptograms are made here with OpenSSL.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "sim/fatcard/apdu.h"
#include "sim/gmcard/gm_card_os.h"

namespace sim::gmcard {
namespace {

using fatcard::be16;
using fatcard::be32;
using fatcard::fromHex;
using fatcard::toHex;

// A fresh card for every test. The OS works on the fixture's own `state`, so a test can edit that
// state directly and the next command sees the change. Members are initialised in declaration
// order, so `state` has to stay above `os`, which is built on it.
class GmCardOsTest : public ::testing::Test {
protected:
    GmCardState state = readyGmToken();
    // Source of the injected random bytes: 1, 2, 3 and so on, wrapping to 0 after 255. Runs repeat
    // exactly, yet two challenges drawn one after the other differ.
    uint8_t counter = 0;
    GmCardOs os{state, [this](size_t n) {
                    Bytes r(n);
                    for (uint8_t& b : r) b = ++counter;
                    return r;
                }};

    // `wrapped` tells the OS whether the command came through secure messaging. It defaults to
    // true because PIN commands are refused outside it, and these tests start below that layer.
    Response send(const std::string& hex, bool wrapped = true) {
        auto c = fatcard::parseCommand(fromHex(hex));
        EXPECT_TRUE(c.has_value()) << hex;
        // A command that does not parse has already failed the test; status 0 matches no expected
        // status word, so the caller's own check fails as well.
        return c ? os.process(*c, wrapped).now : Response::status(0);
    }

    // Commands that work inside the application need this first and then name it by its id, 00 01.
    // The assertion inside returns from this helper only, so a failure here does not stop the
    // calling test.
    void openApp() { ASSERT_EQ(send("80 26 00 00 00 00 07" + toHex(text("TALVAPP"))).sw, 0x9000); }

    static Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

    // The verify command of the host: 08 00 || the card's 8 random bytes || 80 00.., SM4-ECB under
    // SHA-1(PIN)[0..16]; P2 1 user, 0 administrator.
    uint16_t verify(const std::string& pin, int p2 = 1) {
        // Every call draws its own challenge, because the card accepts one for a single try.
        // Calling this therefore replaces any challenge a test has drawn before.
        Bytes r = send("80 50 00 00 00 00 08").data;
        Bytes block{0x08, 0x00};
        fatcard::append(block, r);
        block.push_back(0x80);
        // 2 + 8 + 1 = 11 bytes so far; five zeros fill the one 16-byte block SM4 works on.
        block.resize(16, 0);
        auto c = fatcard::crypto::encrypt(fatcard::crypto::Cipher::Sm4, false, gmPinKey(pin).view(), {}, block);
        // Lc 0x12 is 18: two bytes of application id and the 16-byte cryptogram. P2 is written as
        // a single digit after a fixed 0, so `p2` has to stay below 10.
        return send("80 18 00 0" + std::to_string(p2) + " 00 00 12 00 01" + toHex(*c)).sw;
    }

    // Byte 1 of the PIN information is the tries left. `at` throws on a shorter answer, such as
    // the bare status of an application that is not open, instead of reading past its end.
    uint8_t userRemaining() { return send("80 14 00 01 00 00 02 00 01").data.at(1); }
};

TEST_F(GmCardOsTest, PinRetryCounterCountsDownThroughC0AndThenStaysBlocked) {
    openApp();
    struct Case {
        const char* pin;
        uint16_t sw;
        uint8_t remaining;
    };
    // The rows share one card, so their order matters. The last digit of 63Cx is the tries left:
    // one wrong PIN leaves 5, the right one restores 6, then six wrong ones run from 5 down to 0.
    // From there even the right PIN gets 6983.
    const Case cases[] = {
        {"000000", 0x63C5, 5}, {"123456", 0x9000, 6}, {"000000", 0x63C5, 5}, {"000001", 0x63C4, 4},
        {"000002", 0x63C3, 3}, {"000003", 0x63C2, 2}, {"000004", 0x63C1, 1}, {"000005", 0x63C0, 0},
        {"000006", 0x6983, 0}, {"123456", 0x6983, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verify(c.pin), c.sw) << c.pin;
        EXPECT_EQ(userRemaining(), c.remaining) << c.pin;
    }
    // The second row did log the user in, so this also shows that the login does not outlast the
    // failures after it.
    EXPECT_FALSE(os.userVerified(1)) << "a blocked PIN logs nobody in";
    EXPECT_EQ(verify("87654321", 0), 0x9000) << "the administrator PIN has its own counter";
}

TEST_F(GmCardOsTest, VerificationNeedsAFreshChallengeForEachTry) {
    openApp();
    ASSERT_EQ(verify("123456"), 0x9000);
    // The same cryptogram again: the challenge was used up, so the card refuses without counting a try.
    EXPECT_EQ(send("80 18 00 01 00 00 12 00 01" + std::string(32, '0')).sw, 0x6985);
    EXPECT_EQ(userRemaining(), 6);
}

TEST_F(GmCardOsTest, StatusWordsAndLengthLimitsOfSingleCommands) {
    openApp();
    ASSERT_EQ(verify("123456"), 0x9000);
    // Needed by the row that creates a second container of the same name.
    ASSERT_EQ(send("80 40 00 00 00 00 06 00 01" + toHex(text("Cnt1"))).sw, 0x9000);
    struct Case {
        const char* what;
        std::string apdu;
        uint16_t sw;
    };
    // Lengths are in the extended form, 00 and two bytes: 00 00 21 is 33 bytes of data, and 00 08
    // 01 asks for 2049 bytes. Limits are tested on both sides where the accepted size has a row
    // too. Lc counts the fields before the name or id, so the 65-byte container name has 0x43 = 2
    // + 65 and the 58-byte media id 0x3C = 2 + 58. File number 4 is valid but absent (6A93), while
    // 7 is out of range (6A80).
    const Case cases[] = {
        {"label of 33 bytes", "80 02 00 00 00 00 21" + std::string(66, '4'), 0x6700},
        {"label of 32 bytes", "80 02 00 00 00 00 20" + std::string(64, '4'), 0x9000},
        {"random above the largest command", "80 50 00 00 00 08 01", 0x6700},
        {"random of the largest command", "80 50 00 00 00 08 00", 0x9000},
        {"PIN information of an application that is not open", "80 14 00 01 00 00 02 00 07", 0x6986},
        {"delete of a missing application", "80 24 00 00 00 00 03 414243", 0x6A8B},
        {"second container of one name", "80 40 00 00 00 00 06 00 01" + toHex(text("Cnt1")), 0x6E02},
        {"container name of 65 bytes", "80 40 00 00 00 00 43 00 01" + std::string(130, '4'), 0x6700},
        {"info of a missing file", "80 36 00 01 00 00 03 414243", 0x6A82},
        {"delete of a missing attribute file", "80 33 00 00 08 E9 06 00 01 00 01 04 00", 0x6A93},
        {"attribute file number 7", "80 33 00 00 08 E9 06 00 01 00 01 07 00", 0x6A80},
        {"media id of 58 bytes", "80 33 00 00 00 00 3C D0 3A" + std::string(116, '4'), 0x6700},
        {"media id of 57 bytes", "80 33 00 00 00 00 3B D0 39" + std::string(114, '4'), 0x9000},
        {"PIN-token proof without a token", "80 57 0D 00 1C 00 01 01 03" + std::string(48, '0'), 0x6A83},
    };
    for (const Case& c : cases) EXPECT_EQ(send(c.apdu).sw, c.sw) << c.what;
}

TEST_F(GmCardOsTest, EmptyListsAnswerTheirOwnStatus) {
    // Emptied behind the OS's back, as the ready token comes with an application.
    state.apps.clear();
    EXPECT_EQ(send("80 22 00 00 00 00 00").sw, 0x6A88) << "no application";
    // The OS keeps working on the same object, so assigning to it swaps the card's whole content;
    // the application is opened after that.
    state = readyGmToken();
    openApp();
    EXPECT_EQ(send("80 46 00 00 00 00 02 00 01").sw, 0x6A94) << "no container";
    EXPECT_EQ(send("80 57 00 80 02 00 01").sw, 0x6A83) << "no fingerprint";
}

TEST_F(GmCardOsTest, AttributeFilesAreNumberedOneToSixPerContainer) {
    openApp();
    ASSERT_EQ(verify("123456"), 0x9000);
    // The first container gets number 1, the second 00 01 in the commands below.
    ASSERT_EQ(send("80 40 00 00 00 00 06 00 01" + toHex(text("Cnt1"))).sw, 0x9000);
    // E5: app, container 1, file, u32 size, three access words.
    for (const char* file : {"04", "05"})
        ASSERT_EQ(send(std::string("80 33 00 00 17 E5 15 00 01 00 01 ") + file + " 00000010 000000FF 000000FF 000000FF").sw,
                  0x9000) << file;
    // File 4 exists already, so creating it again is refused rather than replacing it.
    EXPECT_EQ(send("80 33 00 00 17 E5 15 00 01 00 01 04 00000010 000000FF 000000FF 000000FF").sw, 0x6A89);
    // Writes five bytes to file 5. The inner length 0x0E is 2 + 2 + 1 + 4 + 5: application,
    // container, file, count and data; the E8 tag and its two length bytes make Lc 0x11.
    ASSERT_EQ(send("80 33 00 00 00 00 11 E8 00 0E 00 01 00 01 05 00000005 0102030405").sw, 0x9000);
    Response sizes = send("80 33 00 00 06 E6 04 00 01 00 01");
    ASSERT_EQ(sizes.sw, 0x9000);
    ASSERT_EQ(sizes.data.size(), 28u);
    // The word's index is the file number, and word 0 stays zero. File 4 reports its created size
    // of 16, while file 5, created just as large, reports the 5 bytes written to it.
    const uint32_t expect[7] = {0, 0, 0, 16, 5, 0, 0};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(be32(sizes.data, 4 * i), expect[i]) << "word " << i;
    // Asks for 3 of the 5 bytes; the answer puts the count it returns in front of them.
    EXPECT_EQ(send("80 33 00 00 0B E7 09 00 01 00 01 05 00000003").data, fromHex("00000003 010203"));
    EXPECT_EQ(send("80 33 00 00 06 E6 04 00 01 00 02").data, Bytes(28, 0)) << "another container has none";
    ASSERT_EQ(send("80 48 00 00 00 00 06 00 01" + toHex(text("Cnt1"))).sw, 0x9000);
    // With a container present again, the status below speaks of the file and not of a missing
    // container, should the new one take over number 1.
    ASSERT_EQ(send("80 40 00 00 00 00 06 00 01" + toHex(text("Cnt2"))).sw, 0x9000);
    EXPECT_EQ(send("80 33 00 00 08 E9 06 00 01 00 01 04 00").sw, 0x6A93) << "gone with its container";
}

TEST_F(GmCardOsTest, CertificateAndKeyPairDeletionAreSeparateSubCommands) {
    openApp();
    ASSERT_EQ(verify("123456"), 0x9000);
    ASSERT_EQ(send("80 40 00 00 00 00 06 00 01" + toHex(text("Cnt1"))).sw, 0x9000);
    // Makes the signing key pair; 0x100 is its length in bits.
    ASSERT_EQ(send("80 70 00 00 00 00 08 00 01 00 01 00000100").sw, 0x9000);
    ASSERT_EQ(send("80 4C 00 00 00 00 0C 00 01 00 01 01 00000003 AABBCC").sw, 0x9000);
    // The certificate goes first while the key pair is still there, so the two checks below can
    // tell which of them this sub-command removed.
    ASSERT_EQ(send("80 33 00 00 0A EC 08 00 01 00 01 00 00 00 01").sw, 0x9000);
    EXPECT_EQ(send("80 4E 01 00 00 00 04 00 01 00 01").sw, 0x6A88) << "EC removed the signing certificate";
    EXPECT_EQ(send("80 88 00 00 00 00 04 00 01 00 01").sw, 0x9000) << "the signing key pair stays";
    ASSERT_EQ(send("80 33 00 00 0A EB 08 00 01 00 01 00 00 00 01").sw, 0x9000);
    EXPECT_EQ(send("80 88 00 00 00 00 04 00 01 00 01").sw, 0x6A88) << "EB removed the key pair";
}

// 80 72 in both layouts: the card's HWVersion byte 0 decides which one it reads.
TEST_F(GmCardOsTest, EnvelopeImportReadsTheLayoutOfItsHardwareVersion) {
    namespace crypto = fatcard::crypto;
    openApp();
    ASSERT_EQ(verify("123456"), 0x9000);
    ASSERT_EQ(send("80 40 00 00 00 00 06 00 01" + toHex(text("Cnt1"))).sw, 0x9000);
    // The answer is the signing public key, X and Y of 32 bytes each. The envelope is encrypted to
    // it, so only this card can open it.
    Response sign = send("80 70 00 00 00 00 08 00 01 00 01 00000100");
    ASSERT_EQ(sign.data.size(), 64u);
    const crypto::Sm2KeyPair pair = crypto::sm2Generate();
    const Bytes k(16, 0x4B);
    // The envelope has two layers: the new private key is encrypted under the session key `k`, and
    // `k` under the card's signing key.
    const Bytes enc = *crypto::encrypt(crypto::Cipher::Sm4, false, k, {}, pair.d.view());
    const Bytes c = *crypto::sm2Encrypt(ByteView(sign.data).first(32), ByteView(sign.data).last(32), k);  // C1 C3 C2
    // C1 (64) and C3 (32) come first, then the length of C2, then C2 itself, 16 bytes like `k`.
    // That makes 96 + 4 + 16 = 116 bytes.
    const std::string cipher = toHex(ByteView(c).first(96)) + "00000010" + toHex(ByteView(c).subspan(96));
    const std::string pub = toHex(pair.x) + toHex(pair.y);
    struct Case {
        uint8_t hwMajor;
        std::string data;
    };
    const Case cases[] = {
        {1, "00000001 00000401 00000100 00000020" + toHex(enc) + pub + "00000100" + cipher},
        {2, "00020100 00000401 00000100" + cipher + "00000100" + pub + "00000020" + toHex(enc)},
    };
    for (const Case& x : cases) {
        // Cleared so that a pair found after the command was put there by this row and not by the
        // one before.
        state.apps.front().containers.front().exchange.reset();
        state.hwVersion[0] = x.hwMajor;
        const Bytes data = fromHex("0001 0001" + x.data);
        // Both layouts hold the same fields and come to 236 bytes, 0xEC, so the length cannot tell
        // the card which one it got.
        ASSERT_EQ(data.size(), 220u + 16u);
        EXPECT_EQ(send("80 72 00 00 00 00 EC" + toHex(data)).sw, 0x9000) << int(x.hwMajor);
        ASSERT_TRUE(state.apps.front().containers.front().exchange.has_value());
        EXPECT_EQ(state.apps.front().containers.front().exchange->sm2.x, pair.x);
        // Switches 1 to 2 and 2 to 1, then sends the very same bytes, which must now fail.
        state.hwVersion[0] = x.hwMajor == 1 ? 2 : 1;
        EXPECT_EQ(send("80 72 00 00 00 00 EC" + toHex(data)).sw == 0x9000, false) << "read in the other layout";
    }
}

TEST_F(GmCardOsTest, FingerprintPinTokenProofIsAnHmacOverTheLastChallenge) {
    openApp();
    // The finger is put straight into the card's state, so the test needs no enrolment commands.
    state.apps.front().fingerprints.push_back({1, "thumb"});
    Response v = send("80 57 03 01 03 00 01 01");
    ASSERT_EQ(v.sw, 0x9000);
    // 3 bytes in front and a 24-byte token make 27; checked first because the copy below would
    // otherwise run past the answer.
    ASSERT_GE(v.data.size(), 27u);
    EXPECT_EQ(v.data[0], 0) << "byte 0 zero: the comparison matched";
    const Bytes token(v.data.begin() + 3, v.data.begin() + 27);
    // A proof is 24 bytes: the token's first 8, then the first 16 of the 32-byte HMAC-SHA256 keyed
    // with the whole token. Without `fresh` no challenge is drawn, so the card has none left to
    // match, the row before having used it up.
    auto proof = [&](bool fresh) {
        Bytes challenge = fresh ? send("80 50 00 00 00 00 10").data : Bytes(16, 0);
        Bytes mac(32);
        unsigned len = 0;
        HMAC(EVP_sha256(), token.data(), int(token.size()), challenge.data(), challenge.size(), mac.data(), &len);
        Bytes p(token.begin(), token.begin() + 8);
        p.insert(p.end(), mac.begin(), mac.begin() + 16);
        return toHex(p);
    };
    struct Case {
        const char* what;
        std::string hashCode;
        bool fresh;
        uint16_t sw;
    };
    // All rows use the one token from above. The last shows that neither a failed proof nor a
    // refused hash code ends it.
    const Case cases[] = {
        {"right proof", "03", true, 0x9000},
        {"proof over a used challenge", "03", false, 0x6300},
        {"hash other than SHA-256", "02", true, 0x6A80},
        {"right proof again", "03", true, 0x9000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send("80 57 0D 00 1C 00 01 01 " + c.hashCode + proof(c.fresh)).sw, c.sw) << c.what;
    ASSERT_EQ(send("80 57 01 00 04 00 01 01 03").sw, 0x9000) << "information with the reset flag";
    EXPECT_EQ(send("80 57 0D 00 1C 00 01 01 03" + proof(true)).sw, 0x6A83) << "the reset ended the token";
}

TEST_F(GmCardOsTest, SharedAdministratorPinReportsItsDefaultFlagUntilChanged) {
    // Sets the shared PIN at device level, so no application is opened first.
    ASSERT_EQ(send("80 33 00 00 00 00 0A E0 08" + toHex(text("SHARED01"))).sw, 0x9000);
    EXPECT_EQ(send("80 33 00 00 00 00 06 E3 04 00 00 00 00").data, fromHex("00 00 06 06 01"));
    // Change (type 5): the first 16 bytes of SHA-1 of the new PIN, SM4-ECB under the old key, MAC over the
    // cipher with IV = the card's 8 random bytes || 0^8.
    Bytes r = send("80 50 00 00 00 00 08").data;
    const SecretBytes oldKey = gmPinKey("SHARED01");
    // The new key is exactly one block, so the cipher is 16 bytes as well.
    auto c = fatcard::crypto::encrypt(fatcard::crypto::Cipher::Sm4, false, oldKey.view(), {}, gmPinKey("SHARED02").view());
    r.resize(16, 0);
    Bytes mac = fatcard::crypto::cbcMac(fatcard::crypto::Cipher::Sm4, oldKey.view(), r, *c);
    // Only the first 4 bytes of the MAC are sent: 16 + 4 is the inner length 0x14, and with tag
    // and length byte Lc is 0x16.
    mac.resize(4);
    ASSERT_EQ(send("80 33 00 00 00 00 16 E2 14" + toHex(*c) + toHex(mac)).sw, 0x9000);
    // Only the last byte, the default flag, has changed; the two counts still read 6.
    EXPECT_EQ(send("80 33 00 00 00 00 06 E3 04 00 00 00 00").data, fromHex("00 00 06 06 00"));
}

}  // namespace
}  // namespace sim::gmcard
