#include "sim/fatcard/secure_messaging.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace sim::fatcard {

namespace {

crypto::Cipher cipherOfMode(int mode) {
    return mode == 2 || mode == 3 || mode == 5 ? crypto::Cipher::Des2 : crypto::Cipher::Sm4;
}

// A PKCS#1 v1.5 block of the given type (1: FF filler, 2: random non-zero filler) of `size` bytes ending
// in `message`; empty when the message leaves no room for eight filler bytes.
Bytes pkcs1Block(uint8_t type, ByteView message, size_t size, const std::function<Bytes(size_t)>& random) {
    if (message.size() + 11 > size) return {};
    Bytes out = {0x00, type};
    Bytes fill = type == 1 ? Bytes(size - 3 - message.size(), 0xFF) : random(size - 3 - message.size());
    for (uint8_t& b : fill) b = b ? b : 0x5A;
    append(out, fill);
    OPENSSL_cleanse(fill.data(), fill.size());
    out.push_back(0x00);
    append(out, message);
    return out;
}

// The first request of the legacy agreement: 00 00 00 01 00 03 00 03 and four random bytes of the host.
constexpr uint8_t kLegacyHello[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x03, 0x00, 0x03};
// The second one: 01 01 00 00, the host's RSA-1024 modulus and its signature.
constexpr uint8_t kLegacyKeyHead[] = {0x01, 0x01, 0x00, 0x00};

Bytes versionPrefix(uint32_t version) { return Bytes{0x00, 0x00, uint8_t(version >> 8), uint8_t(version)}; }

}  // namespace

void SecureMessaging::drop() {
    active_ = false;
    mode_ = 0;
    sessionId_.clear();
    key_.wipe();
    lastTime_.clear();
}

void SecureMessaging::start(int mode, Bytes sessionId, const Bytes& key) {
    sessionId_ = std::move(sessionId);
    key_.assign(key);
    mode_ = mode;
    active_ = true;
}

Response SecureMessaging::agree(const Command& c) {
    if (faults.agreementStatus) return Response::status(*faults.agreementStatus);
    // SM2: 02 t 00 08 X Y. RSA: 02 t 00 00 and the host's 128-byte modulus. t = 1 asks for time stamps and MACs.
    const Bytes& d = c.data;
    if (d.size() == 12 && std::equal(std::begin(kLegacyHello), std::end(kLegacyHello), d.begin()))
        return agreeLegacyFirst(d);
    if (d.size() == 4 + 128 + 128 && std::equal(std::begin(kLegacyKeyHead), std::end(kLegacyKeyHead), d.begin()))
        return agreeLegacySecond(d);
    if (d.size() < 4 || d[0] != 0x02 || d[2] != 0x00 || d[1] > 1) return Response::status(sw::WrongData);
    if (d[3] == 0x08 && d.size() == 68) return agreeSm2(d, d[1] == 1);
    if (d[3] == 0x00 && d.size() == 132) return agreeRsa(d, d[1] == 1);
    return Response::status(sw::WrongData);
}

Response SecureMessaging::agreeSm2(ByteView request, bool timed) {
    ByteView hostX = request.subspan(4, 32), hostY = request.subspan(36, 32);
    drop();
    Bytes sessionId = random_(4);
    Bytes key = random_(16);
    Bytes answer;
    if (timed || faults.versionPrefix) answer = versionPrefix(state_.factoryKeyVersion);
    Bytes body = concat({state_.tokenCertPrefix, state_.tokenSmKey.x, state_.tokenSmKey.y});
    Bytes factorySignature = crypto::sm2SignDigest(state_.factorySmKey, crypto::sm3(body));
    if (faults.badFactorySignature && !factorySignature.empty()) factorySignature[5] ^= 0x01;
    Bytes secret = concat({sessionId, key});
    auto cipher = crypto::sm2Encrypt(hostX, hostY, secret);
    OPENSSL_cleanse(secret.data(), secret.size());
    if (!cipher || factorySignature.size() != 64) {
        OPENSSL_cleanse(key.data(), key.size());
        return Response::status(sw::WrongData);  // the host's point is not on the curve
    }
    append(answer, body);
    append(answer, factorySignature);
    append(answer, *cipher);
    Bytes transcript = concat({request, answer});
    Bytes tokenSignature = crypto::sm2SignDigest(state_.tokenSmKey, crypto::sm3(transcript));
    if (faults.badTokenSignature) tokenSignature[7] ^= 0x01;
    append(answer, tokenSignature);
    start(timed ? 6 : 4, std::move(sessionId), key);
    OPENSSL_cleanse(key.data(), key.size());
    return Response::ok(std::move(answer));
}

