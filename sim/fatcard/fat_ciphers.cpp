// Session ciphers (80 CC 01..04) and card hashing (80 CC 06..08).
#include "sim/fatcard/fat_card_os.h"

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
        if (c.p1 == 0x04) return Response::status(sw::DataNotFound);  // the card holds no stored session keys
        ByteView rest = ByteView(c.data).subspan(1);
        if (rest.size() != keyLength && rest.size() != keyLength + block) return Response::status(sw::WrongLength);
        CipherSession s{int(*cipher), c.data[0], SecretBytes(rest.first(keyLength)), {}};
        s.chain = rest.size() > keyLength ? Bytes(rest.begin() + long(keyLength), rest.end()) : Bytes(block, 0);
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
