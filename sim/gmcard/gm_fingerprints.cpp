// Fingerprints and remote PIN unblocking of the GM card. The sensor is scripted: `fingerprintMatches` says
// whether the next finger on it matches. Remote unblocking hands out a nonce with the card's SM2 key, then
// takes the new user PIN enciphered to that key with an authorisation value HMAC-SHA-256(secret,
// nonce || cipher).
#include "sim/gmcard/gm_card_os.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace sim::gmcard {

using namespace fatcard;

namespace {

Bytes hmacSha256(ByteView key, ByteView data) {
    Bytes out(32);
    unsigned len = 0;
    HMAC(EVP_sha256(), key.data(), int(key.size()), data.data(), data.size(), out.data(), &len);
    out.resize(len);
    return out;
}

}  // namespace

Response GmCardOs::fingerprint(const Command& c) {
    if (c.p1 == 0x05) return Response::status(gsw::Ok);  // cancel: nothing waits in this card
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    std::vector<GmFingerprint>& fps = a->fingerprints;
    switch (c.p1) {
    case 0x00: {  // enumerate: one group of type 1 (user)
        if (fps.empty()) return Response::status(gsw::NoFingerprint);
        const bool withAlias = (c.p2 & 0x80) != 0;
        Bytes group{0, 1};
        for (const GmFingerprint& f : fps) {
            group.push_back(f.index);
            if (withAlias) {
                Bytes alias(16, 0);
                std::copy_n(f.alias.begin(), std::min<size_t>(16, f.alias.size()), alias.begin());
                append(group, alias);
            }
        }
        group[0] = uint8_t(group.size() - 1);
        return Response::ok(std::move(group));
    }
    case 0x01:  // information: u16 maximum tries, u16 remaining, state byte; data byte 3 non-zero resets
        // the fingerprint state, which ends the validity of the last verification's token.
        if (c.data.size() >= 4 && c.data[3] != 0) fpToken_.clear();
        return Response::ok(Bytes{0, fpMaxTries, 0, fpRemaining, uint8_t(!fps.empty())});
    case 0x02: {  // register: app, two bytes, alias (16), words
        if (c.data.size() < 20) return Response::status(gsw::WrongLength);
        GmFingerprint f;
        f.index = uint8_t(fps.empty() ? 1 : fps.back().index + 1);
        ByteView alias = ByteView(c.data).subspan(4, 16);
        f.alias.assign(alias.begin(), std::find(alias.begin(), alias.end(), 0));
        fps.push_back(f);
        return Response::status(gsw::Ok);
    }
    case 0x03: {  // verify: long form (P2 02) or short (P2 01)
        if (fps.empty()) return Response::status(gsw::NoFingerprint);
        if (fpRemaining == 0) return Response::status(0x63C0);
        if (!fingerprintMatches) {
            --fpRemaining;
            return Response::status(uint16_t(0x63C0 | fpRemaining));
        }
        fpRemaining = fpMaxTries;
        fpToken_ = random(24);
        // Byte 0 zero: a match (a non-zero byte 0 would report a failed comparison with the tries in bytes
        // 1-2); byte 2 the matched finger; the token at 3..26.
        Bytes out{0, 0, fps.front().index};
        append(out, fpToken_);
        return Response::ok(std::move(out));
    }
    case 0x04:  // unregister one (P2 01, index) or all
        if (c.p2 == 0x01 && c.data.size() >= 4) std::erase_if(fps, [&](auto& f) { return f.index == c.data[3]; });
        else fps.clear();
        return Response::status(gsw::Ok);
    case 0x0B: {  // alias: app, index, 17-byte field
        if (c.data.size() < 4) return Response::status(gsw::WrongLength);
        auto it = std::find_if(fps.begin(), fps.end(), [&](auto& f) { return f.index == c.data[2]; });
        if (it == fps.end()) return Response::status(gsw::NoFingerprint);
        ByteView alias = ByteView(c.data).subspan(3);
        it->alias.assign(alias.begin(), std::find(alias.begin(), alias.end(), 0));
        return Response::status(gsw::Ok);
    }
    case 0x0D: {  // PIN-token proof: app, b, hash code (3, SHA-256), the proof
        // The proof is the token's first 8 bytes and the first 16 of HMAC-SHA-256(token, challenge) over the
        // card's last 16-byte challenge. No token held: 6A83; a wrong proof: 6300.
        if (c.data.size() != 28) return Response::status(gsw::WrongLength);
        if (c.data[3] != 3) return Response::status(gsw::WrongData);
        if (fpToken_.empty()) return Response::status(gsw::NoFingerprint);
        const Bytes challenge = challenge_;
        challenge_.clear();
        // Without a fresh 16-byte challenge no proof can hold.
        Bytes expect(fpToken_.begin(), fpToken_.begin() + 8);
        append(expect, ByteView(hmacSha256(fpToken_, challenge)).first(16));
        const bool ok = challenge.size() == 16 && std::equal(expect.begin(), expect.end(), c.data.begin() + 4);
        return Response::status(ok ? gsw::Ok : uint16_t(0x6300));
    }
    default: return Response::status(gsw::WrongP1P2);
    }
}

