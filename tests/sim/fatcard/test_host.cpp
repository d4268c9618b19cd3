#include "tests/sim/fatcard/test_host.h"

namespace sim::fatcard::testing {

Bytes hex(const std::string& text) { return fromHex(text); }

Answer split(const Bytes& raw) {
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

bool TestHost::agree() {
    crypto::Sm2KeyPair host = crypto::sm2Generate();
    Bytes request = concat({hex("80334B4E44 02000008"), host.x, host.y});
    Answer a = plain(request);
    if (a.sw != sw::Ok || a.data.size() != 312) return false;
    const CardState& s = card_.state();
    ByteView answer = a.data;
    Bytes body(answer.begin(), answer.begin() + 68);
    if (!crypto::sm2VerifyDigest(s.factorySmKey.x, s.factorySmKey.y, crypto::sm3(body), answer.subspan(68, 64)))
        return false;
    Bytes transcript = concat({ByteView(request).subspan(5), answer.first(248)});
    if (!crypto::sm2VerifyDigest(answer.subspan(4, 32), answer.subspan(36, 32), crypto::sm3(transcript),
                                 answer.subspan(248, 64)))
        return false;
    auto secret = crypto::sm2Decrypt(host, answer.subspan(132, 116));
    if (!secret || secret->size() != 20) return false;
    sessionId.assign(secret->begin(), secret->begin() + 4);
    sessionKey.assign(ByteView(*secret).subspan(4));
    return true;
}

Bytes TestHost::wrap(const Bytes& apdu) const {
    Bytes padded = apdu;
    size_t p = apdu.size() % 16 ? 16 - apdu.size() % 16 : 0;
    if (p) {
        padded.push_back(0x80);
        padded.resize(apdu.size() + p, 0);
    }
    Bytes data = {0, 0, 0, uint8_t(p)};
    append(data, sessionId);
    append(data, *crypto::encrypt(crypto::Cipher::Sm4, false, sessionKey.view(), {}, padded));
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
    Answer a = split(outer);
    if (a.sw != sw::Ok || a.data.empty() || a.data.size() % 16) return std::nullopt;
    auto plainText = crypto::decrypt(crypto::Cipher::Sm4, false, sessionKey.view(), {}, a.data);
    if (!plainText) return std::nullopt;
    size_t q = (*plainText)[0];
    if (plainText->size() < q + 3) return std::nullopt;
    Bytes message(plainText->begin() + 1, plainText->end() - long(q));
    return split(message);
}

Answer TestHost::wrapped(const Bytes& apdu) {
    Bytes outer = card_.transmit(wrap(apdu));
    if (auto inner = unwrap(outer)) return *inner;
    return split(outer);
}

Answer TestHost::wait(bool wrappedSession) {
    Bytes outer = card_.transmit(hex("FFFFFFFF14050000"));
    if (wrappedSession)
        if (auto inner = unwrap(outer)) return *inner;
    return split(outer);
}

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
