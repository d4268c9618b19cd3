/*
 * Routes each command by class and instruction to its handler, and answers the device-level ones
 * itself: information, label, random bytes, device authentication and the vendor sub-commands. It
 * also builds the blank and ready token states that tests start from. What must survive a power
 * cycle lives in state_, while open applications, verified PINs, session keys and running hashes
 * are members that powerCycle drops. Device authentication depends on order: a random request
 * leaves a challenge behind, and the next authentication uses it up.
 */
#include "sim/gmcard/gm_card_os.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim::gmcard {

using namespace fatcard;

namespace {

// Appends a fixed-width field: shorter text is padded with zeros, longer text is cut. Text that
// fills the field has no terminating zero, so a reader must go by the width.
void putText(Bytes& out, const std::string& text, size_t field) {
    Bytes f(field, 0);
    std::memcpy(f.data(), text.data(), std::min(field, text.size()));
    append(out, f);
}

}  // namespace

// The pointer leads into the apps vector, so adding or removing an application can invalidate it.
// Look the application up again after such a change.
GmApp* GmCardState::app(uint16_t id) {
    for (GmApp& a : apps)
        if (a.id == id) return &a;
    return nullptr;
}

GmApp* GmCardState::appByName(const std::string& name) {
    for (GmApp& a : apps)
        if (a.name == name) return &a;
    return nullptr;
}

SecretBytes gmPinKey(const std::string& pin) {
    Bytes d = crypto::digest("SHA1", ByteView(reinterpret_cast<const uint8_t*>(pin.data()), pin.size()));
    // SHA-1 yields 20 bytes, of which the last four are dropped here.
    d.resize(16);
    SecretBytes key(d);
    // The digest sits in an ordinary buffer, so it is wiped by hand. OPENSSL_cleanse is not
    // optimised away as a memset on a buffer about to die may be.
    OPENSSL_cleanse(d.data(), d.size());
    return key;
}

// The SM2 pairs are new on every call, while the device key and the remote secret are fixed
// patterns shared by all tokens built here. Tokens that must share a factory key need it passed in
// the options. The application name and PINs in the options play no part until readyGmToken.
GmCardState blankGmToken(const GmTokenOptions& o) {
    GmCardState s;
    s.sm.vid = 0x3C71;
    s.sm.pid = 0xC101;
    s.sm.serial = o.serial;
    s.sm.tokenSmKey = crypto::sm2Generate();
    s.sm.factorySmKey = o.factoryKey ? *o.factoryKey : crypto::sm2Generate();
    s.deviceAuthKey.assign(Bytes(16, 0x5A));
    s.remoteKey = crypto::sm2Generate();
    s.remoteSecret.assign(Bytes(32, 0x52));
    return s;
}

GmCardState readyGmToken(const GmTokenOptions& o) {
    GmCardState s = blankGmToken(o);
    GmApp a;
    // Taking the id from the counter leaves it at 2, so the ready application's id 1 is not handed
    // out again from there.
    a.id = s.nextAppId++;
    a.name = o.appName;
    a.user.key = gmPinKey(o.userPin);
    a.user.isDefault = !o.userPinChanged;
    a.admin.key = gmPinKey(o.adminPin);
    // The administrator PIN gets 14 tries; the user PIN keeps the 6 that GmPin starts with. Both
    // counters must be set together, since a remaining count left at 6 would look like eight wrong
    // attempts.
    a.admin.maxTries = a.admin.remaining = 14;
    s.apps.push_back(std::move(a));
    return s;
}

// Ends the session but leaves state_ alone, so PIN and device-key try counters are not refilled by
// a reset. The counters for session key and agreement ids also run on, so ids from before the
// reset are not restarted at 1.
void GmCardOs::powerCycle() {
    challenge_.clear();
    open_.clear();
    userVerified_.clear();
    adminVerified_.clear();
    sharedAdminVerified_ = false;
    keys_.clear();
    agreements_.clear();
    hashAlg_.reset();
    hashData_.clear();
    fpToken_.clear();
    remoteNonce_.clear();
}

