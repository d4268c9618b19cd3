// Session keys of the GM card and the cipher, MAC and hash streams that run on them. A session key lives
// until it is destroyed, its application closes or the card powers off.
#include "sim/gmcard/gm_card_os.h"

#include <algorithm>

namespace sim::gmcard {

using namespace fatcard;

namespace {

constexpr uint16_t kNotFound = 0x6A88;
constexpr uint16_t kDeviceIds = 0xFFFF;

}  // namespace

std::optional<crypto::Cipher> cipherOf(uint32_t code) {
    switch (code & ~0xFFu) {
    case 0x400: return crypto::Cipher::Sm4;
    case 0x80000100: return crypto::Cipher::Des;
    case 0x80000200: return crypto::Cipher::Des2;
    case 0x80000400: return crypto::Cipher::Des3;
    case 0x80000800: return crypto::Cipher::Aes128;
    case 0x80001000: return crypto::Cipher::Aes192;
    case 0x80002000: return crypto::Cipher::Aes256;
    default: return std::nullopt;  // SM1 and SSF33 are not offered by this card
    }
}

Response GmCardOs::setSymmKey(ByteView d, size_t at) {
    if (at != 0 && (d.size() < 3 || be16(d, 1) != d.size() - 3)) return Response::status(gsw::WrongLength);
    ByteView b = d.subspan(at);
    uint16_t status = 0;
    GmApp* a = nullptr;
    // Ids FFFF FFFF name the device itself: a key of no application, as a device-level import makes.
    const bool device = b.size() >= 4 && be16(b, 0) == kDeviceIds && be16(b, 2) == kDeviceIds;
    GmContainer* k = device ? nullptr : targetContainer(b, false, &status, &a);
    if (!device && k == nullptr) return Response::status(status);
    if (b.size() < 10 || be16(b, 8) != b.size() - 10) return Response::status(gsw::WrongLength);
    const uint32_t code = be32(b, 4);
    auto cipher = cipherOf(code);
    if (!cipher || crypto::keySize(*cipher) != b.size() - 10) return Response::status(gsw::WrongData);
    Bytes out;
    putBe16(out, addSessionKey(code, SecretBytes(b.subspan(10)), device ? kDeviceIds : a->id, device ? kDeviceIds : k->id));
    return Response::ok(std::move(out));
}

uint16_t GmCardOs::addSessionKey(uint32_t code, SecretBytes key, uint16_t app, uint16_t container) {
    SessionKey s;
    s.algCode = code;
    s.key = std::move(key);
    s.app = app, s.container = container;
    const uint16_t id = nextKeyId_++;
    keys_[id] = std::move(s);
    return id;
}

namespace {

// PKCS#1 v1.5 block type 2 around the key, raised to the public exponent.
std::optional<Bytes> rsaWrap(ByteView n, ByteView e, ByteView key, const std::function<Bytes(size_t)>& random) {
    if (n.size() < key.size() + 11) return std::nullopt;
    Bytes block{0x00, 0x02};
    for (Bytes r = random(n.size() - key.size() - 3); uint8_t b : r) block.push_back(b == 0 ? 0x5A : b);
    block.push_back(0);
    append(block, key);
    return crypto::rsaPublicRaw(n, e, block);
}

// The ECCCIPHERBLOB layout of an SM2 cipher C1 || C3 || C2: X and Y right-aligned in 64-byte fields.
Bytes cipherBlob(ByteView c) {
    Bytes out(32, 0);
    append(out, c.first(32));
    out.resize(96, 0);
    append(out, c.subspan(32, 32));
    append(out, c.subspan(64, 32));
    putBe32(out, uint32_t(c.size() - 96));
    append(out, c.subspan(96));
    return out;
}

}  // namespace

Response GmCardOs::rsaSessionKey(const Command& c) {
    // 80 5A: app, cnt, u32 algorithm, u32 bits, modulus, exponent; 80 5C: app, cnt, key id, u32 bits, modulus,
    // exponent.
    uint16_t status = 0;
    GmApp* a = nullptr;
    GmContainer* k = targetContainer(c.data, false, &status, &a);
    if (k == nullptr) return Response::status(status);
    const size_t at = c.ins == 0x5A ? 8 : 6;
    if (c.data.size() < at + 4) return Response::status(gsw::WrongLength);
    const size_t n = be32(c.data, at) / 8;
    if (c.data.size() != at + 4 + n + 4) return Response::status(gsw::WrongLength);
    ByteView modulus = ByteView(c.data).subspan(at + 4, n), e = ByteView(c.data).subspan(at + 4 + n, 4);
    Bytes out;
    const SessionKey* s = nullptr;
    if (c.ins == 0x5A) {
        auto cipher = cipherOf(be32(c.data, 4));
        if (!cipher) return Response::status(gsw::WrongData);
        const uint16_t id = addSessionKey(be32(c.data, 4), SecretBytes(random(crypto::keySize(*cipher))), a->id, k->id);
        putBe16(out, id);
        s = &keys_[id];
    } else {
        auto it = keys_.find(be16(c.data, 4));
        if (it == keys_.end() || it->second.app != a->id) return Response::status(kNotFound);
        s = &it->second;
    }
    auto wrapped = rsaWrap(modulus, e, s->key.view(), random_);
    if (!wrapped) return Response::status(gsw::WrongData);
    append(out, *wrapped);
    return Response::ok(std::move(out));
}

Response GmCardOs::readSessionKey(const Command& c) {
    // app, cnt, key id, u32 32, X, Y
    uint16_t status = 0;
    GmApp* a = nullptr;
    if (targetContainer(c.data, false, &status, &a) == nullptr) return Response::status(status);
    if (c.data.size() != 6 + 4 + 64 || be32(c.data, 6) != 32) return Response::status(gsw::WrongLength);
    auto it = keys_.find(be16(c.data, 4));
    if (it == keys_.end() || it->second.app != a->id) return Response::status(kNotFound);
    auto wrapped = crypto::sm2Encrypt(ByteView(c.data).subspan(10, 32), ByteView(c.data).subspan(42, 32), it->second.key.view());
    if (!wrapped) return Response::status(gsw::WrongData);
    return Response::ok(cipherBlob(*wrapped));
}

Response GmCardOs::importSessionKey(const Command& c) {
    // app, cnt, u32 algorithm, u32 length, the key SM2-enciphered to the container's exchange key.
    uint16_t status = 0;
    GmApp* a = nullptr;
    GmContainer* k = targetContainer(c.data, true, &status, &a);
    if (k == nullptr) return Response::status(status);
    if (c.data.size() < 12 || be32(c.data, 8) != c.data.size() - 12) return Response::status(gsw::WrongLength);
    auto cipher = cipherOf(be32(c.data, 4));
    if (!cipher) return Response::status(gsw::WrongData);
    if (!k->exchange) return Response::status(kNotFound);
    ByteView wrapped = ByteView(c.data).subspan(12);
    std::optional<Bytes> key;
    if (k->exchange->rsa) {
        // PKCS#1 type 2 for the exchange key.
        auto block = crypto::rsaPrivateRaw(k->exchange->rsaKey, wrapped);
        if (block && block->size() > 11 && (*block)[0] == 0 && (*block)[1] == 2) {
            auto sep = std::find(block->begin() + 2, block->end(), 0);
            if (sep != block->end()) key = Bytes(sep + 1, block->end());
        }
        if (block) OPENSSL_cleanse(block->data(), block->size());
    } else if (wrapped.size() > 104 && be32(wrapped, 0) == 256 && be32(wrapped, 100) == wrapped.size() - 104) {
        // bits, X, Y, HASH, u32 cipher length, cipher.
        key = crypto::sm2Decrypt(k->exchange->sm2, concat({wrapped.subspan(4, 96), wrapped.subspan(104)}));
    } else {
        key = crypto::sm2Decrypt(k->exchange->sm2, wrapped);
    }
    if (!key || key->size() != crypto::keySize(*cipher)) return Response::status(gsw::WrongData);
    Bytes out;
    putBe16(out, addSessionKey(be32(c.data, 4), SecretBytes(*key), a->id, k->id));
    OPENSSL_cleanse(key->data(), key->size());
    return Response::ok(std::move(out));
}

Response GmCardOs::sm2SessionKey(const Command& c) {
    uint16_t status = 0;
    GmApp* a = nullptr;
    GmContainer* k = targetContainer(c.data, false, &status, &a);
    if (k == nullptr) return Response::status(status);
    // app, cnt, u32 256, X, Y, u32 card algorithm
    if (c.data.size() != 4 + 4 + 64 + 4 || be32(c.data, 4) != 256) return Response::status(gsw::WrongLength);
    const uint32_t code = be32(c.data, 72);
    auto cipher = cipherOf(code);
    if (!cipher) return Response::status(gsw::WrongData);
    SecretBytes key(random(crypto::keySize(*cipher)));
    auto wrapped = crypto::sm2Encrypt(ByteView(c.data).subspan(8, 32), ByteView(c.data).subspan(40, 32), key.view());
    if (!wrapped) return Response::status(gsw::WrongData);
    const uint16_t id = addSessionKey(code, key, a->id, k->id);
    // bits, X, Y, HASH, u32 CipherLen, cipher, key id.
    Bytes out;
    putBe32(out, 256);
    append(out, ByteView(*wrapped).first(96));
    putBe32(out, sessionCipherLen.value_or(uint32_t(wrapped->size() - 96)));
    append(out, ByteView(*wrapped).subspan(96));
    putBe16(out, id);
    return Response::ok(std::move(out));
}

Response GmCardOs::extEncrypt(const Command& c) {
    // u32 32, X, Y, u32 length, data; answers the ECCCIPHERBLOB layout.
    const Bytes& d = c.data;
    if (d.size() < 72 || be32(d, 0) != 32 || be32(d, 68) != d.size() - 72) return Response::status(gsw::WrongLength);
    auto wrapped = crypto::sm2Encrypt(ByteView(d).subspan(4, 32), ByteView(d).subspan(36, 32), ByteView(d).subspan(72));
    if (!wrapped) return Response::status(gsw::WrongData);
    return Response::ok(cipherBlob(*wrapped));
}

Response GmCardOs::streamInit(const Command& c, SessionKey::Stream kind) {
    // app, cnt, key, u32 algorithm, u16 IV length, IV, u32 padding, u32 0
    const Bytes& d = c.data;
    if (d.size() < 12) return Response::status(gsw::WrongLength);
    const uint16_t ivLen = be16(d, 10);
    if (d.size() != size_t(20 + ivLen)) return Response::status(gsw::WrongLength);
    auto it = keys_.find(be16(d, 4));
    if (it == keys_.end() || it->second.app != be16(d, 0)) return Response::status(kNotFound);
    SessionKey& s = it->second;
    const uint32_t code = be32(d, 6);
    auto cipher = cipherOf(code);
    if (!cipher || cipherOf(s.algCode) != cipher) return Response::status(gsw::WrongData);
    const bool cbc = (code & 0xFF) == 0x02 || kind == SessionKey::Stream::Mac;
    if (cbc && ivLen != crypto::blockSize(*cipher)) return Response::status(gsw::WrongData);
    s.stream = kind;
    s.iv.assign(d.begin() + 12, d.begin() + 12 + ivLen);
    s.padding = be32(d, 12 + ivLen) == 1;
    s.pending.clear();
    s.algCode = code;
    return Response::status(gsw::Ok);
}

Response GmCardOs::streamStep(const Command& c, SessionKey::Stream kind, bool final) {
    const Bytes& d = c.data;
    if (d.size() < 6) return Response::status(gsw::WrongLength);
    auto it = keys_.find(be16(d, 4));
    if (it == keys_.end() || it->second.app != be16(d, 0)) return Response::status(kNotFound);
    SessionKey& s = it->second;
    if (s.stream != kind) return Response::status(gsw::ConditionsNotSatisfied);
    const crypto::Cipher cipher = *cipherOf(s.algCode);
    const size_t block = crypto::blockSize(cipher);
    const bool cbc = (s.algCode & 0xFF) == 0x02;
    append(s.pending, ByteView(d).subspan(6));
    // What goes through the cipher now: whole blocks; a padded decryption keeps its last block back until the end.
    size_t take = s.pending.size() / block * block;
    if (!final && kind == SessionKey::Stream::Decrypt && s.padding && take == s.pending.size() && take != 0) take -= block;
    if (final && kind == SessionKey::Stream::Encrypt && s.padding) {
        const size_t pad = block - s.pending.size() % block;
        s.pending.insert(s.pending.end(), pad, uint8_t(pad));
        take = s.pending.size();
    }
    if (final && take != s.pending.size()) {
        s.stream = SessionKey::Stream::None;
        return Response::status(gsw::WrongLength);
    }
    Bytes chunk(s.pending.begin(), s.pending.begin() + long(take));
    s.pending.erase(s.pending.begin(), s.pending.begin() + long(take));
    Bytes out;
    if (!chunk.empty()) {
        auto r = kind == SessionKey::Stream::Decrypt ? crypto::decrypt(cipher, cbc, s.key.view(), s.iv, chunk)
                                                     : crypto::encrypt(cipher, cbc || kind == SessionKey::Stream::Mac,
                                                                       s.key.view(), s.iv, chunk);
        if (!r) return Response::status(gsw::WrongData);
        if (cbc || kind == SessionKey::Stream::Mac)
            s.iv.assign((kind == SessionKey::Stream::Decrypt ? chunk : *r).end() - long(block),
                        (kind == SessionKey::Stream::Decrypt ? chunk : *r).end());
        if (kind != SessionKey::Stream::Mac) out = std::move(*r);
    }
    if (final) {
        if (kind == SessionKey::Stream::Mac) out = s.iv;
        if (kind == SessionKey::Stream::Decrypt && s.padding) {
            const size_t pad = out.empty() ? 0 : out.back();
            if (pad == 0 || pad > block || pad > out.size()) return Response::status(gsw::WrongData);
            out.resize(out.size() - pad);
        }
        s.stream = SessionKey::Stream::None;
    }
    return Response::ok(std::move(out));
}

Response GmCardOs::destroySession(const Command& c) {
    if (c.data.size() != 6) return Response::status(gsw::WrongLength);
    auto it = keys_.find(be16(c.data, 4));
    if (it == keys_.end() || it->second.app != be16(c.data, 0)) return Response::status(kNotFound);
    keys_.erase(it);
    return Response::status(gsw::Ok);
}

Response GmCardOs::hashInit(const Command& c) {
    static const char* names[] = {"", "SM3", "SHA1", "SHA256", "SHA384", "SHA512"};
    if (c.p2 < 1 || c.p2 > 5) return Response::status(gsw::WrongP1P2);
    hashData_.clear();
    if (c.p2 == 1) {
        // u32 32, X, Y, u32 identity length, identity: the digest starts from the signer's Z value.
        const Bytes& d = c.data;
        if (d.size() < 72 || be32(d, 0) != 32 || be32(d, 68) != d.size() - 72) return Response::status(gsw::WrongLength);
        hashData_ = crypto::sm2Za(ByteView(d).subspan(72), ByteView(d).subspan(4, 32), ByteView(d).subspan(36, 32));
    }
    hashAlg_ = names[c.p2];
    return Response::status(gsw::Ok);
}

Response GmCardOs::hashStep(const Command& c, bool final, bool whole) {
    if (!hashAlg_) return Response::status(gsw::ConditionsNotSatisfied);
    append(hashData_, c.data);
    (void)whole;
    if (!final) return Response::status(gsw::Ok);
    Bytes digest = crypto::digest(hashAlg_->c_str(), hashData_);
    hashAlg_.reset();
    hashData_.clear();
    return Response::ok(std::move(digest));
}

}  // namespace sim::gmcard
