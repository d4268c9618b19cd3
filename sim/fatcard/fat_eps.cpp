/*
 * Answers the e-seal commands from SM4 keys, seal data and at most one running cipher operation,
 * all held in the object. The caller asks handles first and then passes the command to process,
 * which checks the PIN and the length form before it picks a method. Keys enter keys_ through
 * importKey or loadKey; start binds one of them, an application and an IV to operation_, and data
 * feeds blocks through it until a last part ends it. Seal data takes its own path, writeSeal and
 * readSeal sharing seal_ by application.
 */
#include "sim/fatcard/fat_eps.h"

namespace sim::fatcard {

namespace {

constexpr uint32_t kSm4Ecb = 0x401, kSm4Cbc = 0x402;
constexpr size_t kBlock = 16;
constexpr size_t kDataHeader = 6;  // application id, FF FF, key reference

bool whole(size_t n) { return n % kBlock == 0; }

// The fill byte is the pad length, 1 to 16: 20 bytes gain twelve bytes 0C, and 32 bytes gain a
// whole block of 10 (hex).
Bytes padded(ByteView data) {
    Bytes out(data.begin(), data.end());
    const size_t pad = kBlock - data.size() % kBlock;
    out.insert(out.end(), pad, uint8_t(pad));
    return out;
}

}  // namespace

bool EpsApplet::handles(const Command& c) {
    if (c.cla != 0x80) return false;
    switch (c.ins) {
    case 0xA0: case 0x3E: case 0x3C: case 0xC3: case 0xA4: case 0xAC: case 0xBC:
    case 0xA6: case 0xA8: case 0xAA: case 0xAE: case 0xB2: case 0xBE:
        return true;
    case 0xB0: return !c.data.empty();
    default: return false;
    }
}

Response EpsApplet::process(const Command& c, bool userVerified,
                            const std::function<std::vector<crypto::Sm2KeyPair>()>& sm2Keys) {
    if (!userVerified) return Response::status(sw::SecurityNotSatisfied);
    // Every e-seal command carries an extended Lc and no Le.
    if (!c.extended || c.hasLe) return Response::status(sw::WrongLength);
    switch (c.ins) {
    case 0xA0: return importKey(c, sm2Keys);
    case 0x3E: return writeSeal(c);
    case 0x3C: return readSeal(c);
    case 0xC3: return loadKey(c);
    case 0xA4: case 0xAC: case 0xBC: return start(c);
    // An instruction not named above lands here, and data would take an unknown one for a middle
    // part to decrypt, so handles has to filter first.
    default: return data(c);
    }
}

// Data: app(2) cnt(2) 00000403 (L+104)(4) 00000100 X(32) Y(32) HASH(32) L(4) Cipher(L). P1 80, P2 the key type.
Response EpsApplet::importKey(const Command& c, const std::function<std::vector<crypto::Sm2KeyPair>()>& sm2Keys) {
    if (c.p1 != 0x80 || (c.p2 != 0xA2 && c.p2 != 0xA6)) return Response::status(sw::WrongP1P2);
    ByteView d = c.data;
    if (d.size() < 116) return Response::status(sw::WrongLength);
    const uint32_t cipherLen = be32(d, 112);
    // With a 16-byte key enciphered, L is 16, the data is 132 bytes long and the field at offset 8
    // reads 120.
    if (be32(d, 4) != 0x403 || be32(d, 12) != 256 || d.size() != 116 + size_t(cipherLen) ||
        be32(d, 8) != cipherLen + 104)
        return Response::status(sw::WrongData);
    // Leaves out the 4 length bytes at offset 112, so that the cipher text follows the hash
    // directly.
    const Bytes c1c3c2 = concat({d.subspan(16, 96), d.subspan(116)});
    for (const crypto::Sm2KeyPair& key : sm2Keys()) {
        auto plain = crypto::sm2Decrypt(key, c1c3c2);
        if (!plain) continue;
        // The first key pair that opens the ciphertext ends the search, even if the plaintext is
        // not 16 bytes. The reference is fixed by the key type, 80A2 or 80A6, so a repeated import
        // replaces the earlier key.
        const bool sized = plain->size() == kBlock;
        if (sized) keys_[uint16_t(0x8000 | c.p2)].assign(*plain);
        OPENSSL_cleanse(plain->data(), plain->size());
        return Response::status(sized ? sw::Ok : sw::WrongData);
    }
    return Response::status(sw::WrongData);
}

// Data: app(2) N(2) N bytes; N at most 2048 and whole blocks.
Response EpsApplet::writeSeal(const Command& c) {
    ByteView d = c.data;
    if (d.size() < 4 || d.size() != 4 + size_t(be16(d, 2))) return Response::status(sw::WrongLength);
    const size_t n = be16(d, 2);
    if (n > 2048 || !whole(n)) return Response::status(sw::WrongData);
    seal_[be16(d, 0)] = Bytes(d.begin() + 4, d.end());
    return Response::status(sw::Ok);
}

// Data: app(2) 80 keyTypeLow. Answers the seal data with PKCS#5 padding.
Response EpsApplet::readSeal(const Command& c) {
    ByteView d = c.data;
    if (d.size() != 4) return Response::status(sw::WrongLength);
    if (d[2] != 0x80 || (d[3] != 0xA2 && d[3] != 0xA6)) return Response::status(sw::WrongData);
    auto it = seal_.find(be16(d, 0));
    if (it == seal_.end()) return Response::status(sw::DataNotFound);
    // writeSeal admits whole blocks only, so the padding adds a full block here: 32 stored bytes
    // are answered as 48.
    return Response::ok(padded(it->second));
}

// Data: app(2) FFFF keyRef(2) algId(4) 00000010 key(16). Answers the new key's reference.
Response EpsApplet::loadKey(const Command& c) {
    ByteView d = c.data;
    if (d.size() != 30) return Response::status(sw::WrongLength);
    if (be16(d, 2) != 0xFFFF || be32(d, 10) != 16) return Response::status(sw::WrongData);
    const uint32_t alg = be32(d, 6);
    if (alg != kSm4Ecb && alg != kSm4Cbc) return Response::status(sw::FunctionNotSupported);
    const uint16_t ref = nextRef_++;
    keys_[ref].assign(d.subspan(14, 16));
    Bytes out;
    putBe16(out, ref);
    return Response::ok(std::move(out));
}

// Data: app(2) FFFF keyRef(2) algId(4) ivLen(2) IV 00*8.
Response EpsApplet::start(const Command& c) {
    // Dropped before any check, so a refused start leaves no operation and a following data
    // command is refused too.
    operation_.reset();
    ByteView d = c.data;
    if (d.size() < 12) return Response::status(sw::WrongLength);
    const size_t ivLen = be16(d, 10);
    if (d.size() != 12 + ivLen + 8 || be16(d, 2) != 0xFFFF) return Response::status(sw::WrongLength);
    for (size_t i = 12 + ivLen; i < d.size(); ++i)
        if (d[i] != 0) return Response::status(sw::WrongData);
    const uint32_t alg = be32(d, 6);
    const Kind kind = c.ins == 0xA4 ? Kind::Encrypt : c.ins == 0xAC ? Kind::Decrypt : Kind::Mac;
    if (alg != kSm4Ecb && alg != kSm4Cbc) return Response::status(sw::FunctionNotSupported);
    // ECB comes without an IV, CBC with exactly 16 bytes, and a MAC in CBC mode only.
    if ((alg == kSm4Ecb) != (ivLen == 0) || (ivLen != 0 && ivLen != kBlock) || (kind == Kind::Mac && alg != kSm4Cbc))
        return Response::status(sw::WrongData);
    const uint16_t ref = be16(d, 4);
    if (!keys_.count(ref)) return Response::status(sw::DataNotFound);
    operation_ = Operation{kind, be16(d, 0), ref, alg == kSm4Cbc, Bytes(d.begin() + 12, d.begin() + 12 + long(ivLen))};
    return Response::status(sw::Ok);
}

// Data: app(2) FFFF keyRef(2) data. A6/AE/BE whole data, A8/B0 a middle part, AA/B2 the last part.
Response EpsApplet::data(const Command& c) {
    ByteView d = c.data;
    if (d.size() < kDataHeader || be16(d, 2) != 0xFFFF) return Response::status(sw::WrongLength);
    const bool encrypt = c.ins == 0xA6 || c.ins == 0xA8 || c.ins == 0xAA;
    const bool mac = c.ins == 0xBE;
    const bool last = c.ins == 0xA6 || c.ins == 0xAA || c.ins == 0xAE || c.ins == 0xB2 || mac;
    const Kind wanted = mac ? Kind::Mac : encrypt ? Kind::Encrypt : Kind::Decrypt;
    // A part has to repeat the kind, application and key reference given to start. A mismatch is
    // refused but leaves the operation running.
    if (!operation_ || operation_->kind != wanted || operation_->app != be16(d, 0) || operation_->ref != be16(d, 4))
        return Response::status(sw::ConditionsNotSatisfied);
    ByteView body = d.subspan(kDataHeader);
    if (!whole(body.size())) return Response::status(sw::WrongLength);
    Operation& op = *operation_;
    // The lookup cannot fail: start found this reference, and no method here removes a key.
    const SecretBytes& key = keys_.at(op.ref);
    std::optional<Bytes> out = Bytes{};
    if (!body.empty()) {
        out = wanted == Kind::Decrypt ? crypto::decrypt(crypto::Cipher::Sm4, op.cbc, key.view(), op.chain, body)
                                      : crypto::encrypt(crypto::Cipher::Sm4, op.cbc, key.view(), op.chain, body);
        if (!out) return Response::status(sw::WrongData);
        // The last ciphertext block becomes the IV of the next part, so a message cut into parts
        // gives the same result as in one piece. When decrypting, that block is in the input,
        // otherwise in the output.
        if (op.cbc) {
            ByteView lastBlock = (wanted == Kind::Decrypt ? body : ByteView(*out)).last(kBlock);
            op.chain.assign(lastBlock.begin(), lastBlock.end());
        }
    }
    // A MAC answers just the final cipher block, not the ciphertext. The answer is built before
    // the reset below destroys the chain.
    Response answer = mac ? Response::ok(op.chain) : Response::ok(std::move(*out));
    if (last) operation_.reset();
    return answer;
}

std::optional<Bytes> EpsApplet::key(uint16_t ref) const {
    auto it = keys_.find(ref);
    if (it == keys_.end()) return std::nullopt;
    return Bytes(it->second.view().begin(), it->second.view().end());
}

std::optional<Bytes> EpsApplet::sealData(uint16_t app) const {
    auto it = seal_.find(app);
    if (it == seal_.end()) return std::nullopt;
    return it->second;
}

}  // namespace sim::fatcard