// The class is part of an instruction's meaning: 84 12 changes the device key, while 80 12 goes to
// deviceAuth, which refuses it. An unwrapped class 84 command gets 6982 whatever its instruction,
// even an unknown one. In class 80 the check for secure messaging is made case by case, so a new
// instruction that needs it must bring its own.
Outcome GmCardOs::process(const Command& c, bool wrapped) {
    if (c.cla == 0x84) {
        // Commands whose data ends with a MAC carry PIN or key material: only inside secure messaging.
        if (!wrapped) return Response::status(gsw::SecurityNotSatisfied);
        switch (c.ins) {
        case 0x16: return changePin(c);
        case 0x1A: return unblockPin(c);
        case 0x12: return changeDeviceKey(c);
        default: return Response::status(gsw::InsNotSupported);
        }
    }
    if (c.cla != 0x80) return Response::status(gsw::ClaNotSupported);
    switch (c.ins) {
    case 0x02: return setLabel(c);
    case 0x04: return deviceInfo();
    case 0x10: case 0x12: return deviceAuth(c);
    case 0x14: return pinInfo(c);
    case 0x18:
        if (!wrapped) return Response::status(gsw::SecurityNotSatisfied);
        return verifyPin(c);
    case 0x1C: return clearSecureState(c);
    case 0x20:
        if (!wrapped) return Response::status(gsw::SecurityNotSatisfied);
        // The length is checked here because createApp also serves vendor sub-command E4, which
        // cuts the same 80-byte record out of a longer message and adds two words. This form
        // passes zeros for them.
        if (c.data.size() != 80) return Response::status(gsw::WrongLength);
        return createApp(c.data, 0, 0);
    case 0x22: return enumApps();
    case 0x24: return deleteApp(c);
    case 0x26: return openApp(c);
    case 0x28: return closeApp(c);
    case 0x30: return createFile(c);
    case 0x32: return deleteFile(c);
    case 0x34: return enumFiles(c);
    case 0x36: return fileInfo(c);
    case 0x38: return readFile(c);
    case 0x3A: return writeFile(c);
    case 0x33: return vendor(c);
    case 0x3B: return remoteUnblock(c);
    case 0x40: return createContainer(c, true);
    case 0x42: return createContainer(c, false);
    case 0x44: return closeContainer(c);
    case 0x46: return enumContainers(c);
    case 0x48: return deleteContainer(c);
    case 0x4A: return containerInfo(c);
    case 0x4C: return writeCert(c);
    case 0x4E: return readCert(c);
    case 0x50: return genRandom(c);
    case 0x54: return genRsa(c);
    case 0x56:
        if (!wrapped) return Response::status(gsw::SecurityNotSatisfied);
        return importRsaCommand(c);
    case 0x57: return fingerprint(c);
    case 0x58: return rsaSign(c);
    case 0x5A: case 0x5C: return rsaSessionKey(c);
    case 0x5E: case 0x76: return verifySignature(c);
    case 0x70: return genSm2(c);
    case 0x72:
        if (!wrapped) return Response::status(gsw::SecurityNotSatisfied);
        return importEccPair(c);
    case 0x80: return readSessionKey(c);
    case 0x82: return agreementData(c);
    case 0x84: return agreementDataAndKey(c);
    case 0x86: return agreementEnd(c);
    case 0xA0: return importSessionKey(c);
    case 0x74: return sm2Sign(c);
    case 0x78: return sm2SessionKey(c);
    case 0x7A: return extEncrypt(c);
    case 0x88: return readPublicKey(c);
    case 0xA2: return setSymmKey(c.data, 0);
    case 0xA4: return streamInit(c, SessionKey::Stream::Encrypt);
    case 0xAC: return streamInit(c, SessionKey::Stream::Decrypt);
    case 0xBC: return streamInit(c, SessionKey::Stream::Mac);
    // The last argument marks the final step. In each group of three the first and last codes pass
    // true and the middle one false, so A8 keeps the encryption stream open while A6 and AA end
    // it.
    case 0xA6: return streamStep(c, SessionKey::Stream::Encrypt, true);
    case 0xA8: return streamStep(c, SessionKey::Stream::Encrypt, false);
    case 0xAA: return streamStep(c, SessionKey::Stream::Encrypt, true);
    case 0xAE: return streamStep(c, SessionKey::Stream::Decrypt, true);
    case 0xB0: return streamStep(c, SessionKey::Stream::Decrypt, false);
    case 0xB2: return streamStep(c, SessionKey::Stream::Decrypt, true);
    case 0xBE: return streamStep(c, SessionKey::Stream::Mac, true);
    case 0xC0: return streamStep(c, SessionKey::Stream::Mac, false);
    case 0xC2: return streamStep(c, SessionKey::Stream::Mac, true);
    case 0xB4: return hashInit(c);
    // The two flags are final and whole: B6 sets both, B8 neither, and BA is final without being
    // whole.
    case 0xB6: return hashStep(c, true, true);
    case 0xB8: return hashStep(c, false, false);
    case 0xBA: return hashStep(c, true, false);
    case 0xC4: return destroySession(c);
    default: return Response::status(gsw::InsNotSupported);
    }
}