Response GmCardOs::remoteUnblock(const Command& c) {
    // C0 00 04 app 00 00, then C1 (and C2) with two-byte lengths.
    const Bytes& d = c.data;
    if (d.size() < 10 || d[0] != 0xC0 || be16(d, 1) != 4 || d[7] != 0xC1) return Response::status(gsw::WrongData);
    uint16_t status = 0;
    GmApp* a = openAppOf(ByteView(d).subspan(3), &status);
    if (a == nullptr) return Response::status(status);
    const size_t l1 = be16(d, 8);
    if (d.size() < 10 + l1) return Response::status(gsw::WrongLength);
    ByteView first = ByteView(d).subspan(10, l1);
    if (c.p1 == 0x02) {
        remoteNonce_ = random(16);
        Bytes signature = crypto::sm2SignDigest(state_.remoteKey, crypto::sm3(concat({remoteNonce_, first})));
        Bytes out{0xC0};
        putBe16(out, uint32_t(remoteNonce_.size()));
        append(out, remoteNonce_);
        out.push_back(0xC1);
        putBe16(out, 0x84);
        append(out, Bytes{0x00, 0x00, 0x01, 0x00});
        append(out, state_.remoteKey.x);
        append(out, state_.remoteKey.y);
        append(out, signature);
        return Response::ok(std::move(out));
    }
    if (c.p1 != 0x03) return Response::status(gsw::WrongP1P2);
    if (d.size() < 13 + l1 || d[10 + l1] != 0xC2 || be16(d, 11 + l1) != d.size() - 13 - l1)
        return Response::status(gsw::WrongLength);
    ByteView cipher = ByteView(d).subspan(13 + l1);
    if (remoteNonce_.empty()) return Response::status(gsw::ConditionsNotSatisfied);
    // The authorisation covers the nonce and the cipher, or (as a remote server issues it before the host
    // enciphers the new PIN) the nonce alone.
    const Bytes overCipher = hmacSha256(state_.remoteSecret.view(), concat({remoteNonce_, cipher}));
    const Bytes overNonce = hmacSha256(state_.remoteSecret.view(), remoteNonce_);
    remoteNonce_.clear();
    auto matches = [&](const Bytes& expect) {
        return first.size() == expect.size() && std::equal(first.begin(), first.end(), expect.begin());
    };
    if (!matches(overCipher) && !matches(overNonce)) return Response::status(gsw::SecurityNotSatisfied);
    auto pin = crypto::sm2Decrypt(state_.remoteKey, cipher);
    if (!pin || pin->empty()) return Response::status(gsw::WrongData);
    a->user.key = gmPinKey(std::string(pin->begin(), pin->end()));
    a->user.remaining = a->user.maxTries;
    a->user.isDefault = false;
    OPENSSL_cleanse(pin->data(), pin->size());
    return Response::status(gsw::Ok);
}

}  // namespace sim::gmcard
