// Applications and PINs of the GM card. PIN commands prove knowledge of the PIN against the card's last
// challenge: verification deciphers 08 00 || challenge || 80 00.. under the PIN key, change and unblock check
// an SM4 CBC-MAC with IV = challenge || 0^8 and then decipher the new PIN. A challenge serves one PIN command.
#include "sim/gmcard/gm_card_os.h"

#include <algorithm>
#include <cstring>

namespace sim::gmcard {

using namespace fatcard;

namespace {

// The text ends at the first zero byte, or at the end of the field if there is none, so a 16-byte
// field can hold 16 characters without a terminator.
std::string textField(ByteView field) {
    size_t n = 0;
    while (n < field.size() && field[n] != 0) ++n;
    return std::string(field.begin(), field.begin() + n);
}

// Only the derived key is kept, not the PIN text. The retry count is held to 1 to 15 because
// checkPin reports it in the low four bits of 63Cx: 0 becomes 1, and 20 becomes 15.
GmPin makePin(ByteView field, uint32_t retries) {
    GmPin p;
    p.key = gmPinKey(textField(field));
    p.maxTries = p.remaining = uint8_t(std::clamp<uint32_t>(retries, 1, 15));
    return p;
}

}  // namespace

// The application id is the first two data bytes, big-endian. An unknown id and an application
// that is not open give the same status. The status is written only on failure, so callers test
// the pointer first.
GmApp* GmCardOs::openAppOf(ByteView data, uint16_t* status) {
    if (data.size() < 2) return *status = gsw::WrongLength, nullptr;
    const uint16_t id = be16(data, 0);
    GmApp* a = state_.app(id);
    if (a == nullptr || !open_.count(id)) return *status = gsw::NoApplication, nullptr;
    return a;
}

// The record must hold at least 76 bytes, which the caller has to ensure: name at 0, admin PIN at
// 32 and its retries at 48, user PIN at 52 and its retries at 68, file rights at 72. The new
// application is not opened.
Response GmCardOs::createApp(ByteView r, uint32_t word1, uint32_t word2) {
    std::string name = textField(r.first(32));
    if (name.empty()) return Response::status(gsw::WrongData);
    if (state_.appByName(name) != nullptr) return Response::status(gsw::Exists);
    GmApp a;
    // Ids come from a counter in the card state, not from the list's size, so a deletion does not
    // free an id for the next application.
    a.id = state_.nextAppId++;
    a.name = name;
    a.admin = makePin(r.subspan(32, 16), be32(r, 48));
    a.user = makePin(r.subspan(52, 16), be32(r, 68));
    a.createFileRights = be32(r, 72);
    a.word1 = word1, a.word2 = word2;
    state_.apps.push_back(std::move(a));
    return Response::status(gsw::Ok);
}

// Each name ends in a zero byte and one more zero ends the list: "A" and "BC" give 41 00 42 43 00
// 00. With no applications a status is returned instead of a lone zero.
Response GmCardOs::enumApps() {
    if (state_.apps.empty()) return Response::status(gsw::NoApplications);
    Bytes out;
    for (const GmApp& a : state_.apps) {
        append(out, ByteView(reinterpret_cast<const uint8_t*>(a.name.data()), a.name.size()));
        out.push_back(0);
    }
    out.push_back(0);
    return Response::ok(std::move(out));
}

// The whole data field is the name, so a trailing zero byte would count as part of it and miss the
// names createApp stored.
Response GmCardOs::deleteApp(const Command& c) {
    GmApp* a = state_.appByName(std::string(c.data.begin(), c.data.end()));
    if (a == nullptr) return Response::status(gsw::AppMissing);
    // Copied because the application it points to is erased below, while the id is still needed to
    // match entries.
    const uint16_t id = a->id;
    open_.erase(id), userVerified_.erase(id), adminVerified_.erase(id);
    // Session keys live outside the application and are tied to it only by id, so they have to be
    // removed separately.
    std::erase_if(keys_, [id](const auto& k) { return k.second.app == id; });
    std::erase_if(state_.apps, [id](const GmApp& x) { return x.id == id; });
    return Response::status(gsw::Ok);
}

Response GmCardOs::openApp(const Command& c) {
    GmApp* a = state_.appByName(std::string(c.data.begin(), c.data.end()));
    if (a == nullptr) return Response::status(gsw::NoApplications);
    open_.insert(a->id);
    // u32 version, two bytes, u16, the application id, a byte, and byte 11: fingerprints registered.
    Bytes out;
    putBe32(out, 1);
    out.push_back(0), out.push_back(0);
    putBe16(out, 0);
    // Eight bytes come before it, so the id lies at bytes 8 and 9 of a 12-byte answer.
    putBe16(out, a->id);
    out.push_back(0);
    out.push_back(uint8_t(a->fingerprints.size()));
    return Response::ok(std::move(out));
}

// Ends the PIN verification and drops the application's session keys, so both must be set up again
// after reopening. The stored application is untouched.
Response GmCardOs::closeApp(const Command& c) {
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    const uint16_t id = a->id;
    open_.erase(id), userVerified_.erase(id), adminVerified_.erase(id);
    std::erase_if(keys_, [id](const auto& k) { return k.second.app == id; });
    return Response::status(gsw::Ok);
}

// Forgets both PIN verifications but, unlike closeApp, leaves the application open and its session
// keys in place.
Response GmCardOs::clearSecureState(const Command& c) {
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    userVerified_.erase(a->id), adminVerified_.erase(a->id);
    return Response::status(gsw::Ok);
}

Response GmCardOs::pinInfo(const Command& c) {
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    // P2 = 1 selects the user PIN and any other value the admin PIN, as in verifyPin.
    const GmPin& p = c.p2 == 1 ? a->user : a->admin;
    return Response::ok(Bytes{p.maxTries, p.remaining, uint8_t(p.isDefault)});
}

// The one place where tries are counted; callers pass in whether the proof held. With 3 tries,
// misses answer 63C2, 63C1 and 63C0, and after that even the right PIN gets PinBlocked. Testing
// for zero first also keeps the decrement from wrapping.
Response GmCardOs::checkPin(GmPin& pin, bool matches) {
    if (pin.remaining == 0) return Response::status(gsw::PinBlocked);
    if (matches) {
        pin.remaining = pin.maxTries;
        return Response::status(gsw::Ok);
    }
    // 63Cx tells the tries left, 63C0 included; 6983 is kept for a PIN that was blocked already.
    --pin.remaining;
    return Response::status(uint16_t(0x63C0 | pin.remaining));
}

bool GmCardOs::keypad() const { return state_.pinEntryKind == kKeypadEntry; }

// Takes the next queued entry, each serving once; an empty queue stands for a cancelled entry.
std::optional<std::string> GmCardOs::typeOnKeypad() {
    if (keypadEntries.empty()) return std::nullopt;
    std::string typed = std::move(keypadEntries.front());
    keypadEntries.pop_front();
    return typed;
}

Response GmCardOs::verifyPin(const Command& c) {
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    // Two bytes of application id and one 16-byte SM4 block; the keypad path needs the same length
    // although it does not read the block.
    if (c.data.size() != 18) return Response::status(gsw::WrongLength);
    GmPin& pin = c.p2 == 1 ? a->user : a->admin;
    // Tested before any PIN comparison, so a missing challenge costs no try.
    if (challenge_.size() < 8) return Response::status(gsw::ConditionsNotSatisfied);
    if (keypad()) {
        challenge_.clear();
        std::optional<std::string> typed = typeOnKeypad();
        // Cancelling spends the challenge but no try.
        if (!typed) return Response::status(kKeypadCancelled);
        Response r = checkPin(pin, gmPinKey(*typed) == pin.key);
        if (r.sw == gsw::Ok) (c.p2 == 1 ? userVerified_ : adminVerified_).insert(a->id);
        else (c.p2 == 1 ? userVerified_ : adminVerified_).erase(a->id);
        return r;
    }
    Bytes expect{0x08, 0x00};
    append(expect, ByteView(challenge_).first(8));
    expect.push_back(0x80);
    // Two bytes, the 8 of the challenge and the 80 make 11; five zeros fill the block.
    expect.resize(16, 0);
    // Cleared before the result is known, so a wrong answer uses up the challenge as well.
    challenge_.clear();
    auto plain = crypto::decrypt(crypto::Cipher::Sm4, false, pin.key.view(), {}, ByteView(c.data).subspan(2));
    Response r = checkPin(pin, plain && *plain == expect);
    if (r.sw == gsw::Ok) (c.p2 == 1 ? userVerified_ : adminVerified_).insert(a->id);
    else (c.p2 == 1 ? userVerified_ : adminVerified_).erase(a->id);
    return r;
}

namespace {

// The MAC of a PIN command: SM4 CBC-MAC with IV = challenge || 0^8, first four bytes.
bool macMatches(const SecretBytes& key, ByteView challenge, ByteView data, ByteView mac) {
    // Callers must have checked that the challenge has at least 8 bytes.
    Bytes iv(challenge.begin(), challenge.begin() + 8);
    iv.resize(16, 0);
    Bytes m = crypto::cbcMac(crypto::Cipher::Sm4, key.view(), iv, data);
    return m.size() >= 4 && std::equal(mac.begin(), mac.end(), m.begin());
}

// The new PIN of a change or unblock block: length (LE16), PIN, 80, zero padding.
std::optional<std::string> newPinOf(const Bytes& block) {
    if (block.size() < 3) return std::nullopt;
    const size_t len = le16(block, 0);
    // The 3 stands for two length bytes and the 80 marker. For the PIN "1234" the block starts 04
    // 00 31 32 33 34 80, so the length is 4 and the marker is at index 6.
    if (len + 3 > block.size() || block[2 + len] != 0x80) return std::nullopt;
    return std::string(block.begin() + 2, block.begin() + 2 + long(len));
}

}  // namespace

// 84 16 / 84 1A: app, cipher, MAC over the 7 header bytes, the app and the cipher.
Response GmCardOs::changePin(const Command& c) {
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    // The 6 is the application id plus the MAC, and the rest must be whole cipher blocks: 22 and
    // 38 bytes pass, 30 does not.
    if (c.data.size() < 2 + 16 + 4 || (c.data.size() - 6) % 16 != 0) return Response::status(gsw::WrongLength);
    const bool unblock = c.ins == 0x1A;
    if (unblock && !state_.localUnblock) return Response::status(gsw::NotAllowed);
    // This is the PIN that proves the right to the command. Unblocking is proved with the admin
    // PIN, whatever P2 says, though it sets the user PIN.
    GmPin& pin = unblock || c.p2 != 1 ? a->admin : a->user;
    if (pin.remaining == 0) return Response::status(gsw::PinBlocked);
    if (challenge_.size() < 8) return Response::status(gsw::ConditionsNotSatisfied);
    Bytes header{c.cla, c.ins, c.p1, c.p2, 0};
    // The length covers all the data, the MAC included: 22 bytes give a header ending in 00 00 16.
    putBe16(header, uint32_t(c.data.size()));
    ByteView body = ByteView(c.data).first(c.data.size() - 4);
    // Copied so that the card's challenge can be spent now while the MAC check below still has it.
    const Bytes challenge = challenge_;
    challenge_.clear();
    if (keypad() && !unblock) {
        // Both PINs come from the keypad; the command carries nothing of them.
        std::optional<std::string> old = typeOnKeypad(), fresh = old ? typeOnKeypad() : std::nullopt;
        // The old PIN is typed first. If only one entry is queued, it is consumed and the change
        // is cancelled without costing a try.
        if (!fresh) return Response::status(kKeypadCancelled);
        Response r = checkPin(pin, gmPinKey(*old) == pin.key);
        if (r.sw != gsw::Ok) return r;
        pin.key = gmPinKey(*fresh);
        pin.isDefault = false;
        return r;
    }
    // The block is deciphered only if the MAC under the present key holds.
    const bool macOk = macMatches(pin.key, challenge, concat({header, body}), ByteView(c.data).last(4));
    std::optional<std::string> fresh;
    if (macOk) {
        auto plain = crypto::decrypt(crypto::Cipher::Sm4, false, pin.key.view(), {}, body.subspan(2));
        if (plain) fresh = newPinOf(*plain);
    }
    // A block without a well-formed new PIN costs a try just as a wrong MAC does.
    Response r = checkPin(pin, macOk && fresh.has_value());
    if (r.sw != gsw::Ok) return r;
    GmPin& target = unblock ? a->user : pin;
    target.key = gmPinKey(*fresh);
    target.isDefault = false;
    // Matters for unblocking: checkPin restored only the admin PIN's tries, and the user PIN needs
    // its own back.
    target.remaining = target.maxTries;
    return r;
}

// changePin tells the two commands apart by the instruction byte.
Response GmCardOs::unblockPin(const Command& c) { return changePin(c); }

Response GmCardOs::verifySharedAdmin(ByteView cipher) {
    if (!state_.sharedAdmin) return Response::status(gsw::ConditionsNotSatisfied);
    if (challenge_.size() < 8) return Response::status(gsw::ConditionsNotSatisfied);
    // The expected block is the challenge followed by eight zeros, without the 08 00 and 80
    // framing of verifyPin.
    Bytes expect(challenge_.begin(), challenge_.begin() + 8);
    expect.resize(16, 0);
    challenge_.clear();
    auto plain = crypto::decrypt(crypto::Cipher::Sm4, false, state_.sharedAdmin->key.view(), {}, cipher);
    Response r = checkPin(*state_.sharedAdmin, plain && *plain == expect);
    // Set on every counted attempt, so a failure withdraws an earlier verification.
    sharedAdminVerified_ = r.sw == gsw::Ok;
    return r;
}

// Expects 16 cipher bytes followed by a 4-byte MAC. The MAC covers the cipher alone, not the
// command header as in changePin.
Response GmCardOs::changeSharedAdmin(ByteView d) {
    if (!state_.sharedAdmin) return Response::status(gsw::ConditionsNotSatisfied);
    if (challenge_.size() < 8) return Response::status(gsw::ConditionsNotSatisfied);
    const Bytes challenge = challenge_;
    challenge_.clear();
    GmPin& pin = *state_.sharedAdmin;
    const bool macOk = macMatches(pin.key, challenge, d.first(16), d.last(4));
    auto plain = macOk ? crypto::decrypt(crypto::Cipher::Sm4, false, pin.key.view(), {}, d.first(16)) : std::nullopt;
    Response r = checkPin(pin, plain.has_value());
    // The deciphered block is itself the new key, so no PIN derivation takes place here.
    if (r.sw == gsw::Ok) pin.key.assign(*plain), pin.isDefault = false;
    return r;
}

}  // namespace sim::gmcard