// Builds a record of fixed layout, so the order and width of every field matter to the host.
// Numbers are big-endian.
Response GmCardOs::deviceInfo() {
    Bytes out = {1, 0, 0, 0};
    putText(out, state_.manufacturer, 64);
    putText(out, state_.issuer, 64);
    putText(out, state_.label, 32);
    putText(out, state_.serialText, 32);
    append(out, ByteView(state_.hwVersion, 2));
    append(out, ByteView(state_.firmwareVersion, 2));
    for (uint32_t v : {state_.algSymCap, state_.algAsymCap, state_.algHashCap, state_.devAuthAlgId, state_.totalSpace,
                       state_.freeSpace})
        putBe32(out, v);
    putBe16(out, state_.maxCommandData);
    putBe16(out, state_.pinEntryKind);
    putBe16(out, state_.deviceClass);
    out.push_back(0);
    out.push_back(0);
    putBe16(out, 0);
    // The fields above add up to 234 bytes: 4 + 192 of text + 4 of versions + 24 + 6 + 4. The
    // remaining 54 are zeros, and a field added above must take its room from them.
    out.resize(288, 0);
    return Response::ok(std::move(out));
}

Response GmCardOs::setLabel(const Command& c) {
    if (c.data.empty() || c.data.size() > 32) return Response::status(gsw::WrongLength);
    state_.label.assign(c.data.begin(), c.data.end());
    return Response::status(gsw::Ok);
}

Response GmCardOs::genRandom(const Command& c) {
    const size_t n = c.hasLe ? c.le : 0;
    // The card hands out at most its largest command length at once; any request ends the previous
    // challenge.
    challenge_.clear();
    // A command without Le counts as a request for 0 bytes and is refused, but the old challenge
    // is already gone by then.
    if (n == 0 || n > state_.maxCommandData) return Response::status(gsw::WrongLength);
    Bytes r = random(n);
    // At most 16 bytes serve as the challenge: a request for 32 keeps the first 16, a request for
    // 8 keeps all 8.
    challenge_ = r.size() <= 16 ? r : Bytes(r.begin(), r.begin() + 16);
    return Response::ok(std::move(r));
}

Response GmCardOs::deviceAuth(const Command& c) {
    // 80 10: the last challenge, padded with zeros to 16 bytes, enciphered in ECB mode under the device key
    // with the algorithm the card announces (SM4 here). A challenge answers one authentication. A wrong
    // cryptogram counts down the device key's tries (63Cx, x left); once none is left every attempt answers
    // 6983; a right one restores them.
    if (c.ins != 0x10) return Response::status(gsw::ConditionsNotSatisfied);
    if (challenge_.empty() || c.data.size() != 16) return Response::status(gsw::WrongLength);
    if (state_.devAuthAlgId != 0x00000401) return Response::status(gsw::ConditionsNotSatisfied);
    // The challenge is taken out before the cryptogram is judged, so right, wrong and blocked
    // attempts all use it up. A command refused above, for its length for example, leaves it in
    // place for another attempt.
    const Bytes challenge = std::exchange(challenge_, {});
    if (state_.deviceAuthRemaining == 0) return Response::status(gsw::PinBlocked);
    if (!crypto::deviceAuthMatches(crypto::Cipher::Sm4, state_.deviceAuthKey.view(), challenge, c.data))
        return Response::status(uint16_t(0x63C0 | --state_.deviceAuthRemaining));
    state_.deviceAuthRemaining = state_.deviceAuthMaxTries;
    return Response::status(gsw::Ok);
}

