// Key generation, signing with the button, the RSA private operation, SM2 decryption and key housekeeping,
// each result checked with OpenSSL from the public key the card hands out.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sim/fatcard/allocation_table.h"
#include "tests/sim/fatcard/test_host.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

using testing::hex;

// Packs three items: C0 with the key file id, C1 with a hash state or digest, and C2 with the
// value. C1 has a one-byte length, so the state must stay under 256 bytes, while C2 has two. For
// key 9000, no state and a 300-byte message the data is 4 + 2 + 3 + 300 = 309 bytes, sent with
// length 01 35.
Bytes signCommand(uint8_t p1, uint8_t code, uint16_t keyFid, ByteView state, ByteView value) {
    Bytes tlv = {0xC0, 0x02, uint8_t(keyFid >> 8), uint8_t(keyFid), 0xC1, uint8_t(state.size())};
    append(tlv, state);
    tlv.push_back(0xC2);
    putBe16(tlv, uint32_t(value.size()));
    append(tlv, value);
    Bytes apdu = {0x80, 0x38, p1, code, 0x00};
    putBe16(apdu, uint32_t(tlv.size()));
    append(apdu, tlv);
    return apdu;
}

// Carries the middle and last parts of a message. There are no items and no key id here, because
// the card keeps the key named in the first part.
Bytes dataCommand(uint8_t p1, ByteView data) {
    Bytes apdu = {0x80, 0x38, p1, 0x00, 0x00};
    putBe16(apdu, uint32_t(data.size()));
    append(apdu, data);
    return apdu;
}

struct FatCardKeysTest : ::testing::Test {
    // The wrapped commands need the keys agreed here. If this fails, GoogleTest skips the test
    // body.
    void SetUp() override { ASSERT_TRUE(host.agree()); }
    void verifyPin() { ASSERT_EQ(host.verifyUserPin("123456", card.state().serial).sw, sw::Ok); }
    // Pairs are counted from 1, so pair 1 is the base file itself. The result is a view into the
    // card's live file and not a copy, so take it again after a command that writes that file.
    ByteView publicKeyFile(unsigned pair) { return card.state().files[uint16_t(fid::PublicKeyBase + pair - 1)]; }

    FatCard card{testing::sharedReady()};
    testing::TestHost host{card};
    // 300 bytes do not fit a one-byte length and span several hash blocks, which exercises the
    // extended form and the buffering between parts.
    const Bytes message = Bytes(300, 0x61);
};

// The secure channel alone is not enough: SetUp has agreed the keys, but no PIN has been verified.
TEST_F(FatCardKeysTest, PrivateKeyOperationsNeedTheUserPin) {
    auto a = host.wrapped(signCommand(0x01, 0x06, 0x9000, {}, message));
    EXPECT_EQ(a.sw, sw::SecurityNotSatisfied);
    EXPECT_EQ(host.wrapped(concat({hex("808A9000000080"), Bytes(128, 1)})).sw, sw::SecurityNotSatisfied);
}

