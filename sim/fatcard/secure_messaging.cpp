#include "sim/fatcard/secure_messaging.h"

namespace sim::fatcard {

namespace {
constexpr size_t kBlock = 16;
}

void SecureMessaging::drop() {
    active_ = false;
    sessionId_.clear();
    key_.wipe();
}

Response SecureMessaging::agree(const Command& c) {
    if (faults.agreementStatus) return Response::status(*faults.agreementStatus);
    // Data: 02 t 00 08, then the host's ephemeral point. Only t = 0 (no time stamp) is spoken here.
    if (c.data.size() != 68 || c.data[0] != 0x02 || c.data[2] != 0x00 || c.data[3] != 0x08)
        return Response::status(sw::WrongData);
    if (c.data[1] != 0x00) return Response::status(sw::WrongP1P2);
    ByteView hostX = ByteView(c.data).subspan(4, 32), hostY = ByteView(c.data).subspan(36, 32);

    drop();
    Bytes sessionId = random_(4);
    Bytes key = random_(16);
    Bytes answer;
    if (faults.versionPrefix) putBe32(answer, state_.factoryKeyVersion);
    Bytes body = concat({state_.tokenCertPrefix, state_.tokenSmKey.x, state_.tokenSmKey.y});
    Bytes factorySignature = crypto::sm2SignDigest(state_.factorySmKey, crypto::sm3(body));
    if (faults.badFactorySignature) factorySignature[5] ^= 0x01;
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
    Bytes transcript = concat({c.data, answer});
    Bytes tokenSignature = crypto::sm2SignDigest(state_.tokenSmKey, crypto::sm3(transcript));
    if (faults.badTokenSignature) tokenSignature[7] ^= 0x01;
    append(answer, tokenSignature);

    sessionId_ = sessionId;
    key_.assign(key);
    OPENSSL_cleanse(key.data(), key.size());
    active_ = true;
    return Response::ok(std::move(answer));
}

SecureMessaging::Unwrapped SecureMessaging::unwrap(const Command& c) const {
    const Bytes& d = c.data;
    if (!active_) return {std::nullopt, sw::SessionLost};
    if (d.size() < 8 + kBlock || (d.size() - 8) % kBlock != 0 || d[0] || d[1] || d[2] || d[3] >= kBlock)
        return {std::nullopt, sw::WrongData};
    if (!std::equal(sessionId_.begin(), sessionId_.end(), d.begin() + 4)) return {std::nullopt, sw::SessionLost};
    auto plain = crypto::decrypt(crypto::Cipher::Sm4, false, key_.view(), {}, ByteView(d).subspan(8));
    if (!plain) return {std::nullopt, sw::WrongData};
    size_t pad = d[3];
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

Response SecureMessaging::wrap(const Response& r) const {
    if (!active_) return Response::status(sw::SessionLost);
    size_t used = r.data.size() + 3;
    size_t q = (kBlock - used % kBlock) % kBlock;
    Bytes plain{uint8_t(q)};
    append(plain, r.data);
    putBe16(plain, r.sw);
    if (q) {
        plain.push_back(0x80);
        plain.resize(plain.size() + q - 1, 0);
    }
    auto cipher = crypto::encrypt(crypto::Cipher::Sm4, false, key_.view(), {}, plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    return cipher ? Response::ok(std::move(*cipher)) : Response::status(sw::NoPreciseDiagnosis);
}

}  // namespace sim::fatcard