// The first data byte selects the sub-command. In most of them the second byte is a length that
// must match the data exactly, which is why the cases compare both the total size and that byte.
Outcome GmCardOs::vendor(const Command& c) {
    const Bytes& d = c.data;
    if (d.empty()) return Response::status(gsw::WrongLength);
    switch (d[0]) {
    case 0xE0:
        if (d.size() == 2 && d[1] == 0) {
            // Blank: every application and the shared administrator PIN go.
            state_.apps.clear();
            state_.sharedAdmin.reset();
            // Open and verified application ids and session keys are held apart from state_, so
            // without this they would outlive the applications they belong to.
            powerCycle();
            return Response::status(gsw::Ok);
        }
        // The length byte counts the PIN alone: an 8-digit PIN makes a message of 2 + 8 = 10
        // bytes.
        if (d.size() < 2 || d[1] == 0 || d.size() != size_t(2 + d[1])) return Response::status(gsw::WrongLength);
        {
            GmPin p;
            p.key = gmPinKey(std::string(d.begin() + 2, d.end()));
            // Setting the PIN this way also starts it with a full try counter and, through GmPin's
            // initial value, marked as default.
            p.maxTries = p.remaining = 6;
            state_.sharedAdmin = p;
        }
        return Response::status(gsw::Ok);
    case 0xE1:
        if (d.size() != 18 || d[1] != 0x10) return Response::status(gsw::WrongLength);
        return verifySharedAdmin(ByteView(d).subspan(2));
    case 0xE2:
        if (d.size() != 22 || d[1] != 0x14) return Response::status(gsw::WrongLength);
        return changeSharedAdmin(ByteView(d).subspan(2));
    case 0xE3: {
        if (d.size() != 6) return Response::status(gsw::WrongLength);
        // Byte 0 the default flag of the first application's user PIN, byte 1 zero, then the shared
        // administrator PIN: maximum and remaining tries, and its default flag (set from E0 until its
        // first change; 0 while no shared administrator PIN is set).
        const bool userDefault = !state_.apps.empty() && state_.apps.front().user.isDefault;
        const GmPin* s = state_.sharedAdmin ? &*state_.sharedAdmin : nullptr;
        return Response::ok(Bytes{uint8_t(userDefault), 0, uint8_t(s ? s->maxTries : 0), uint8_t(s ? s->remaining : 0),
                                  uint8_t(s != nullptr && s->isDefault)});
    }
    case 0xE4:
        if (d.size() != 90 || d[1] != 0x58) return Response::status(gsw::WrongLength);
        // The 88 bytes after the length are the 80-byte application record, then word1 at offset
        // 82 and word2 at offset 86.
        return createApp(ByteView(d).subspan(2, 80), be32(d, 82), be32(d, 86));
    case 0xE5: case 0xE6: case 0xE7: case 0xE8: case 0xE9:
        return attrFile(d[0], d);
    case 0xEA: return genVendor(d);
    case 0xEB: case 0xEC: return deleteContainerKey(d[0], d);
    case 0xED: return privateOp(d);
    case 0xEF: return importEnvelope(d);
    case 0xF7: return setSymmKey(d, 3);
    case 0xD1: {
        if (d.size() < 2) return Response::status(gsw::WrongLength);
        // The knob changes just the length byte. The true id follows in full, so a test can make
        // the two disagree.
        Bytes out{0xD1, mediaIdLength.value_or(uint8_t(state_.mediaId.size()))};
        append(out, state_.mediaId);
        return Response::ok(std::move(out));
    }
    case 0xD0:
        // An id may have 0 to 57 bytes; E0-style blanking has no counterpart here, as length 0
        // simply stores an empty id. The size test comes first so that the length byte exists when
        // it is read.
        if (d.size() < 2 || d.size() != size_t(2 + d[1]) || d[1] > 57) return Response::status(gsw::WrongLength);
        state_.mediaId.assign(d.begin() + 2, d.end());
        return Response::status(gsw::Ok);
    default: return Response::status(gsw::WrongP1P2);
    }
}

}  // namespace sim::gmcard