// Answer: factory block (RSA with message recovery: 00 01, eight FF, 00, the SHA-1 DigestInfo prefix,
// SHA-1 of the token modulus, its first 82 bytes), a block to the host key (PKCS#1 v1.5 type 2 of the last 46
// modulus bytes, session id and key), the token's signature over SHA-1 of the transcript.
Response SecureMessaging::agreeRsa(ByteView request, bool timed) {
    const crypto::RsaKey& token = state_.tokenRsaKey;
    const crypto::RsaKey& factory = state_.factoryRsaKey;
    if (token.n.size() != 128 || factory.n.size() != 128) return Response::status(sw::FunctionNotSupported);
    ByteView hostModulus = request.subspan(4, 128);
    drop();
    Bytes sessionId = random_(4);
    Bytes key = random_(16);
    Bytes answer;
    if (timed) answer = versionPrefix(state_.factoryKeyVersion);

    // 15 + 20 + 82 bytes leave room for exactly eight FF bytes.
    Bytes recovered = pkcs1Block(1,
                                 concat({crypto::digestInfoPrefix("SHA1"), crypto::digest("SHA1", token.n),
                                         ByteView(token.n).first(82)}),
                                 128, random_);
    auto factoryBlock = crypto::rsaPrivateRaw(factory, recovered);

    Bytes message = concat({ByteView(token.n).last(46), sessionId, key});
    Bytes padded = pkcs1Block(2, message, 128, random_);
    auto hostBlock = crypto::rsaPublicRaw(hostModulus, Bytes{0x01, 0x00, 0x01}, padded);
    OPENSSL_cleanse(padded.data(), padded.size());
    OPENSSL_cleanse(message.data(), message.size());
    if (!factoryBlock || !hostBlock) {
        OPENSSL_cleanse(key.data(), key.size());
        return Response::status(sw::WrongData);
    }
    if (faults.badFactorySignature) (*factoryBlock)[9] ^= 0x01;
    append(answer, *factoryBlock);
    append(answer, *hostBlock);
    Bytes transcript = crypto::digest("SHA1", concat({request, answer}));
    auto tokenSignature = crypto::rsaSignPkcs1(token, concat({crypto::digestInfoPrefix("SHA1"), transcript}));
    if (!tokenSignature) {
        OPENSSL_cleanse(key.data(), key.size());
        return Response::status(sw::WrongData);
    }
    if (faults.badTokenSignature) (*tokenSignature)[9] ^= 0x01;
    append(answer, *tokenSignature);
    start(timed ? 5 : 3, std::move(sessionId), key);
    OPENSSL_cleanse(key.data(), key.size());
    return Response::ok(std::move(answer));
}

// Legacy agreement, first answer: 00 01 (byte 1 non-zero names the RSA-1024 factory key), ten zero bytes, the
// factory block with message recovery (PKCS#1 type 1 of SHA-1 of the token modulus and its first 97 bytes),
// then the modulus's last 31 bytes. The request and this answer start the host's two transcripts.
Response SecureMessaging::agreeLegacyFirst(ByteView request) {
    const crypto::RsaKey& token = state_.tokenRsaKey;
    const crypto::RsaKey& factory = state_.factoryRsaKey;
    if (token.n.size() != 128 || factory.n.size() != 128) return Response::status(sw::FunctionNotSupported);
    drop();
    legacyTranscript_.clear();
    Bytes recovered = pkcs1Block(1, concat({crypto::digest("SHA1", token.n), ByteView(token.n).first(97)}), 128,
                                 random_);
    auto factoryBlock = crypto::rsaPrivateRaw(factory, recovered);
    if (!factoryBlock) return Response::status(sw::WrongData);
    if (faults.badFactorySignature) (*factoryBlock)[9] ^= 0x01;
    Bytes answer = {0x00, 0x01};
    answer.resize(12, 0x00);
    append(answer, *factoryBlock);
    append(answer, ByteView(token.n).last(31));
    legacyTranscript_ = concat({request, answer});
    return Response::ok(std::move(answer));
}

