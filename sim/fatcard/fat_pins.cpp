// GET CHALLENGE, PIN verification, change and unblock, and the device-authentication key.
#include "sim/fatcard/fat_card_os.h"

namespace sim::fatcard {

namespace {

using crypto::Cipher;

Bytes complementAppended(ByteView r) {
    Bytes out(r.begin(), r.end());
    for (uint8_t b : r) out.push_back(uint8_t(~b));
    return out;
}

bool equalPrefix(ByteView a, ByteView b, size_t n) {
    return a.size() >= n && b.size() >= n && CRYPTO_memcmp(a.data(), b.data(), n) == 0;
}

}  // namespace

Response FatCardOs::getChallenge(const Command& c) {
    if (c.p1 != 0 || c.p2 != 0 || !c.hasLe || c.le > 2048) return Response::status(sw::WrongP1P2);
    challenge_ = random_(c.le);
    return Response::ok(challenge_);
}

// Runs one PIN check against the try counter: 63Cx for a miss with x tries left, 6983 once blocked.
Response FatCardOs::checkPin(uint8_t ref, const std::function<bool(const PinRecord&)>& matches) {
    auto it = state_.pins.find(ref);
    if (it == state_.pins.end()) return Response::status(sw::DataNotFound);
    PinRecord& pin = it->second;
    if (pin.remaining == 0) return Response::status(sw::PinBlocked);
    if (!matches(pin)) {
        --pin.remaining;
        verified_.erase(ref);
        return Response::status(uint16_t(0x63C0 | pin.remaining));
    }
    pin.remaining = pin.maxTries;
    verified_.insert(ref);
    return Response::status(sw::Ok);
}

Outcome FatCardOs::verifyPin(const Command& c) {
    uint8_t ref = c.p2;
    if (c.p1 != 0) return Response::status(sw::WrongP1P2);
    std::function<bool(const PinRecord&)> matches;
    if (c.cla == 0x00) {
        // 00 82 00 04 C: device authentication, C = SM4-ECB(K, R) with R the last challenge padded with zeros
        // to 16 bytes (the token announces SM4-ECB as its device-authentication algorithm).
        if (ref != pinref::Device) return Response::status(sw::WrongP1P2);
        if (challenge_.empty()) return Response::status(sw::ConditionsNotSatisfied);
        Bytes r = challenge_, given = c.data;
        matches = [r, given](const PinRecord& p) {
            return crypto::deviceAuthMatches(Cipher::Sm4, p.key.view(), r, given);
        };
    } else if (c.data.size() == 8 && ref != pinref::Third) {
        // C = 3DES(SK, R1) with SK = 3DES(K, R2 || NOT R2), R = R1 || R2 the last 16-byte challenge.
        if (challenge_.size() != 16) return Response::status(sw::ConditionsNotSatisfied);
        Bytes r = challenge_, given = c.data;
        matches = [r, given](const PinRecord& p) {
            if (p.key.size() != 16) return false;
            auto sk = crypto::encrypt(Cipher::Des2, false, p.key.view(), {}, complementAppended(ByteView(r).subspan(8)));
            if (!sk) return false;
            auto expected = crypto::encrypt(Cipher::Des2, false, *sk, {}, ByteView(r).first(8));
            OPENSSL_cleanse(sk->data(), sk->size());
            return expected && equalPrefix(*expected, given, 8);
        };
    } else if (c.data.size() == 32 && ref == pinref::Third) {
        // C = SM4(K, R || N): the card checks R, the last 16-byte challenge.
        if (challenge_.size() != 16) return Response::status(sw::ConditionsNotSatisfied);
        Bytes r = challenge_, given = c.data;
        matches = [r, given](const PinRecord& p) {
            if (p.key.size() != 16) return false;
            auto plain = crypto::decrypt(Cipher::Sm4, false, p.key.view(), {}, given);
            bool ok = plain && equalPrefix(*plain, r, 16);
            if (plain) OPENSSL_cleanse(plain->data(), plain->size());
            return ok;
        };
    } else {
        return Response::status(sw::WrongLength);
    }
    challenge_.clear();  // a challenge answers one command only
    if (!confirm.verifyPin) return checkPin(ref, matches);
    return Outcome(Response::status(0x90B1), PendingOperation{[this, ref, matches] { return checkPin(ref, matches); }});
}

// 80 24 00 ref 14 C M: SK = 3DES(K, R || NOT R), C = 3DES(SK, K'), M = retail MAC under SK with IV R over C.
std::optional<uint16_t> FatCardOs::applyPinChange(uint8_t ref, ByteView apdu, ByteView challenge) {
    auto c = parseCommand(apdu);
    if (!c || c->cla != 0x80 || c->ins != 0x24 || c->data.size() != 20) return sw::WrongData;
    if (challenge.size() != 8) return sw::ConditionsNotSatisfied;
    ref = c->p2 ? c->p2 : ref;
    Bytes cipher(c->data.begin(), c->data.begin() + 16);
    Bytes mac(c->data.begin() + 16, c->data.end());
    SecretBytes newKey;
    Response r = checkPin(ref, [&](const PinRecord& p) {
        if (p.key.size() != 16) return false;
        auto sk = crypto::encrypt(Cipher::Des2, false, p.key.view(), {}, complementAppended(challenge));
        if (!sk) return false;
        Bytes expected = crypto::cbcMac(Cipher::Des2, *sk, challenge, cipher);
        auto plain = crypto::decrypt(Cipher::Des2, false, *sk, {}, cipher);
        OPENSSL_cleanse(sk->data(), sk->size());
        if (!plain || !equalPrefix(expected, mac, 4)) return false;
        newKey.assign(*plain);
        OPENSSL_cleanse(plain->data(), plain->size());
        return true;
    });
    if (r.sw != sw::Ok) return r.sw;
    PinRecord& pin = state_.pins[ref];
    pin.key = newKey;
    pin.state |= 1;
    return std::nullopt;
}

Outcome FatCardOs::changePin(const Command& c) {
    Bytes apdu{c.cla, c.ins, c.p1, c.p2, uint8_t(c.data.size())};
    append(apdu, c.data);
    Bytes challenge = challenge_;
    challenge_.clear();
    uint8_t ref = c.p2;
    auto run = [this, ref, apdu, challenge] {
        auto failed = applyPinChange(ref, apdu, challenge);
        return Response::status(failed.value_or(sw::Ok));
    };
    if (!confirm.changePin) return run();
    return Outcome(Response::status(0x9082), PendingOperation{run});
}

// 80 2C 83 81 14 E M: E = 3DES(U, new user key block), M = retail MAC under U with IV the first 8 challenge
// bytes over E; U is the administrator's key material.
Outcome FatCardOs::unblockPin(const Command& c) {
    if (c.p1 != 0x83 || c.p2 != 0x81 || c.data.size() != 20) return Response::status(sw::WrongData);
    if (challenge_.size() < 8) return Response::status(sw::ConditionsNotSatisfied);
    Bytes iv(challenge_.begin(), challenge_.begin() + 8);
    challenge_.clear();
    Bytes cipher(c.data.begin(), c.data.begin() + 16), mac(c.data.begin() + 16, c.data.end());
    auto run = [this, iv, cipher, mac] {
        SecretBytes newKey;
        Response r = checkPin(pinref::Admin, [&](const PinRecord& p) {
            if (p.key.size() != 16) return false;
            Bytes expected = crypto::cbcMac(Cipher::Des2, p.key.view(), iv, cipher);
            auto plain = crypto::decrypt(Cipher::Des2, false, p.key.view(), {}, cipher);
            if (!plain || !equalPrefix(expected, mac, 4)) return false;
            newKey.assign(*plain);
            OPENSSL_cleanse(plain->data(), plain->size());
            return true;
        });
        if (r.sw != sw::Ok) return r;
        PinRecord& user = state_.pins[pinref::User];
        user.key = newKey;
        user.remaining = user.maxTries;
        user.state |= 1;
        return Response::status(sw::Ok);
    };
    if (!confirm.unblockPin) return run();
    return Outcome(Response::status(0x908D), PendingOperation{run});
}

Response FatCardOs::changeDeviceKey(const Command& c) {
    if (c.p1 != 0x00 || c.p2 != 0x08 || c.data.empty() || c.data.size() > 32) return Response::status(sw::WrongData);
    PinRecord& device = state_.pins[pinref::Device];
    device.key.assign(c.data);
    device.remaining = device.maxTries;
    verified_.erase(pinref::Device);
    return Response::status(sw::Ok);
}

}  // namespace sim::fatcard
