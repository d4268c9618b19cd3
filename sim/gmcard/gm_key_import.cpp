// Key imports of the GM card beyond the SM2 envelope: a plain key into the exchange slot (EF with a zero
// flags byte: u32 bits, then SM2 X and Y or D, or an RSA modulus, 4-byte exponent and optionally D, P, Q, DP,
// DQ, QINV), and an enveloped RSA pair (80 56, or EF format 02 in one part or three parts for RSA-4096).
//
// The RSA envelope: u32 symmetric algorithm code, u32 length and the symmetric key wrapped (PKCS#1 type 2)
// for the container's RSA key, u32 bits, u32 length and the private key enciphered with the symmetric key in
// ECB: a PKCS#1 RSAPrivateKey in DER, or modulus, 4-byte exponent, D, P, Q, DP, DQ, QINV; zero-filled to a
// whole block.
#include "sim/gmcard/gm_card_os.h"

#include <algorithm>

namespace sim::gmcard {

using namespace fatcard;

namespace {

constexpr uint16_t kNotFound = 0x6A88;
constexpr uint8_t kIntoSigning = 0x02, kWrappedBySigning = 0x04;
constexpr uint8_t kPlainPrivate = 0x01, kPlainSm2 = 0x80;

// The key of a PKCS#1 type 2 block.
std::optional<Bytes> unpadType2(ByteView block) {
    if (block.size() < 11 || block[0] != 0 || block[1] != 2) return std::nullopt;
    auto sep = std::find(block.begin() + 2, block.end(), 0);
    if (sep == block.end() || sep - block.begin() < 10) return std::nullopt;
    return Bytes(sep + 1, block.end());
}

// The RSA pair of modulus, exponent and the private parts (m, 4, m, then m/2 five times).
std::optional<GmKeyPair> rsaPairFrom(ByteView v, size_t m, bool withPrivate) {
    if (v.size() < m + 4 + (withPrivate ? m + 5 * (m / 2) : 0)) return std::nullopt;
    GmKeyPair pair;
    pair.rsa = true;
    if (!withPrivate) {
        pair.rsaKey.n.assign(v.begin(), v.begin() + long(m));
        pair.rsaKey.e.assign(v.begin() + long(m), v.begin() + long(m + 4));
        return pair;
    }
    const size_t h = m / 2, at = 2 * m + 4;
    auto key = crypto::rsaFromCrt(v.subspan(at, h), v.subspan(at + h, h), v.subspan(at + 2 * h, h),
                                  v.subspan(at + 3 * h, h), v.subspan(at + 4 * h, h));
    if (!key || key->n.size() != m || !std::equal(key->n.begin(), key->n.end(), v.begin())) return std::nullopt;
    pair.rsaKey = std::move(*key);
    return pair;
}

// The enveloped pair as GM/T 0016 clients send it, a PKCS#1 RSAPrivateKey (DER, zero-filled to a whole
// block), or the card's own list of parts. A DER structure starts with 30; a modulus of m bytes starts with
// its top bit set.
std::optional<GmKeyPair> rsaPairFromEnvelope(ByteView v, size_t m) {
    if (v.empty() || v[0] != 0x30) return rsaPairFrom(v, m, true);
    auto key = crypto::rsaFromDer(v, m);
    if (!key) return std::nullopt;
    GmKeyPair pair;
    pair.rsa = true;
    pair.rsaKey = std::move(*key);
    return pair;
}

}  // namespace

Response GmCardOs::importPlainKey(GmContainer& k, ByteView d) {
    const uint8_t flags = d[10];
    ByteView body = d.subspan(15);
    if (body.size() < 4) return Response::status(gsw::WrongLength);
    const size_t m = be32(body, 0) / 8;
    ByteView v = body.subspan(4);
    if ((flags & kPlainSm2) != 0) {
        if (m != 32) return Response::status(gsw::WrongData);
        GmKeyPair pair;
        if ((flags & kPlainPrivate) != 0) {
            if (v.size() != 32) return Response::status(gsw::WrongLength);
            auto sm2 = crypto::sm2FromPrivate(v);
            if (!sm2) return Response::status(gsw::WrongData);
            pair.sm2 = std::move(*sm2);
        } else {
            if (v.size() != 64) return Response::status(gsw::WrongLength);
            pair.sm2.x.assign(v.begin(), v.begin() + 32);
            pair.sm2.y.assign(v.begin() + 32, v.end());
        }
        k.exchange = std::move(pair);
        return Response::status(gsw::Ok);
    }
    if (m != 128 && m != 256 && m != 512) return Response::status(gsw::WrongData);
    auto pair = rsaPairFrom(v, m, (flags & kPlainPrivate) != 0);
    if (!pair) return Response::status(gsw::WrongData);
    k.exchange = std::move(*pair);
    return Response::status(gsw::Ok);
}

Response GmCardOs::importRsaCommand(const Command& c) {
    uint16_t status = 0;
    GmContainer* k = targetContainer(c.data, true, &status);
    if (k == nullptr) return Response::status(status);
    // 80 56: the exchange pair, wrapped for the signing key.
    return importRsaBody(*k, ByteView(c.data).subspan(4), true, false);
}

Response GmCardOs::importRsaPart(GmContainer& k, uint16_t part, uint8_t flags, ByteView body) {
    const bool bySign = (flags & kWrappedBySigning) != 0, intoSign = (flags & kIntoSigning) != 0;
    switch (part) {
    case 0: rsaImportParts_.clear(); return importRsaBody(k, body, bySign, intoSign);
    case 1: rsaImportParts_.assign(body.begin(), body.end()); return Response::status(gsw::Ok);
    case 2:
        if (rsaImportParts_.empty() || body.size() < 8 || be32(body, 0) != 4096 || be32(body, 4) != body.size() - 8)
            return Response::status(gsw::WrongData);
        append(rsaImportParts_, body.subspan(8));
        partTwoSeen_ = true;
        return Response::status(gsw::Ok);
    case 3: {
        if (!partTwoSeen_ || rsaImportParts_.size() < 8) return Response::status(gsw::ConditionsNotSatisfied);
        partTwoSeen_ = false;
        const size_t wrappedEnd = 8 + be32(rsaImportParts_, 4);
        if (wrappedEnd > rsaImportParts_.size()) return Response::status(gsw::WrongData);
        Bytes whole(rsaImportParts_.begin(), rsaImportParts_.begin() + long(wrappedEnd));
        ByteView first = ByteView(rsaImportParts_).subspan(wrappedEnd);
        putBe32(whole, 4096);
        putBe32(whole, uint32_t(first.size() + body.size()));
        append(whole, first);
        append(whole, body);
        OPENSSL_cleanse(rsaImportParts_.data(), rsaImportParts_.size());
        rsaImportParts_.clear();
        Response r = importRsaBody(k, whole, bySign, intoSign);
        OPENSSL_cleanse(whole.data(), whole.size());
        return r;
    }
    default: return Response::status(gsw::WrongP1P2);
    }
}

Response GmCardOs::importRsaBody(GmContainer& k, ByteView b, bool wrappedBySign, bool intoSign) {
    if (b.size() < 8) return Response::status(gsw::WrongLength);
    auto cipher = cipherOf(be32(b, 0));
    const size_t wlen = be32(b, 4);
    if (!cipher || b.size() < 16 + wlen) return Response::status(gsw::WrongData);
    ByteView wrapped = b.subspan(8, wlen);
    const size_t m = be32(b, 8 + wlen) / 8;
    const size_t dlen = be32(b, 12 + wlen);
    if (b.size() != 16 + wlen + dlen || (m != 128 && m != 256 && m != 512)) return Response::status(gsw::WrongLength);
    const std::optional<GmKeyPair>& wrapping = wrappedBySign ? k.sign : k.exchange;
    if (!wrapping || !wrapping->rsa) return Response::status(kNotFound);
    auto block = crypto::rsaPrivateRaw(wrapping->rsaKey, wrapped);
    if (!block) return Response::status(gsw::WrongData);
    auto symmetric = unpadType2(*block);
    OPENSSL_cleanse(block->data(), block->size());
    if (!symmetric || symmetric->size() != crypto::keySize(*cipher)) return Response::status(gsw::WrongData);
    auto plain = crypto::decrypt(*cipher, false, *symmetric, {}, b.subspan(16 + wlen, dlen));
    OPENSSL_cleanse(symmetric->data(), symmetric->size());
    if (!plain) return Response::status(gsw::WrongData);
    auto pair = rsaPairFromEnvelope(*plain, m);
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!pair) return Response::status(gsw::WrongData);
    (intoSign ? k.sign : k.exchange) = std::move(*pair);
    return Response::status(gsw::Ok);
}

}  // namespace sim::gmcard
