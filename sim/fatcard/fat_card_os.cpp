/*
 * Routes a decoded command by class and instruction to its handler, and carries out the vendor
 * escape, initialisation and language commands itself. Changes that may need the user's button are
 * built as closures: with confirmation off they run at once, otherwise they travel in a
 * PendingOperation behind a waiting status word and take effect when it is run. Handlers pass
 * volatile results such as the challenge, verified PINs and open sessions to one another through
 * members, while lasting data sits in state_. personalise must have sized the files before
 * initialise can wipe them.
 */
#include "sim/fatcard/fat_card_os.h"

#include <cstring>

namespace sim::fatcard {

namespace {

// Pair k occupies PublicKeyBase + k and PrivateKeyBase + k, for k from 0 to 7.
constexpr uint16_t kKeyFileCount = 8;
constexpr size_t kPublicKeyFileSize = 520;    // the host reads 264 or 520 bytes of a public key file
constexpr size_t kPrivateKeyFileSize = 1300;  // an RSA-4096 key in CRT form

// Answers sub, length, data. The length is one byte, so data must not exceed 255 bytes.
Response escapeAnswer(uint8_t sub, ByteView data) {
    Bytes out{sub, uint8_t(data.size())};
    append(out, data);
    return Response::ok(std::move(out));
}

}  // namespace

// Ends sessions and forgets verified PINs, half-finished imports and results waiting to be
// fetched. PIN try counters live in state_ and are not touched, so a reset gives no tries back.
void FatCardOs::powerCycle() {
    selected_.reset();
    challenge_.clear();
    verified_.clear();
    signResult_.clear();
    tempKey_.reset();
    sign2G_.reset();
    decrypt_.reset();
    ciphers_.clear();
    hashes_.clear();
    agreement_.reset();
    agreedKey_.reset();
    envelope_.reset();
    eps_.reset();
}

// Replaces whatever these files held, so calling it on a used state wipes their certificates and
// keys; PIN records stay as they are.
void FatCardOs::personalise(CardState& state) {
    TableLayout layout;
    state.files[fid::Table].assign(layout.tableFileSize(), 0);
    state.files[fid::Region2].assign(layout.region2, 0);
    state.files[fid::Certificates].assign(size_t(layout.certUnits) * layout.unitSize, 0);
    for (uint16_t k = 0; k < kKeyFileCount; ++k) {
        state.files[uint16_t(fid::PublicKeyBase + k)].assign(kPublicKeyFileSize, 0);
        state.files[uint16_t(fid::PrivateKeyBase + k)].assign(kPrivateKeyFileSize, 0);
    }
}

// An unknown instruction in class 00 or 80 answers InsNotSupported. Class 84 is accepted for just
// two instructions and otherwise counts as an unsupported class.
Outcome FatCardOs::process(const Command& c, bool wrapped) {
    if (c.cla == 0x00) {
        switch (c.ins) {
        case 0xA4: return selectFile(c);
        case 0x84: return getChallenge(c);
        case 0x82: return verifyPin(c);  // device key
        // Accepted with no effect on the card.
        case 0x44: return Response::status(sw::Ok);
        case 0xDC: return updateRecord(c);
        default: return Response::status(sw::InsNotSupported);
        }
    }
    if (c.cla == 0x84 && c.ins == 0x12) return changeDeviceKey(c);
    if (c.cla == 0x84 && c.ins == 0xD4) return installKey(c);
    if (c.cla != 0x80) return Response::status(sw::ClaNotSupported);
    // Asked before the switch below, so an instruction the applet claims does not reach the
    // handlers there. The lambda reads the key files when the applet calls it, so it sees keys
    // stored since; RSA keys and files that yield no key are skipped.
    if (EpsApplet::handles(c)) {
        return eps_.process(c, verified(pinref::User), [this] {
            std::vector<crypto::Sm2KeyPair> pairs;
            for (uint16_t k = 0; k < kKeyFileCount; ++k)
                if (auto key = loadPrivateKey(uint16_t(fid::PrivateKeyBase + k)); key && !key->rsa) pairs.push_back(key->sm2);
            return pairs;
        });
    }
    switch (c.ins) {
    case 0x33: return vendorEscape(c, wrapped);
    case 0xB0: return readFile(c);
    case 0xD6: return writeFile(c);
    case 0x0E: return deleteFile(c);
    case 0xE0: return createFile(c);
    case 0x82: return verifyPin(c);
    case 0x24: return changePin(c);
    case 0x2C: return unblockPin(c);
    case 0x12: return changeDeviceKey(c);
    case 0x46: return generateKey(c);
    case 0x38:
        // P1 01 is first-generation signing with a short Lc, the one-command form of the second with an
        // extended one.
        if (c.p1 == 0x01 && !c.extended) return sign1G(c);
        // Hands out a signature kept by an earlier command. It can be fetched once: the clear
        // leaves the member empty whatever the move did, so a second fetch answers
        // ConditionsNotSatisfied.
        if (c.p1 == 0x03) {
            if (signResult_.empty()) return Response::status(sw::ConditionsNotSatisfied);
            Bytes out = std::move(signResult_);
            signResult_.clear();
            return Response::ok(std::move(out));
        }
        return sign2G(c);
    case 0x8A: return rsaPrivate(c);
    case 0x34: return sm2Decrypt(c);
    case 0x39: return eraseKeys(c);
    case 0x37: return keyQuery(c);
    case 0x30: return sm2Verify(c);
    case 0xFA: return importEnvelope(c);
    case 0xFB:
    case 0x47: return deviceSignature(c);
    // One instruction serves two subjects: P1 below 06 goes to the session ciphers, 06 and above
    // to hashing, and each handler refuses the P1 values it does not know.
    case 0xCC: return c.p1 >= 0x06 ? hashCommand(c) : cipherCommand(c);
    // keyAgreement tells the three steps apart by the instruction byte.
    case 0x83:
    case 0x85:
    case 0x87: return keyAgreement(c);
    case 0x36: return languageCommand(c);
    default: return Response::status(sw::InsNotSupported);
    }
}

// The data field is sub-command, length, body. The length is what the host asks for and is not
// compared with the body; some sub-commands use it to choose the form of their answer. For
// example, data BD 02 answers BD 02 followed by the two version bytes.
Outcome FatCardOs::vendorEscape(const Command& c, bool wrapped) {
    if (c.p1 != 0 || c.p2 != 0 || c.data.size() < 2) return Response::status(sw::WrongP1P2);
    uint8_t sub = c.data[0], length = c.data[1];
    ByteView body = ByteView(c.data).subspan(2);
    switch (sub) {
    case 0xBD: {  // version
        Bytes v;
        putBe16(v, state_.cosVersion);
        return escapeAnswer(sub, v);
    }
    case 0xBB: {  // global information 1
        Bytes d;
        putBe16(d, state_.maxAnswer);
        putBe16(d, state_.maxCommand);
        d.push_back(state_.furtherByte);
        append(d, state_.capability);
        d.push_back(state_.flagByte);
        // Must stay the last field: a length of 10 or less cuts it off, 11 keeps it, and 16 adds
        // five zeros after it.
        d.push_back(state_.cardClass);
        // Ten data bytes; the eleventh (card class) only for the longer form of newer card OS versions.
        d.resize(length > 10 ? length : 10, 0);
        return escapeAnswer(sub, d);
    }
    case 0xB3: {  // global information 2
        Bytes d;
        putBe32(d, state_.b3Word1);
        putBe32(d, state_.b3Word2);
        return escapeAnswer(sub, d);
    }
    case 0xB6: return identity(length, body);
    case 0xD1: {  // media id
        if (state_.mediaId.empty()) return Response::status(sw::DataNotFound);
        return escapeAnswer(sub, state_.mediaId);
    }
    case 0xD7: return appData(body);
    case 0xB9: return pinInfo(length, body);
    case 0xD5: {
        Bytes d;
        putBe16(d, state_.signTimeoutSeconds);
        return escapeAnswer(sub, d);
    }
    case 0xD4: {
        if (body.size() < 2) return Response::status(sw::WrongLength);
        uint16_t seconds = be16(body, 0);
        // Captures the value, not the body, because the body is a view into the command and the
        // closure may run after that command is gone.
        auto apply = [this, seconds] { state_.signTimeoutSeconds = seconds; return Response::status(sw::Ok); };
        if (!confirm.settings) return apply();
        return Outcome(Response::status(0x9087), PendingOperation{apply});
    }
    case 0xE1: return escapeAnswer(sub, Bytes{state_.softwareSetting});
    case 0xE0: {
        if (body.empty()) return Response::status(sw::WrongLength);
        uint8_t value = body[0];
        auto apply = [this, value] { state_.softwareSetting = value; return Response::status(sw::Ok); };
        if (!confirm.settings) return apply();
        return Outcome(Response::status(0x908E), PendingOperation{apply});
    }
    case 0xD6: {
        Bytes info = state_.protectKeyInfo;
        info.resize(24, 0);
        return escapeAnswer(sub, info);
    }
    case 0xD2: {
        // An owned copy, for the same lifetime reason. Of a 36-byte body, bytes 16 to 35 land in
        // info bytes 0 to 19 and info bytes 20 to 23 keep their old value; a body under 20 bytes
        // changes nothing but the padding to 24.
        Bytes key(body.begin(), body.end());
        auto apply = [this, key] {
            Bytes info = state_.protectKeyInfo;
            info.resize(24, 0);
            // Keeps the counter and time block that came with the key, when there is one.
            if (key.size() >= 20) std::memcpy(info.data(), key.data() + key.size() - 20, 20);
            state_.protectKeyInfo = info;
            return Response::status(sw::Ok);
        };
        if (!confirm.settings) return apply();
        return Outcome(Response::status(0x9082), PendingOperation{apply});
    }
    case 0x86: {  // transport-key authentication
        // Needs an 8-byte challenge still outstanding. The check on the body size also matters for
        // the comparison below, which reads as many bytes from the body as the cipher produced.
        if (challenge_.size() != 8 || body.size() != 8 || state_.transportKey.size() != 16)
            return Response::status(sw::ConditionsNotSatisfied);
        auto expected = crypto::encrypt(crypto::Cipher::Des2, false, state_.transportKey.view(), {}, challenge_);
        // Spent before the comparison, so a right or wrong answer uses the challenge up and
        // another attempt needs a new one. A request refused above leaves it in place.
        challenge_.clear();
        if (!expected || !std::equal(expected->begin(), expected->end(), body.begin()))
            return Response::status(sw::SecurityNotSatisfied);
        return Response::status(sw::Ok);
    }
    case 0x88: return initialise(body, wrapped);
    case 0xFA: {  // device attestation: the token's certificate body and the factory's signature over it
        Bytes cert = concat({state_.tokenCertPrefix, state_.tokenSmKey.x, state_.tokenSmKey.y});
        // The hash is taken before the signature is appended, so it covers prefix, x and y. Point
        // and signature take 128 bytes, which leaves at most 127 for the prefix under the one-byte
        // length.
        append(cert, crypto::sm2SignDigest(state_.factorySmKey, crypto::sm3(cert)));
        return escapeAnswer(sub, cert);
    }
    default: return Response::status(sw::WrongP1P2);
    }
}

Response FatCardOs::identity(uint8_t length, ByteView) {
    // The card answers the form it knows; a longer request is refused so the host can ask again shorter.
    if (length < 12 || length > 0x1C) return Response::status(sw::WrongData);
    Bytes d;
    putBe16(d, state_.vid);
    putBe16(d, state_.pid);
    append(d, state_.serial);
    // The two ids take four bytes and the serial gets the rest: with a length of 16 it has 12
    // bytes, zero-filled when shorter and cut when longer.
    d.resize(length, 0);
    return escapeAnswer(0xB6, d);
}

Response FatCardOs::appData(ByteView body) {
    // The tag is in bytes 0 and 1 and the wanted length in bytes 4 and 5; bytes 2 and 3 are not
    // looked at.
    if (body.size() < 6) return Response::status(sw::WrongLength);
    uint16_t tag = be16(body, 0), length = be16(body, 4);
    if (tag != 0x868E || state_.tokenConfig.empty()) return Response::status(sw::DataNotFound);
    Bytes out = state_.tokenConfig;
    // Asking for 1024 bytes of a 300-byte configuration answers 300. Unlike the other data answers
    // of the escape, this one has no sub-command and length in front.
    out.resize(std::min<size_t>(length, out.size()));
    return Response::ok(std::move(out));
}

Response FatCardOs::pinInfo(uint8_t length, ByteView body) {
    if (body.size() < 2) return Response::status(sw::WrongLength);
    // The host's 0x84 stands for the device key here, but the answer echoes the reference as it
    // was sent.
    uint8_t ref = body[0] == 0x84 ? pinref::Device : body[0];
    if (length == 4 && body[1] == 0x0A) return Response::status(sw::Ok);  // unregister: nothing to undo here
    auto it = state_.pins.find(ref);
    if (it == state_.pins.end()) return Response::status(sw::DataNotFound);
    const PinRecord& pin = it->second;
    // A blocked PIN is reported by status word, so the answers below carry a remaining count of at
    // least 1.
    if (pin.remaining == 0) return Response::status(sw::PinBlocked);
    // Maximum in the high half, remaining in the low half: 6 tries with 4 left give 0x64. Both
    // must fit in four bits.
    uint8_t counts = uint8_t(pin.maxTries << 4 | pin.remaining);
    if (length == 4) return escapeAnswer(0xB9, Bytes{body[0], body[1], 0, counts});
    return escapeAnswer(0xB9, Bytes{body[0], body[1], 0, counts, pin.state, 0});
}

Outcome FatCardOs::initialise(ByteView body, bool) {
    if (body.size() < 2 || be16(body, 0) != 0x3E5D) return Response::status(sw::WrongData);
    Bytes changeCommand;
    if (body.size() > 2) {
        // The optional PIN change command follows its own two-byte length, which must match
        // exactly: a 28-byte body has to say 24.
        if (body.size() < 4 || be16(body, 2) != body.size() - 4) return Response::status(sw::WrongLength);
        changeCommand.assign(body.begin() + 4, body.end());
    }
    // Taken now, so the PIN change is checked against the challenge current at the request even if
    // challenge_ changes before the button is pressed.
    Bytes challenge = challenge_;
    auto run = [this, changeCommand, challenge]() {
        TableLayout layout;
        // Overwrites in place, so the key files keep the sizes personalise gave them.
        for (uint16_t k = 0; k < kKeyFileCount; ++k) {
            std::fill(state_.files[uint16_t(fid::PublicKeyBase + k)].begin(),
                      state_.files[uint16_t(fid::PublicKeyBase + k)].end(), 0);
            std::fill(state_.files[uint16_t(fid::PrivateKeyBase + k)].begin(),
                      state_.files[uint16_t(fid::PrivateKeyBase + k)].end(), 0);
        }
        AllocationTable(state_).format(layout, state_.initLabel);
        PinRecord& user = state_.pins[pinref::User];
        user.key = state_.defaultUserKey;
        user.remaining = user.maxTries;
        user.state = 0;
        PinRecord& admin = state_.pins[pinref::Admin];
        admin.key = state_.defaultAdminKey;
        admin.remaining = admin.maxTries;
        admin.state = 0;
        // Earlier verifications were made against the PINs just replaced, so they must not carry
        // over.
        verified_.clear();
        selected_.reset();
        // Has to come last, because it works on the default user PIN set above. If it fails, its
        // status is answered but the wipe and the default PINs stand.
        if (!changeCommand.empty()) {
            if (auto failed = applyPinChange(pinref::User, changeCommand, challenge)) return Response::status(*failed);
        }
        return Response::status(sw::Ok);
    };
    if (!confirm.initialise) return run();
    return Outcome(Response::status(0x9085), PendingOperation{run});
}

// P1 03 reads and P1 02 sets. A set whose data is not exactly one byte falls through to WrongP1P2,
// like an unknown P2.
Response FatCardOs::languageCommand(const Command& c) {
    if (c.p1 == 0x03) {
        if (c.p2 == 0x01) return Response::ok(state_.charsets);
        if (c.p2 == 0x02) return Response::ok(state_.languages);
        if (c.p2 == 0x03) return Response::ok(Bytes{state_.charset, state_.language});
    }
    if (c.p1 == 0x02 && c.data.size() == 1) {
        if (c.p2 == 0x01) { state_.charset = c.data[0]; return Response::status(sw::Ok); }
        if (c.p2 == 0x02) { state_.language = c.data[0]; return Response::status(sw::Ok); }
    }
    return Response::status(sw::WrongP1P2);
}

}  // namespace sim::fatcard
