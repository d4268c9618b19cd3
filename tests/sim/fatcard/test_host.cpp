/*
 * Plays the host's part against an emulated card: it agrees a session key, wraps commands under it
 * and opens the answers. An agreement picks RSA or SM2 from the mode, checks the token's
 * signatures, and only then stores the session id and key that wrap and unwrap use. The mode also
 * selects the cipher and whether a time stamp and a MAC are added, so an agreement must succeed
 * before wrapped commands can work. The PIN check is built on top of wrapped commands, so it needs
 * a session too.
 */
#include "tests/sim/fatcard/test_host.h"

#include <algorithm>

namespace sim::fatcard::testing {

Bytes hex(const std::string& text) { return fromHex(text); }

Answer split(const Bytes& raw) {
    // Fewer than two bytes cannot hold a status word; status 0 then keeps a comparison with a real
    // one from succeeding.
    if (raw.size() < 2) return {raw, 0};
    return {Bytes(raw.begin(), raw.end() - 2), be16(raw, raw.size() - 2)};
}

const CardState& sharedBlank() {
    static const CardState state = blankToken();
    return state;
}

const CardState& sharedReady() {
    static const CardState state = readyToken();
    return state;
}

namespace {

// Modes 3 and 5 use two-key 3DES with 8-byte blocks, the others SM4 with 16-byte blocks, so the
// padding and the length checks below depend on the mode.
crypto::Cipher cipherOf(int mode) { return mode == 3 || mode == 5 ? crypto::Cipher::Des2 : crypto::Cipher::Sm4; }
bool timedMode(int mode) { return mode == 5 || mode == 6; }

}  // namespace

bool TestHost::agree(int m) {
    // The mode is stored before the outcome is known. After a false return it has changed, while
    // the session id and key are still those of the last successful agreement.
    mode = m;
    return m == 3 || m == 5 ? agreeRsa(m == 5) : agreeSm2(m == 6);
}

// The answer, after a 4-byte prefix in the timed mode, is 312 bytes: a 68-byte body with the
// token's public point at 4 to 67, the factory's 64-byte signature over that body, the 116-byte
// encrypted secret and the token's 64-byte signature. The factory key vouches for the token key,
// which in turn vouches for the exchange.
bool TestHost::agreeSm2(bool timed) {
    crypto::Sm2KeyPair host = crypto::sm2Generate();
    Bytes request = concat({hex("80334B4E44 02"), Bytes{uint8_t(timed ? 1 : 0)}, hex("0008"), host.x, host.y});
    Answer a = plain(request);
    size_t prefix = timed ? 4 : 0;
    if (a.sw != sw::Ok || a.data.size() != 312 + prefix) return false;
    const CardState& s = card_.state();
    ByteView answer = ByteView(a.data);
    ByteView rest = answer.subspan(prefix);
    Bytes body(rest.begin(), rest.begin() + 68);
    if (!crypto::sm2VerifyDigest(s.factorySmKey.x, s.factorySmKey.y, crypto::sm3(body), rest.subspan(68, 64)))
        return false;
    // The token signs the request data without its 5-byte header, then its whole answer up to the
    // signature, prefix included. As the request holds a fresh host key, an answer to an earlier
    // request does not verify.
    Bytes transcript = concat({ByteView(request).subspan(5), answer.first(answer.size() - 64)});
    if (!crypto::sm2VerifyDigest(rest.subspan(4, 32), rest.subspan(36, 32), crypto::sm3(transcript),
                                 answer.last(64)))
        return false;
    // The 20 decrypted bytes are the 4-byte session id followed by the 16-byte key.
    auto secret = crypto::sm2Decrypt(host, rest.subspan(132, 116));
    if (!secret || secret->size() != 20) return false;
    sessionId.assign(secret->begin(), secret->begin() + 4);
    sessionKey.assign(ByteView(*secret).subspan(4));
    return true;
}

bool TestHost::agreeRsa(bool timed) {
    crypto::RsaKey host = crypto::rsaGenerate(1024);
    // Lc is the three bytes 00 00 84, that is 132: four parameter bytes and the 128-byte modulus.
    // The header is therefore 7 bytes long, which is what the transcript below skips.
    Bytes request = concat({hex("80334B4E000084 02"), Bytes{uint8_t(timed ? 1 : 0)}, hex("0000"), host.n});
    Answer a = plain(request);
    size_t prefix = timed ? 4 : 0;
    if (a.sw != sw::Ok || a.data.size() != 384 + prefix) return false;
    ByteView answer = ByteView(a.data), rest = answer.subspan(prefix);
    const Bytes e = {0x01, 0x00, 0x01};
    // The factory signature carries part of the token's modulus. The opened 128 bytes hold a SHA-1
    // hash at 26 to 45 and the first 82 modulus bytes at 46 to 127; the other 46 come in the
    // encrypted message, and the hash is checked over the joined 128.
    auto factory = crypto::rsaPublicRaw(card_.state().factoryRsaKey.n, e, rest.first(128));
    if (!factory || toHex(ByteView(*factory).first(11)) != "0001FFFFFFFFFFFFFFFF00") return false;
    ByteView hash = ByteView(*factory).subspan(26, 20);
    auto opened = crypto::rsaPrivateRaw(host, rest.subspan(128, 128));
    if (!opened || (*opened)[0] != 0 || (*opened)[1] != 2) return false;
    auto zero = std::find(opened->begin() + 2, opened->end(), 0);
    // With no zero separator, find returns end and the difference is -1, so this test refuses that
    // case before zero + 1 is dereferenced.
    if (opened->end() - zero - 1 != 66) return false;
    ByteView message(&*(zero + 1), 66);
    Bytes modulus = concat({ByteView(*factory).subspan(46, 82), message.first(46)});
    if (crypto::digest("SHA1", modulus) != Bytes(hash.begin(), hash.end())) return false;
    auto signature = crypto::rsaPublicRaw(modulus, e, answer.last(128));
    Bytes transcript = crypto::digest("SHA1", concat({ByteView(request).subspan(7), answer.first(answer.size() - 128)}));
    if (!signature || toHex(ByteView(*signature).first(2)) != "0001" ||
        Bytes(signature->end() - 20, signature->end()) != transcript)
        return false;
    // The 66-byte message is 46 modulus bytes, the 4-byte session id and the 16-byte key.
    sessionId.assign(message.begin() + 46, message.begin() + 50);
    sessionKey.assign(message.subspan(50));
    return true;
}

Bytes TestHost::wrap(const Bytes& apdu) const {
    const size_t block = crypto::blockSize(cipherOf(mode));
    Bytes padded = apdu;
    // A command that already fills its blocks gets no padding, so the count p has to travel with
    // it. With 16-byte blocks, 5 bytes give p = 11: one 80 and ten zeros.
    size_t p = apdu.size() % block ? block - apdu.size() % block : 0;
    if (p) {
        padded.push_back(0x80);
        padded.resize(apdu.size() + p, 0);
    }
    Bytes data = timedMode(mode) ? concat({Bytes{0}, timeStamp}) : Bytes{0, 0, 0};
    data.push_back(uint8_t(p));
    append(data, sessionId);
    append(data, *crypto::encrypt(cipherOf(mode), false, sessionKey.view(), {}, padded));
    if (timedMode(mode)) {
        // The MAC is taken after encryption and covers the time stamp, the padding count, the
        // session id and the ciphertext, but not the command header; its first 4 bytes are sent.
        Bytes mac = crypto::cbcMac(cipherOf(mode), sessionKey.view(), Bytes(block, 0), data);
        append(data, ByteView(mac).first(4));
    }
    Bytes out = hex("8033534D");
    if (data.size() < 256) {
        out.push_back(uint8_t(data.size()));
    } else {
        out.push_back(0);
        putBe16(out, uint32_t(data.size()));
    }
    append(out, data);
    return out;
}

std::optional<Answer> TestHost::unwrap(const Bytes& outer) const {
    const size_t block = crypto::blockSize(cipherOf(mode));
    Answer a = split(outer);
    ByteView cipher = a.data;
    if (a.sw != sw::Ok || a.data.empty()) return std::nullopt;
    if (timedMode(mode)) {
        // A timed answer is 2 bytes, the 6-byte time stamp, the ciphertext and a 4-byte MAC. That
        // is 12 bytes around whole blocks, so 20 is the minimum with an 8-byte block.
        if (a.data.size() < 20 || (a.data.size() - 12) % block) return std::nullopt;
        Bytes mac = crypto::cbcMac(cipherOf(mode), sessionKey.view(), Bytes(block, 0), ByteView(a.data).first(a.data.size() - 4));
        if (!std::equal(mac.begin(), mac.begin() + 4, a.data.end() - 4)) return std::nullopt;
        // The answer must repeat the command's time stamp, so timeStamp may not change between
        // wrap and unwrap.
        if (!std::equal(timeStamp.begin(), timeStamp.end(), a.data.begin() + 2)) return std::nullopt;
        cipher = ByteView(a.data).subspan(8, a.data.size() - 12);
    } else if (a.data.size() % block) {
        return std::nullopt;
    }
    auto plainText = crypto::decrypt(cipherOf(mode), false, sessionKey.view(), {}, cipher);
    if (!plainText) return std::nullopt;
    size_t q = (*plainText)[0];
    // The plaintext is the count q, the message and q filler bytes. The 3 stands for q itself and
    // the status word the message must at least hold: a 6-byte message in one 16-byte block has q
    // = 9.
    if (plainText->size() < q + 3) return std::nullopt;
    Bytes message(plainText->begin() + 1, plainText->end() - long(q));
    return split(message);
}

Answer TestHost::wrapped(const Bytes& apdu) {
    Bytes outer = card_.transmit(wrap(apdu));
    if (auto inner = unwrap(outer)) return *inner;
    // An answer that cannot be opened also ends up here with its outer status, which may be 9000,
    // so callers should check the data as well as the status.
    return split(outer);
}

Answer TestHost::wait(bool wrappedSession) {
    Bytes outer = card_.transmit(hex("FFFFFFFF14050000"));
    if (wrappedSession)
        if (auto inner = unwrap(outer)) return *inner;
    return split(outer);
}

// The first half of the 16-byte challenge is the value to encrypt, the second half makes the key.
// The PIN key encrypts that second half followed by its complement, and the 16-byte result
// encrypts the first half into the 8-byte C. If the challenge fails, its own answer is returned
// and no PIN command is sent.
Answer TestHost::verifyUserPin(const std::string& pin, const Bytes& serial) {
    Answer challenge = wrapped(hex("0084000010"));
    if (challenge.sw != sw::Ok || challenge.data.size() != 16) return challenge;
    SecretBytes k = pinKey(pin, serial);
    Bytes r2(challenge.data.begin() + 8, challenge.data.end());
    for (int i = 0; i < 8; ++i) r2.push_back(uint8_t(~challenge.data[size_t(8 + i)]));
    auto sk = crypto::encrypt(crypto::Cipher::Des2, false, k.view(), {}, r2);
    auto c = crypto::encrypt(crypto::Cipher::Des2, false, *sk, {}, ByteView(challenge.data).first(8));
    return wrapped(concat({hex("8082000108"), *c}));
}

}  // namespace sim::fatcard::testing
