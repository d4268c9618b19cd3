// Session ciphers (80 CC 01..04) and card hashing (80 CC 06..08).
#include "sim/fatcard/fat_card_os.h"

#include <variant>

namespace sim::fatcard {

namespace {

using crypto::Cipher;

// Card cipher codes; SSF33 (3) and SM1 (4) are not offered by this card.
std::optional<Cipher> cipherOf(uint8_t code) {
    switch (code) {
    case 0: return Cipher::Des2;
    case 1: return Cipher::Des;
    case 2: return Cipher::Des3;
    case 5: return Cipher::Aes128;
    case 6: return Cipher::Aes192;
    case 7: return Cipher::Aes256;
    case 8: return Cipher::Sm4;
    default: return std::nullopt;
    }
}

// Card hash codes of 80 CC 06..08.
std::optional<HashKind> hashOf(uint8_t code) {
    switch (code) {
    case 0xC1: return HashKind::Sha1;
    case 0xC2: return HashKind::Sha256;
    case 0xC3: return HashKind::Sha384;
    case 0xC4: return HashKind::Sha512;
    case 0xC5: return HashKind::Sm3;
    case 0xC6: return HashKind::Md5;
    default: return std::nullopt;
    }
}

}  // namespace

// 80 CC 01 code Lc mode key [IV] | 80 CC 04 code Lc mode keyRef [IV]; 80 CC 02 (update) / 03 (final) code data.
// Modes: 0/1 ECB encrypt/decrypt, 2/3 CBC encrypt/decrypt, 4 CBC-MAC (the host pads; the final answers the MAC
// block). Data must be whole blocks.
Response FatCardOs::cipherCommand(const Command& c) {
    auto cipher = cipherOf(c.p2);
    if (!cipher) return Response::status(sw::FunctionNotSupported);
    const size_t block = crypto::blockSize(*cipher), keyLength = crypto::keySize(*cipher);
    if (c.p1 == 0x01 || c.p1 == 0x04) {
        ciphers_.erase(c.p2);
        if (c.data.empty() || c.data[0] > 4) return Response::status(sw::WrongData);
        ByteView rest = ByteView(c.data).subspan(1);
        SecretBytes key;
        if (c.p1 == 0x04) {
            // A key held by the card: only the key agreed with 80 85 / 80 87 (reference FF) exists here.
            if (rest.empty() || rest[0] != 0xFF || !agreedKey_ || agreedKey_->code != c.p2)
                return Response::status(sw::DataNotFound);
            key = agreedKey_->key;
            rest = rest.subspan(1);
            if (!rest.empty() && rest.size() != block) return Response::status(sw::WrongLength);
        } else {
            if (rest.size() != keyLength && rest.size() != keyLength + block) return Response::status(sw::WrongLength);
            key.assign(rest.first(keyLength));
            rest = rest.subspan(keyLength);
        }
        CipherSession s{int(*cipher), c.data[0], key, {}};
        s.chain = rest.empty() ? Bytes(block, 0) : Bytes(rest.begin(), rest.end());
        ciphers_[c.p2] = std::move(s);
        return Response::status(sw::Ok);
    }
    if (c.p1 != 0x02 && c.p1 != 0x03) return Response::status(sw::WrongP1P2);
    auto it = ciphers_.find(c.p2);
    if (it == ciphers_.end()) return Response::status(sw::ConditionsNotSatisfied);
    CipherSession& s = it->second;
    if (c.data.size() % block != 0) return Response::status(sw::WrongLength);
    Bytes out;
    if (!c.data.empty()) {
        bool decrypting = s.mode == 1 || s.mode == 3;
        bool cbc = s.mode >= 2;
        auto result = decrypting ? crypto::decrypt(*cipher, cbc, s.key.view(), s.chain, c.data)
                                 : crypto::encrypt(*cipher, cbc, s.key.view(), s.chain, c.data);
        if (!result) return Response::status(sw::WrongData);
        if (cbc) s.chain.assign((decrypting ? c.data.end() : result->end()) - long(block),
                                decrypting ? c.data.end() : result->end());
        if (s.mode != 4) out = std::move(*result);
    }
    if (c.p1 == 0x03) {
        if (s.mode == 4) out = s.chain;
        ciphers_.erase(it);
    }
    return Response::ok(std::move(out));
}

namespace {

// TLVs with one-byte lengths; nullopt when a length runs past the data.
std::optional<std::map<uint8_t, Bytes>> shortTlvs(ByteView d) {
    std::map<uint8_t, Bytes> out;
    size_t i = 0;
    while (i < d.size()) {
        if (i + 2 > d.size() || i + 2 + d[i + 1] > d.size()) return std::nullopt;
        out[d[i]] = Bytes(d.begin() + long(i) + 2, d.begin() + long(i) + 2 + d[i + 1]);
        i += 2 + d[i + 1];
    }
    return out;
}

}  // namespace

// SM2 key agreement. 80 83 00 code: key id and the initiator's own identity; answers its temporary public key.
// 80 85 00 code: the responder's whole side (C0 key id, C1 peer identity, C2 peer key, C3 peer temporary key,
// C4 own identity); answers its temporary key and keeps the agreed key. 80 87 00 00: the initiator's end
// (C0 peer identity, C1 peer key, C2 peer temporary key); keeps the agreed key. Empty identities are the
// default identity.
Response FatCardOs::keyAgreement(const Command& c) {
    auto identity = [](const Bytes& id) { return id.empty() ? crypto::sm2DefaultId() : id; };
    auto point = [](const std::map<uint8_t, Bytes>& t, uint8_t tag) -> std::optional<ByteView> {
        auto it = t.find(tag);
        if (it == t.end() || it->second.size() != 64) return std::nullopt;
        return ByteView(it->second);
    };
    auto keyLengthOf = [](uint8_t code) -> size_t {
        auto cipher = cipherOf(code);
        return cipher ? crypto::keySize(*cipher) : 0;
    };
    auto ownKey = [this](uint16_t keyFid) -> std::variant<Response, CardKey> {
        if (auto refused = privateKeyGate(keyFid)) return *refused;
        auto key = loadPrivateKey(keyFid);
        if (!key || key->rsa) return Response::status(sw::DataNotFound);
        return std::move(*key);
    };
    if (c.ins == 0x83) {
        agreement_.reset();
        if (c.data.size() < 2) return Response::status(sw::WrongLength);
        if (!keyLengthOf(c.p2)) return Response::status(sw::WrongP1P2);
        auto key = ownKey(be16(c.data, 0));
        if (auto* r = std::get_if<Response>(&key)) return *r;
        Agreement a{be16(c.data, 0), c.p2, Bytes(c.data.begin() + 2, c.data.end()), crypto::sm2Generate()};
        CardKey temp;
        temp.sm2 = a.temp;
        agreement_ = std::move(a);
        return Response::ok(publicBlock(temp));
    }
    auto tlvs = shortTlvs(c.data);
    if (!tlvs) return Response::status(sw::WrongData);
    if (c.ins == 0x85) {
        auto keyId = tlvs->find(0xC0);
        auto peer = point(*tlvs, 0xC2), peerTemp = point(*tlvs, 0xC3);
        size_t length = keyLengthOf(c.p2);
        if (keyId == tlvs->end() || keyId->second.size() != 2 || !peer || !peerTemp) return Response::status(sw::WrongData);
        if (!length) return Response::status(sw::WrongP1P2);
        auto key = ownKey(be16(keyId->second, 0));
        if (auto* r = std::get_if<Response>(&key)) return *r;
        const crypto::Sm2KeyPair& own = std::get<CardKey>(key).sm2;
        crypto::Sm2KeyPair temp = crypto::sm2Generate();
        Bytes zInitiator = crypto::sm2Za(identity((*tlvs)[0xC1]), peer->first(32), peer->subspan(32));
        Bytes zResponder = crypto::sm2Za(identity((*tlvs)[0xC4]), own.x, own.y);
        auto agreed = crypto::sm2KeyExchange(own, temp, peer->first(32), peer->subspan(32), peerTemp->first(32),
                                             peerTemp->subspan(32), zInitiator, zResponder, length);
        if (!agreed) return Response::status(sw::WrongData);
        agreedKey_ = AgreedKey{c.p2, SecretBytes(*agreed)};
        OPENSSL_cleanse(agreed->data(), agreed->size());
        CardKey answer;
        answer.sm2 = temp;
        return Response::ok(publicBlock(answer));
    }
    if (!agreement_) return Response::status(sw::ConditionsNotSatisfied);
    Agreement a = std::move(*agreement_);
    agreement_.reset();
    auto peer = point(*tlvs, 0xC1), peerTemp = point(*tlvs, 0xC2);
    if (!peer || !peerTemp) return Response::status(sw::WrongData);
    auto key = ownKey(a.keyFid);
    if (auto* r = std::get_if<Response>(&key)) return *r;
    const crypto::Sm2KeyPair& own = std::get<CardKey>(key).sm2;
    Bytes zInitiator = crypto::sm2Za(identity(a.ownId), own.x, own.y);
    Bytes zResponder = crypto::sm2Za(identity((*tlvs)[0xC0]), peer->first(32), peer->subspan(32));
    auto agreed = crypto::sm2KeyExchange(own, a.temp, peer->first(32), peer->subspan(32), peerTemp->first(32),
                                         peerTemp->subspan(32), zInitiator, zResponder, keyLengthOf(a.code));
    if (!agreed) return Response::status(sw::WrongData);
    agreedKey_ = AgreedKey{a.code, SecretBytes(*agreed)};
    OPENSSL_cleanse(agreed->data(), agreed->size());
    return Response::status(sw::Ok);
}

// 80 CC 06 code [mid value || byte count (4 or 8 bytes, big-endian)] starts a hash, optionally where the host
// stopped; 07 adds data; 08 adds the last data and answers the digest.
Response FatCardOs::hashCommand(const Command& c) {
    auto kind = hashOf(c.p2);
    if (!kind) return Response::status(sw::FunctionNotSupported);
    if (c.p1 == 0x06) {
        hashes_.erase(c.p2);
        std::unique_ptr<ResumableHash> h;
        size_t mid = hashInfo(*kind).mid;
        if (c.data.empty()) {
            h = ResumableHash::start(*kind);
        } else if (c.data.size() == mid + 4 || c.data.size() == mid + 8) {
            ByteView count = ByteView(c.data).subspan(mid);
            uint64_t n = count.size() == 4 ? be32(count, 0) : uint64_t(be32(count, 0)) << 32 | be32(count, 4);
            h = ResumableHash::start(*kind, ByteView(c.data).first(mid), n);
        }
        if (!h) return Response::status(sw::WrongData);
        hashes_[c.p2] = std::move(h);
        return Response::status(sw::Ok);
    }
    auto it = hashes_.find(c.p2);
    if (it == hashes_.end()) return Response::status(sw::ConditionsNotSatisfied);
    it->second->update(c.data);
    if (c.p1 == 0x07) return Response::status(sw::Ok);
    if (c.p1 != 0x08) return Response::status(sw::WrongP1P2);
    Bytes digest = it->second->finish();
    hashes_.erase(it);
    return Response::ok(std::move(digest));
}

}  // namespace sim::fatcard