// Legacy agreement, second answer: the key block to the host's key (PKCS#1 type 2 ending in session id and
// two-key 3DES key, at bytes 108 and 112), then the token's signature (PKCS#1 type 1 of the SHA-1 DigestInfo)
// over the transcript H2 = first request and answer, 01 01 00 00, host modulus, host signature and key block.
// The host's signature must open to the same encoding of H1 = first request and answer, 01 01 00 00 and host
// modulus; anything else answers 6982.
Response SecureMessaging::agreeLegacySecond(ByteView request) {
    if (legacyTranscript_.empty()) return Response::status(sw::ConditionsNotSatisfied);
    const Bytes transcript = std::exchange(legacyTranscript_, {});
    ByteView hostModulus = request.subspan(4, 128), hostSignature = request.subspan(132, 128);
    const Bytes exponent = {0x01, 0x00, 0x01};
    const Bytes h1 = crypto::digest("SHA1", concat({transcript, request.first(132)}));
    const Bytes expected = pkcs1Block(1, concat({crypto::digestInfoPrefix("SHA1"), h1}), 128, random_);
    auto opened = crypto::rsaPublicRaw(hostModulus, exponent, hostSignature);
    if (!opened || *opened != expected) return Response::status(sw::SecurityNotSatisfied);

    Bytes sessionId = random_(4);
    Bytes key = random_(16);
    Bytes secret = concat({sessionId, key});
    Bytes keyBlock = pkcs1Block(2, secret, 128, random_);
    OPENSSL_cleanse(secret.data(), secret.size());
    auto enciphered = crypto::rsaPublicRaw(hostModulus, exponent, keyBlock);
    OPENSSL_cleanse(keyBlock.data(), keyBlock.size());
    if (!enciphered) {
        OPENSSL_cleanse(key.data(), key.size());
        return Response::status(sw::WrongData);
    }
    const Bytes h2 = crypto::digest("SHA1", concat({transcript, request, *enciphered}));
    auto tokenSignature = crypto::rsaSignPkcs1(state_.tokenRsaKey, concat({crypto::digestInfoPrefix("SHA1"), h2}));
    if (!tokenSignature) {
        OPENSSL_cleanse(key.data(), key.size());
        return Response::status(sw::WrongData);
    }
    if (faults.badTokenSignature) (*tokenSignature)[9] ^= 0x01;
    start(2, std::move(sessionId), key);
    OPENSSL_cleanse(key.data(), key.size());
    return Response::ok(concat({*enciphered, *tokenSignature}));
}

Bytes SecureMessaging::mac(ByteView data) const {
    Bytes full = crypto::cbcMac(cipherOfMode(mode_), key_.view(), Bytes(block(), 0), data);
    full.resize(4);
    return full;
}

// Untimed: 00 00 00 P | session id | E(APDU || 80 00 ..). Timed: 00 | T (6) | P | session id | E(..) | MAC (4).
SecureMessaging::Unwrapped SecureMessaging::unwrap(const Command& c) {
    const Bytes& d = c.data;
    if (!active_) return {std::nullopt, sw::SessionLost};
    const size_t head = timed() ? 12 : 8, tail = timed() ? 4 : 0;
    if (d.size() < head + block() + tail || (d.size() - head - tail) % block() != 0 || d[0] != 0 ||
        d[head - 5] >= block() || (!timed() && (d[1] || d[2])))
        return {std::nullopt, sw::WrongData};
    if (!std::equal(sessionId_.begin(), sessionId_.end(), d.begin() + long(head) - 4))
        return {std::nullopt, sw::SessionLost};
    if (timed()) {
        Bytes expected = mac(ByteView(d).first(d.size() - 4));
        if (CRYPTO_memcmp(expected.data(), d.data() + d.size() - 4, 4) != 0) return {std::nullopt, sw::WrongData};
        lastTime_.assign(d.begin() + 1, d.begin() + 7);
    }
    auto plain = crypto::decrypt(cipherOfMode(mode_), false, key_.view(), {},
                                 ByteView(d).subspan(head, d.size() - head - tail));
    if (!plain) return {std::nullopt, sw::WrongData};
    size_t pad = d[head - 5];
    if (pad > 0) {
        size_t at = plain->size() - pad;
        bool ok = (*plain)[at] == 0x80;
        for (size_t i = at + 1; i < plain->size(); ++i) ok = ok && (*plain)[i] == 0;
        if (!ok) {
            OPENSSL_cleanse(plain->data(), plain->size());
            return {std::nullopt, sw::WrongData};
        }
        plain->resize(at);
    }
    return {std::move(plain), sw::Ok};
}

// E(q || data || SW1 SW2 || padding of q bytes); timed modes: 00 00 | T | E(..) | MAC over all before it.
Response SecureMessaging::wrap(const Response& r) const {
    if (!active_) return Response::status(sw::SessionLost);
    size_t used = r.data.size() + 3;
    size_t q = (block() - used % block()) % block();
    Bytes plain{uint8_t(q)};
    append(plain, r.data);
    putBe16(plain, r.sw);
    if (q) {
        plain.push_back(0x80);
        plain.resize(plain.size() + q - 1, 0);
    }
    auto cipher = crypto::encrypt(cipherOfMode(mode_), false, key_.view(), {}, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!cipher) return Response::status(sw::NoPreciseDiagnosis);
    if (!timed()) return Response::ok(std::move(*cipher));
    Bytes time = lastTime_;
    time.resize(6, 0);
    if (faults.staleTimeStamp) time[5] ^= 0x01;
    Bytes out = concat({Bytes{0x00, 0x00}, time, *cipher});
    append(out, mac(out));
    return Response::ok(std::move(out));
}

}  // namespace sim::fatcard
