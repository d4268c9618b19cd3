// Envelope key import (80 FA): a key pair enciphered under a session key, the session key wrapped to one of
// the card's private keys (or given as is), written into a pair of key files.
#include "sim/fatcard/fat_card_os.h"

#include <algorithm>
#include <map>

namespace sim::fatcard {

namespace {

constexpr uint8_t kSm2Kind = 128;

// Key kinds: 0 RSA-1024, 1 RSA-2048, 2 RSA-4096, 128 SM2.
size_t modulusBytes(uint8_t kind) { return kind == 0 ? 128 : kind == 1 ? 256 : kind == 2 ? 512 : 0; }

std::optional<crypto::Cipher> sessionCipher(uint8_t algorithm) {
    switch (algorithm) {
    case 1:  // the hosts send code 1 with a three-key triple-DES session key
    case 2: return crypto::Cipher::Des3;
    case 5: return crypto::Cipher::Aes128;
    case 6: return crypto::Cipher::Aes192;
    case 7: return crypto::Cipher::Aes256;
    case 8: return crypto::Cipher::Sm4;
    default: return std::nullopt;
    }
}

// {tag, u16 length, value} fields; nullopt when a length runs past the data.
std::optional<std::map<uint8_t, Bytes>> longTlvs(ByteView d) {
    std::map<uint8_t, Bytes> out;
    size_t i = 0;
    while (i < d.size()) {
        if (i + 3 > d.size()) return std::nullopt;
        size_t length = be16(d, i + 1);
        if (i + 3 + length > d.size()) return std::nullopt;
        out[d[i]] = Bytes(d.begin() + long(i) + 3, d.begin() + long(i) + 3 + long(length));
        i += 3 + length;
    }
    return out;
}

}  // namespace

// P1 00: the whole import. P1 01, 02, 03: an RSA-4096 import in three parts (head with the wrapped key, then
// the enciphered key in two pieces). Head: four flag bytes, algorithm (0: no session key, the private key comes
// plain or, for SM2 and longer than 96 bytes, enciphered to the wrapping key; else the card cipher code of the session key), kind,
// wrapping key file (0: the temporary key pair when the card holds one, else none), public and private key
// files; then C0 wrapped session key, C1 enciphered private key, C2 public point (SM2, optional). The private
// key is d (32 bytes, or 64 or 96 with d last) for SM2 and a DER RSAPrivateKey or p, q, dp, dq, qinv for RSA.
Response FatCardOs::importEnvelope(const Command& c) {
    if (c.p2 != 0x02 || c.p1 > 3) return Response::status(sw::WrongP1P2);
    if (c.p1 == 0x02 || c.p1 == 0x03) {
        if (!envelope_ || envelope_->kind != 2) return Response::status(sw::ConditionsNotSatisfied);
        auto fields = longTlvs(c.data);
        if (!fields || !fields->count(0xC1)) {
            envelope_.reset();
            return Response::status(sw::WrongData);
        }
        append(envelope_->enciphered, (*fields)[0xC1]);
        return c.p1 == 0x02 ? Response::status(sw::Ok) : finishImport();
    }
    envelope_.reset();
    ByteView d = c.data;
    if (d.size() < 12) return Response::status(sw::WrongLength);
    Envelope e;
    e.algorithm = d[4];
    e.kind = d[5];
    e.wrappingFid = be16(d, 6);
    e.publicFid = be16(d, 8);
    e.privateFid = be16(d, 10);
    if (e.kind != kSm2Kind && !modulusBytes(e.kind)) return Response::status(sw::WrongData);
    if ((c.p1 == 0x01) != (e.kind == 2)) return Response::status(sw::WrongP1P2);
    if ((e.publicFid & 0xF000) != fid::PublicKeyBase || e.privateFid != e.publicFid + 0x1000 ||
        !state_.files.count(e.publicFid) || !state_.files.count(e.privateFid))
        return Response::status(sw::FileNotFound);
    auto fields = longTlvs(d.subspan(12));
    if (!fields) return Response::status(sw::WrongData);
    e.wrappedKey = (*fields)[0xC0];
    e.enciphered = (*fields)[0xC1];
    e.publicPoint = (*fields)[0xC2];
    envelope_ = std::move(e);
    return c.p1 == 0x01 ? Response::status(sw::Ok) : finishImport();
}

// Opens what was enciphered to `wrapping`: RSA with PKCS#1 v1.5 type 2, SM2 in the card's declared order.
std::optional<Bytes> FatCardOs::openWrapped(const CardKey& wrapping, ByteView wrapped) const {
    std::optional<Bytes> plain;
    if (wrapping.rsa) {
        auto block = crypto::rsaPrivateRaw(wrapping.rsaKey, wrapped);
        // PKCS#1 v1.5 type 2: 00 02, at least 8 non-zero bytes, 00, the key.
        if (block && block->size() > 11 && (*block)[0] == 0 && (*block)[1] == 2) {
            auto zero = std::find(block->begin() + 2, block->end(), 0);
            if (zero != block->end() && zero - block->begin() >= 10) plain = Bytes(zero + 1, block->end());
        }
        if (block) OPENSSL_cleanse(block->data(), block->size());
        return plain;
    }
    Bytes ordered(wrapped.begin(), wrapped.end());
    if (!(state_.flagByte & 0x01) && ordered.size() > 96)  // the card's declared order is C1 C2 C3
        ordered = concat({wrapped.first(64), wrapped.last(32), wrapped.subspan(64, wrapped.size() - 96)});
    return crypto::sm2Decrypt(wrapping.sm2, ordered);
}

Response FatCardOs::finishImport() {
    Envelope e = std::move(*envelope_);
    envelope_.reset();
    // The wrapping key: a key file's private key, or with file 0 the temporary key pair the card holds (used
    // up by this import); with file 0 and no temporary key the session key comes plain.
    std::optional<CardKey> wrapping;
    if (e.wrappingFid != 0) {
        if (auto refused = privateKeyGate(e.wrappingFid)) return *refused;
        wrapping = loadPrivateKey(e.wrappingFid);
        if (!wrapping) return Response::status(sw::DataNotFound);
    } else if (tempKey_) {
        wrapping = std::move(tempKey_);
        tempKey_.reset();
    }
    if (e.algorithm != 0) {
        auto cipher = sessionCipher(e.algorithm);
        if (!cipher) return Response::status(sw::WrongData);
        SecretBytes sessionKey;
        if (!wrapping) {
            sessionKey.assign(e.wrappedKey);
        } else {
            std::optional<Bytes> plain = openWrapped(*wrapping, e.wrappedKey);
            if (!plain) return Response::status(sw::WrongData);
            sessionKey.assign(*plain);
            OPENSSL_cleanse(plain->data(), plain->size());
        }
        if (sessionKey.size() != crypto::keySize(*cipher)) return Response::status(sw::WrongData);
        auto opened = crypto::decrypt(*cipher, false, sessionKey.view(), {}, e.enciphered);
        if (!opened) return Response::status(sw::WrongData);
        OPENSSL_cleanse(e.enciphered.data(), e.enciphered.size());
        e.enciphered = std::move(*opened);
    } else if (wrapping && e.kind == kSm2Kind && !wrapping->rsa && e.enciphered.size() > 96) {
        // No session key and longer than any plain form (d, or X Y d): the SM2 key itself is enciphered to the
        // wrapping key.
        std::optional<Bytes> plain = openWrapped(*wrapping, e.enciphered);
        if (!plain) return Response::status(sw::WrongData);
        OPENSSL_cleanse(e.enciphered.data(), e.enciphered.size());
        e.enciphered = std::move(*plain);
    }

    CardKey key;
    ByteView material = e.enciphered;
    if (e.kind == kSm2Kind) {
        if (material.size() == 64 || material.size() == 96) material = material.last(32);  // d after X, Y
        auto pair = material.size() == 32 ? crypto::sm2FromPrivate(material) : std::nullopt;
        if (!pair || (!e.publicPoint.empty() && e.publicPoint != concat({pair->x, pair->y})))
            return Response::status(sw::WrongData);
        key.sm2 = std::move(*pair);
    } else {
        // A DER RSAPrivateKey (with block padding after it), or the CRT parts p, q, dp, dq, qinv.
        size_t half = modulusBytes(e.kind) / 2;
        std::optional<crypto::RsaKey> rsa;
        if (!material.empty() && material[0] == 0x30)
            rsa = crypto::rsaFromDer(material, 2 * half);
        else if (material.size() >= 5 * half)
            rsa = crypto::rsaFromCrt(material.subspan(0, half), material.subspan(half, half),
                                     material.subspan(2 * half, half), material.subspan(3 * half, half),
                                     material.subspan(4 * half, half));
        if (!rsa) return Response::status(sw::WrongData);
        key.rsa = true;
        key.rsaKey = std::move(*rsa);
    }
    OPENSSL_cleanse(e.enciphered.data(), e.enciphered.size());
    storeKeyPair(unsigned(e.publicFid - fid::PublicKeyBase + 1), key);
    return Response::status(sw::Ok);
}

}  // namespace sim::fatcard