TEST_F(FatCardKeysTest, Sm2SignatureWithZaAfterTheButton) {
    verifyPin();
    ByteView pub = publicKeyFile(1);
    // A public key file starts with four bytes of header, followed by the 32-byte x and y.
    ByteView x = pub.subspan(4, 32), y = pub.subspan(36, 32);
    // The commands carry only the message. The card must compute Za from its own public key and
    // hash it in front, or the signature will not verify against this digest.
    Bytes e = crypto::sm3(concat({crypto::sm2Za(crypto::sm2DefaultId(), x, y), message}));

    // One command, and the same message in three parts: both wait for the button and sign SM3(Za || M).
    struct Case { const char* name; std::vector<Bytes> commands; };
    // P1 is 01 for a whole message and 04, 05 and 06 for first, middle and last. The cuts at 100
    // and 200 are not multiples of SM3's 64-byte block, so the card has to carry partial blocks
    // between commands.
    const Case cases[] = {
        {"one command", {signCommand(0x01, 0x06, 0x9000, {}, message)}},
        {"first, middle, last", {signCommand(0x04, 0x06, 0x9000, {}, ByteView(message).first(100)),
                                 dataCommand(0x05, ByteView(message).subspan(100, 100)),
                                 dataCommand(0x06, ByteView(message).subspan(200))}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All parts but the last are taken without the button. The wait starts when the message is
        // complete.
        for (size_t i = 0; i + 1 < c.commands.size(); ++i) EXPECT_EQ(host.wrapped(c.commands[i]).sw, sw::Ok);
        EXPECT_EQ(host.wrapped(c.commands.back()).sw, 0x908C);
        auto sig = host.wait();
        ASSERT_EQ(sig.sw, sw::Ok);
        ASSERT_EQ(sig.data.size(), 64u);
        // SM2 signatures contain a random value, so the result is verified with the public key and
        // not compared with a fixed one.
        EXPECT_TRUE(crypto::sm2VerifyDigest(x, y, e, sig.data));
    }
}

TEST_F(FatCardKeysTest, RsaKeyGenerationThenSigningFromAHostMidState) {
    verifyPin();
    // The data names the public key file 8001 and the private key file 9001 that receive the new
    // pair. The signing and decryption below use 9001.
    EXPECT_EQ(host.wrapped(hex("8046001006" "8001" "9001" "0005")).sw, 0x908B);
    auto generated = host.wait();
    ASSERT_EQ(generated.sw, sw::Ok);
    // Four bytes of header, the 128-byte modulus and a four-byte exponent make 136.
    ASSERT_EQ(generated.data.size(), 8u + 128u);
    EXPECT_EQ(toHex(ByteView(generated.data).first(4)), "02008000");
    ByteView n = ByteView(generated.data).subspan(4, 128);
    // This is the exponent 65537 filled to four bytes. The checks below pass it to OpenSSL as
    // 010001.
    EXPECT_EQ(toHex(ByteView(generated.data).last(4)), "00010001");

    // The host hashes the first 128 bytes and hands over SHA-256's chaining value and count.
    Bytes whole(300, 0x42);
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    // 128 bytes are two whole SHA-256 blocks. At any other kind of cut some input would sit in
    // ctx's buffer and be missing from ctx.h.
    SHA256_Update(&ctx, whole.data(), 128);
    Bytes mid;
    for (uint32_t h : ctx.h) putBe32(mid, h);
    Bytes value;
    // The value starts with the count of bytes already hashed, then the tail byte, then the
    // remaining 172 bytes: 4 + 1 + 172 = 177.
    putBe32(value, 128);
    value.push_back(0x00);  // tail byte
    append(value, ByteView(whole).subspan(128));
    EXPECT_EQ(host.wrapped(signCommand(0x01, 0x01, 0x9001, mid, value)).sw, 0x908C);
    auto sig = host.wait();
    ASSERT_EQ(sig.sw, sw::Ok);
    // Applying the public key to the signature exposes the padded block. In PKCS #1 v1.5 it begins
    // with 00 01 and ends with the DigestInfo, which for SHA-256 is 19 + 32 = 51 bytes.
    auto opened = crypto::rsaPublicRaw(n, hex("010001"), sig.data);
    ASSERT_TRUE(opened);
    Bytes digestInfo = concat({crypto::digestInfoPrefix("SHA256"), crypto::digest("SHA256", whole)});
    EXPECT_EQ(Bytes(opened->end() - long(digestInfo.size()), opened->end()), digestInfo);
    EXPECT_EQ(toHex(ByteView(*opened).first(2)), "0001");

    // The private operation undoes the public one.
    Bytes block(128, 0x17);
    // A leading zero byte keeps the block numerically below the 1024-bit modulus, without which
    // the raw operation could not give the same block back.
    block[0] = 0;
    auto cipher = crypto::rsaPublicRaw(n, hex("010001"), block);
    auto plain = host.wrapped(concat({hex("808A9001000080"), *cipher}));
    EXPECT_EQ(plain.sw, sw::Ok);
    // The card returns the whole 128 bytes, leading zero included, and strips no padding.
    EXPECT_EQ(plain.data, block);
}

TEST_F(FatCardKeysTest, RefusedKeyGenerationLeavesTheKeyFilesAlone) {
    // A copy, so that the comparison after the time-out sees the content from before the command.
    Bytes before = card.state().files[0x8002];
    card.button().setMode(Button::Mode::Manual);
    card.button().timeOut();
    // No PIN has been verified in this test, and key generation still gets as far as waiting for
    // the button.
    EXPECT_EQ(host.wrapped(hex("8046000106" "8002" "9002" "0005")).sw, 0x908B);
    EXPECT_EQ(host.wait().sw, sw::UserTimedOut);
    EXPECT_EQ(card.state().files[0x8002], before);
    // A temporary key is kept by the card only and needs no button.
    auto temp = host.wrapped(hex("8046030100"));
    EXPECT_EQ(temp.sw, sw::Ok);
    // 68 bytes match the layout of an SM2 public key file: four bytes of header and two 32-byte
    // coordinates.
    EXPECT_EQ(temp.data.size(), 68u);
}

TEST_F(FatCardKeysTest, FirstGenerationSigningAnswersAtOnceOrOnFetch) {
    verifyPin();
    ByteView pub = publicKeyFile(1);
    Bytes e(32, 0xE5);
    // This form signs a digest that the host has already computed. It travels in C1, and there is
    // neither a C2 item nor a wait for the button.
    Bytes command = concat({hex("8038010628" "C0029000" "C120"), e});
    // Sets the length byte from the finished command: 4 bytes of key id item, 2 of C1 header and
    // 32 of digest are 38, or 0x26.
    command[4] = uint8_t(command.size() - 5);
    auto now = host.wrapped(command);
    ASSERT_EQ(now.sw, sw::Ok);
    EXPECT_TRUE(crypto::sm2VerifyDigest(pub.subspan(4, 32), pub.subspan(36, 32), e, now.data));
    // With this switch the signing command succeeds without data and the card holds the signature
    // until 8038 03 fetches it. A fetch uses it up, so the second one is refused.
    card.os().deferSign1G = true;
    EXPECT_TRUE(host.wrapped(command).data.empty());
    auto fetched = host.wrapped(hex("8038030080"));
    EXPECT_EQ(fetched.data.size(), 64u);
    EXPECT_EQ(host.wrapped(hex("8038030080")).sw, sw::ConditionsNotSatisfied);
}

TEST_F(FatCardKeysTest, Sm2DecryptionInPhasesAndAtOnce) {
    verifyPin();
    ByteView pub = publicKeyFile(1);
    Bytes plain(150);
    // Since 7 is odd, the 150 bytes are all different, and a lost or swapped piece shows up in the
    // comparison.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7);
    auto c1c3c2 = crypto::sm2Encrypt(pub.subspan(4, 32), pub.subspan(36, 32), plain);
    ASSERT_TRUE(c1c3c2);
    ByteView c = *c1c3c2;
    // The input is C1 (64 bytes), C3 (32) and C2 (150), 246 in all. This moves C3 to the end for
    // the phased commands.
    Bytes c1c2c3 = concat({c.first(64), c.subspan(96), c.subspan(64, 32)});

    // Phase 3 takes the card's declared order (C1 C3 C2) and the key id.
    Bytes phase3 = concat({hex("80340300"), Bytes{uint8_t(c.size() + 2)}, c, hex("9000")});
    // The command's one-byte length covers the 246 bytes and the two-byte key id, 248. A plaintext
    // above 157 bytes would no longer fit this short form.
    auto once = host.wrapped(phase3);
    EXPECT_EQ(once.sw, sw::Ok);
    EXPECT_EQ(once.data, plain);

    // Phases 1 (C1 and 32 bytes), 0 (64 bytes), 2 (the rest and C3), in C1 C2 C3 order.
    ByteView s = c1c2c3;
    // 0x62 is 98: C1, the first 32 bytes of C2 and the key id. Only this phase names the key, and
    // the later ones continue with it.
    auto p1 = host.wrapped(concat({hex("8034010062"), s.first(96), hex("9000")}));
    auto p0 = host.wrapped(concat({hex("8034000040"), s.subspan(96, 64)}));
    // 246 - 160 = 86 bytes remain: the last 54 of C2 and the 32 of C3. The C2 pieces add up to 32
    // + 64 + 54 = 150.
    ByteView rest = s.subspan(160);
    auto p2 = host.wrapped(concat({hex("80340200"), Bytes{uint8_t(rest.size())}, rest}));
    EXPECT_EQ(p2.sw, sw::Ok);
    // Only the joined plaintext is compared, not how the card divides it among the three answers.
    EXPECT_EQ(concat({p1.data, p0.data, p2.data}), plain);

    Bytes tampered = c1c2c3;
    // In C1 C2 C3 order the last byte belongs to C3, so the ciphertext itself is intact and only
    // the final hash check can notice the change.
    tampered.back() ^= 1;
    host.wrapped(concat({hex("8034010062"), ByteView(tampered).first(96), hex("9000")}));
    ByteView tail = ByteView(tampered).subspan(96);
    // All remaining 150 bytes go straight to phase 2, which shows that phase 0 may be left out.
    EXPECT_EQ(host.wrapped(concat({hex("80340200"), Bytes{uint8_t(tail.size())}, tail})).sw, sw::WrongData);
    // The failed last phase also ended the decryption, so no more data is taken.
    EXPECT_EQ(host.wrapped(concat({hex("8034000040"), Bytes(64, 0)})).sw, sw::ConditionsNotSatisfied);
}

TEST_F(FatCardKeysTest, KeyQueriesAndErasure) {
    EXPECT_EQ(host.plain(hex("8037040004" "8000" "9000")).sw, sw::Ok);
    EXPECT_EQ(host.plain(hex("8037030002" "8000")).data, hex("0103"));  // algorithm (SM2), usage
    // Two public key files are asked for in one command, and 2 x 68 = 136 bytes come back.
    EXPECT_EQ(host.plain(hex("8037000004" "8000" "8000")).data.size(), 136u);
    // The data names the public and private key files, then offset 0000 and length 0200 in the
    // certificate file, the 512 bytes checked below.
    EXPECT_EQ(host.wrapped(hex("8039000008" "8000" "9000" "0000" "0200")).sw, 0x9083);
    EXPECT_EQ(host.wait().sw, sw::Ok);
    // The file keeps its size and its content becomes zero. It is not removed.
    EXPECT_EQ(card.state().files[0x9000], Bytes(card.state().files[0x9000].size(), 0));
    EXPECT_EQ(Bytes(card.state().files[fid::Certificates].begin(), card.state().files[fid::Certificates].begin() + 512),
              Bytes(512, 0));
    // A bad certificate offset is answered at once, before the card starts to wait for the button.
    EXPECT_EQ(host.wrapped(hex("8039000008" "8000" "9000" "3FFF" "0200")).sw, sw::WrongOffset);
}

}  // namespace
}  // namespace sim::fatcard

namespace sim::fatcard {
namespace {

// Builds the import command. Twelve fixed bytes come first: four zeros, the algorithm, the kind,
// the wrapping key file and the target public and private key files. Pair 2 gives 8001 and 9001.
// The optional wrapped session key and the enciphered key follow as items.
Bytes envelopeCommand(uint8_t algorithm, uint8_t kind, uint16_t wrapping, uint16_t pair, ByteView wrapped,
                      ByteView enciphered) {
    Bytes data = {0, 0, 0, 0, algorithm, kind};
    putBe16(data, wrapping);
    putBe16(data, 0x8000 + pair - 1);
    putBe16(data, 0x9000 + pair - 1);
    // For a key given plain the C0 item is left out entirely and not sent with length zero.
    if (!wrapped.empty()) {
        data.push_back(0xC0);
        putBe16(data, uint32_t(wrapped.size()));
        append(data, wrapped);
    }
    data.push_back(0xC1);
    putBe16(data, uint32_t(enciphered.size()));
    append(data, enciphered);
    Bytes apdu = {0x80, 0xFA, 0x00, 0x02, 0x00};
    putBe16(apdu, uint32_t(data.size()));
    append(apdu, data);
    return apdu;
}

TEST_F(FatCardKeysTest, EnvelopeImportOfAnSm2AndAnRsaKey) {
    verifyPin();
    // SM2: d enciphered with an SM4 session key, which travels wrapped to key pair 1.
    crypto::Sm2KeyPair imported = crypto::sm2Generate();
    Bytes sessionKey(16, 0x6B);
    ByteView pub = publicKeyFile(1);
    // The session key is enciphered to the public key of pair 1, so the command must name private
    // key file 9000 as the wrapping key.
    auto wrapped = crypto::sm2Encrypt(pub.subspan(4, 32), pub.subspan(36, 32), sessionKey);
    // The private value is 32 bytes, two whole SM4 blocks, so ECB needs neither padding nor an IV.
    auto enciphered = crypto::encrypt(crypto::Cipher::Sm4, false, sessionKey, {}, imported.d.view());
    EXPECT_EQ(host.wrapped(envelopeCommand(8, 128, 0x9000, 2, *wrapped, *enciphered)).sw, sw::Ok);
    // The command carries only the private value. The card has to derive x and y itself to fill
    // the public key file.
    EXPECT_EQ(Bytes(card.state().files[0x8001].begin() + 4, card.state().files[0x8001].begin() + 68),
              concat({imported.x, imported.y}));
    Bytes e(32, 0x21);
    auto sig = host.wrapped(concat({hex("8038010626" "C0029001" "C120"), e}));
    // A signature made with file 9001 and verified with the imported point proves that the private
    // half was stored correctly as well.
    EXPECT_TRUE(crypto::sm2VerifyDigest(imported.x, imported.y, e, sig.data));

    // RSA-1024 given plain (no session key, no wrapping key).
    crypto::RsaKey rsa = crypto::rsaGenerate(1024);
    // Only the five CRT values are sent, in the order p, q, dp, dq, qinv. The modulus checked
    // below is not among them, so the card must compute it from p and q.
    Bytes crt = concat({rsa.p.view(), rsa.q.view(), rsa.dp.view(), rsa.dq.view(), rsa.qinv.view()});
    EXPECT_EQ(host.wrapped(envelopeCommand(0, 0, 0, 3, {}, crt)).sw, sw::Ok);
    EXPECT_EQ(Bytes(card.state().files[0x8002].begin() + 4, card.state().files[0x8002].begin() + 132), rsa.n);

    // A session key that does not open, and key files that do not pair, are refused.
    Bytes wrongWrap = *wrapped;
    // Byte 70 lies in C3, which takes bytes 64 to 95 of the wrapped key. C1 remains a valid point
    // and the unwrapping fails at its hash check.
    wrongWrap[70] ^= 1;
    EXPECT_EQ(host.wrapped(envelopeCommand(8, 128, 0x9000, 2, wrongWrap, *enciphered)).sw, sw::WrongData);
    Bytes mismatched = envelopeCommand(0, 0, 0, 3, {}, crt);
    // 7 skips the APDU header and length, and 11 is the low byte of the private key file id after
    // 4 + 1 + 1 + 2 + 2 + 1 bytes.
    mismatched[7 + 11] = 0x03;  // private key file 0x9003 for public key file 0x8002
    EXPECT_EQ(host.wrapped(mismatched).sw, sw::FileNotFound);
}

}  // namespace
}  // namespace sim::fatcard
