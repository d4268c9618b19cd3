// Containers, key pairs, certificates and private-key operations of the GM card. Key generation, imports,
// certificate writes, container creation and deletion and every private-key operation need the user PIN
// verified in the application (6982 otherwise).
#include "sim/gmcard/gm_card_os.h"

#include <algorithm>

namespace sim::gmcard {

using namespace fatcard;

namespace {

// One status serves for a missing container, an empty key slot, a key of the wrong kind and an
// empty certificate, so the host cannot tell these cases apart.
constexpr uint16_t kNotFound = 0x6A88;

// Takes the rest of the data as the name. No terminator or length is looked for, so a trailing
// zero byte would become part of the name and make it differ from the stored one.
std::string nameAt(ByteView d, size_t at) { return std::string(d.begin() + long(at), d.end()); }

// The rsa flag keeps the default of GmKeyPair, which has to mean SM2 because publicPart and the
// key operations choose their branch by it.
GmKeyPair newSm2() {
    GmKeyPair k;
    k.sm2 = crypto::sm2Generate();
    return k;
}

// SM2 gives X followed by Y. RSA gives the modulus alone, so a caller that has to report the
// exponent adds it itself, as readPublicKey does.
Bytes publicPart(const GmKeyPair& k) {
    if (!k.rsa) return concat({k.sm2.x, k.sm2.y});
    Bytes n = k.rsaKey.n;
    return n;
}

// Brings a big-endian number to n bytes without changing its value when it is short: the exponent
// 01 00 01 with n = 4 becomes 00 01 00 01. A longer input loses its leading bytes and keeps the
// last n.
Bytes leftPad(ByteView v, size_t n) {
    Bytes out(n > v.size() ? n - v.size() : 0, 0);
    append(out, v.size() > n ? v.last(n) : v);
    return out;
}

// The data a PKCS#1 signature covers under P1 1: the DigestInfo of the P2 hash in front of the digest.
std::optional<Bytes> signedMessage(const Command& c, ByteView data) {
    Bytes message;
    if (c.p1 == 1) {
        static const char* names[] = {"", "SM3", "SHA1", "SHA256", "SHA384", "SHA512"};
        // P2 is the index into names, so 3 puts the SHA256 prefix in front of the data. Outside 2
        // to 5 the result is nullopt, which rsaSign and verifySignature answer with WrongP1P2.
        if (c.p2 < 2 || c.p2 > 5) return std::nullopt;
        message = crypto::digestInfoPrefix(names[c.p2]);
    }
    // With P1 other than 1 no prefix was added, and the message is the data as sent.
    append(message, data);
    return message;
}

Bytes lengthPrefixed(ByteView v) {
    Bytes out;
    putBe32(out, uint32_t(v.size()));
    append(out, v);
    return out;
}

}  // namespace

// The pointer leads into app.containers, so it must not be kept across createContainer's push_back
// or deleteContainer's erase.
GmContainer* GmCardOs::containerOf(GmApp& app, uint16_t id) {
    for (GmContainer& c : app.containers)
        if (c.id == id) return &c;
    return nullptr;
}

// Common entry of the container commands: bytes 0-1 name the application, bytes 2-3 the container.
// On failure it returns nullptr with the answer in *status, which the caller sends back unchanged.
// appOut is optional and is written only on success.
GmContainer* GmCardOs::targetContainer(ByteView d, bool needUser, uint16_t* status, GmApp** appOut) {
    GmApp* a = openAppOf(d, status);
    if (a == nullptr) return nullptr;
    if (d.size() < 4) return *status = gsw::WrongLength, nullptr;
    // The PIN check comes before the lookup, so without a verified user the answer is the same
    // whether or not the container exists.
    if (needUser && !userVerified_.count(a->id)) return *status = gsw::SecurityNotSatisfied, nullptr;
    GmContainer* c = containerOf(*a, be16(d, 2));
    if (c == nullptr) return *status = kNotFound, nullptr;
    if (appOut != nullptr) *appOut = a;
    return c;
}

// Creates the named container or, with create false, opens an existing one; both answer its
// two-byte id, which later commands send at bytes 2-3. Opening needs no PIN and changes nothing in
// the card.
Response GmCardOs::createContainer(const Command& c, bool create) {
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    const std::string name = nameAt(c.data, 2);
    if (name.empty() || name.size() > 64) return Response::status(gsw::WrongLength);
    auto it = std::find_if(a->containers.begin(), a->containers.end(), [&](auto& x) { return x.name == name; });
    if (create) {
        if (!userVerified_.count(a->id)) return Response::status(gsw::SecurityNotSatisfied);
        if (it != a->containers.end()) return Response::status(gsw::ContainerExists);
        GmContainer n;
        // The counter is not set back when a container is deleted, so an old id held by the host
        // does not come to mean the next container created.
        n.id = a->nextContainerId++;
        n.name = name;
        a->containers.push_back(std::move(n));
        // push_back may have moved the elements and made the earlier iterator invalid, so it is
        // taken again before the id is read.
        it = a->containers.end() - 1;
    } else if (it == a->containers.end()) {
        return Response::status(kNotFound);
    }
    Bytes out;
    putBe16(out, it->id);
    return Response::ok(std::move(out));
}

// There is no open state per container to undo. The command just confirms that the application is
// open and the container exists.
Response GmCardOs::closeContainer(const Command& c) {
    uint16_t status = 0;
    return targetContainer(c.data, false, &status) ? Response::status(gsw::Ok) : Response::status(status);
}

// Names are each ended by a zero byte and the list by one more: containers A and B give 41 00 42
// 00 00. An application without containers gets a status instead of an empty list.
Response GmCardOs::enumContainers(const Command& c) {
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    if (a->containers.empty()) return Response::status(gsw::NoContainers);
    Bytes out;
    for (const GmContainer& x : a->containers) {
        append(out, ByteView(reinterpret_cast<const uint8_t*>(x.name.data()), x.name.size()));
        out.push_back(0);
    }
    out.push_back(0);
    return Response::ok(std::move(out));
}

Response GmCardOs::deleteContainer(const Command& c) {
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    if (!userVerified_.count(a->id)) return Response::status(gsw::SecurityNotSatisfied);
    const std::string name = nameAt(c.data, 2);
    auto it = std::find_if(a->containers.begin(), a->containers.end(), [&](auto& x) { return x.name == name; });
    if (it == a->containers.end()) return Response::status(kNotFound);
    // The container's attribute files go with it.
    const uint16_t id = it->id;
    // Attribute files are keyed by a pair whose first half is the container id. The id was copied
    // beforehand because erasing the container invalidates the iterator.
    std::erase_if(a->attrFiles, [id](const auto& f) { return f.first.first == id; });
    a->containers.erase(it);
    return Response::status(gsw::Ok);
}

Response GmCardOs::containerInfo(const Command& c) {
    uint16_t status = 0;
    GmApp* a = openAppOf(c.data, &status);
    if (a == nullptr) return Response::status(status);
    const std::string name = nameAt(c.data, 2);
    auto it = std::find_if(a->containers.begin(), a->containers.end(), [&](auto& x) { return x.name == name; });
    if (it == a->containers.end()) return Response::status(kNotFound);
    // Type (0 empty, 1 RSA, 2 SM2), signing and exchange key bits, the two certificate flags, two zero words.
    const GmKeyPair* any = it->sign ? &*it->sign : it->exchange ? &*it->exchange : nullptr;
    // The type byte follows the signing key when there is one and the exchange key otherwise, so a
    // container holding two kinds of key reports the kind of the signing key. The whole answer has
    // 19 bytes, and an absent key counts as 0 bits.
    Bytes out{uint8_t(any == nullptr ? 0 : any->rsa ? 1 : 2)};
    putBe32(out, it->sign ? it->sign->bits() : 0);
    putBe32(out, it->exchange ? it->exchange->bits() : 0);
    out.push_back(uint8_t(!it->signCert.empty()));
    out.push_back(uint8_t(!it->exchangeCert.empty()));
    putBe32(out, 0);
    putBe32(out, 0);
    return Response::ok(std::move(out));
}

// Data: application, container, usage byte at 4 (1 signing, otherwise exchange), u32 length at 5,
// certificate from 9. A certificate of 100 bytes thus makes 109 bytes of data. The old certificate
// is replaced, and length 0 leaves an empty one, which readCert reports as not found.
Response GmCardOs::writeCert(const Command& c) {
    uint16_t status = 0;
    GmContainer* k = targetContainer(c.data, true, &status);
    if (k == nullptr) return Response::status(status);
    // The minimum size is tested first because the unsigned subtraction of 9 would wrap on shorter
    // data.
    if (c.data.size() < 9 || be32(c.data, 5) != c.data.size() - 9) return Response::status(gsw::WrongLength);
    (c.data[4] == 1 ? k->signCert : k->exchangeCert).assign(c.data.begin() + 9, c.data.end());
    return Response::status(gsw::Ok);
}

Response GmCardOs::readCert(const Command& c) {
    uint16_t status = 0;
    GmContainer* k = targetContainer(c.data, false, &status);
    if (k == nullptr) return Response::status(status);
    // P1 1 means the signing certificate here, while in readPublicKey P1 1 means the exchange key.
    const Bytes& cert = c.p1 == 1 ? k->signCert : k->exchangeCert;
    if (cert.empty()) return Response::status(kNotFound);
    return Response::ok(lengthPrefixed(cert));
}

// Uses up a prepared key of the wanted size before generating one. The sizes are compared by the
// bytes of the modulus, so 2048 bits needs a modulus stored with exactly 256 bytes.
GmKeyPair GmCardOs::newRsa(int bits) {
    GmKeyPair k;
    k.rsa = true;
    auto prepared = std::find_if(preparedRsaKeys.begin(), preparedRsaKeys.end(),
                                 [bits](const crypto::RsaKey& key) { return key.n.size() * 8 == size_t(bits); });
    if (prepared != preparedRsaKeys.end()) {
        k.rsaKey = std::move(*prepared);
        // The entry was moved from and has to leave the list; this also keeps one prepared key
        // from ending up in two containers.
        preparedRsaKeys.erase(prepared);
    } else {
        k.rsaKey = crypto::rsaGenerate(bits);
    }
    return k;
}

Response GmCardOs::genRsa(const Command& c) {
    uint16_t status = 0;
    GmContainer* k = targetContainer(c.data, true, &status);
    if (k == nullptr) return Response::status(status);
    if (c.data.size() != 6) return Response::status(gsw::WrongLength);
    const uint16_t bits = be16(c.data, 4);
    if (bits != 1024 && bits != 2048 && bits != 4096) return Response::status(gsw::WrongData);
    // An earlier signing key is overwritten without question, while the certificate in signCert
    // stays as it was. The exchange slot is not touched.
    k->sign = newRsa(bits);
    return Response::ok(leftPad(k->sign->rsaKey.n, bits / 8));
}

Response GmCardOs::genSm2(const Command& c) {
    uint16_t status = 0;
    GmContainer* k = targetContainer(c.data, true, &status);
    if (k == nullptr) return Response::status(status);
    if (c.data.size() != 8) return Response::status(gsw::WrongLength);
    // The size is a u32 here, unlike the u16 in genRsa, and 256 is the one value accepted.
    if (be32(c.data, 4) != 256) return Response::status(gsw::WrongData);
    k->sign = newSm2();
    return Response::ok(publicPart(*k->sign));
}

// Generates into either slot. Byte 1 holds 8, the number of bytes after it; application and
// container stand at 2-5, the algorithm at 8 and the usage at 9 (1 signing, 2 exchange).
Response GmCardOs::genVendor(ByteView d) {
    if (d.size() != 10 || d[1] != 0x08) return Response::status(gsw::WrongLength);
    uint16_t status = 0;
    GmContainer* k = targetContainer(d.subspan(2), true, &status);
    if (k == nullptr) return Response::status(status);
    const uint8_t alg = d[8], usage = d[9];
    // Algorithm and usage are both checked before a slot is written, so a refused command leaves
    // the existing keys in place.
    if (usage != 1 && usage != 2) return Response::status(gsw::WrongData);
    GmKeyPair pair;
    switch (alg) {
    case 0x01: pair = newRsa(1024); break;
    case 0x02: pair = newRsa(2048); break;
    case 0x04: pair = newRsa(4096); break;
    case 0x81: pair = newSm2(); break;
    default: return Response::status(gsw::WrongData);
    }
    (usage == 1 ? k->sign : k->exchange) = pair;
    // The slot received a copy, so pair still holds the new key for the answer.
    return Response::ok(pair.rsa ? leftPad(pair.rsaKey.n, pair.rsaKey.n.size()) : publicPart(pair));
}

// Reads without the PIN. Answer: u32 bits, then modulus and a four-byte exponent for RSA, or X and
// Y for SM2.
Response GmCardOs::readPublicKey(const Command& c) {
    uint16_t status = 0;
    GmContainer* k = targetContainer(c.data, false, &status);
    if (k == nullptr) return Response::status(status);
    const std::optional<GmKeyPair>& pair = c.p1 == 1 ? k->exchange : k->sign;
    if (!pair) return Response::status(kNotFound);
    Bytes out;
    // publicKeyBits, when set, replaces just the reported size; the key bytes that follow are
    // still those of the real key.
    putBe32(out, publicKeyBits.value_or(pair->bits()));
    if (pair->rsa) {
        append(out, pair->rsaKey.n);
        append(out, leftPad(pair->rsaKey.e, 4));
    } else {
        append(out, publicPart(*pair));
    }
    return Response::ok(std::move(out));
}

Response GmCardOs::rsaSign(const Command& c) {
    uint16_t status = 0;
    GmContainer* k = targetContainer(c.data, true, &status);
    if (k == nullptr) return Response::status(status);
    // The slot must hold a key of the right kind, since the RSA operation would otherwise work on
    // the unset RSA half of an SM2 pair.
    if (!k->sign || !k->sign->rsa) return Response::status(kNotFound);
    if (c.p1 == 2) {
        // The data is the whole block, already padded to the modulus length: the raw private operation.
        ByteView block = ByteView(c.data).subspan(4);
        if (block.size() != k->sign->rsaKey.n.size()) return Response::status(gsw::WrongLength);
        auto sig = crypto::rsaPrivateRaw(k->sign->rsaKey, block);
        if (!sig) return Response::status(gsw::WrongData);
        // The answer is brought to the length of the modulus, so leading zero bytes of the
        // signature are kept.
        return Response::ok(leftPad(*sig, block.size()));
    }
    // Here the card does the padding: signedMessage supplies what is signed and rsaSignPkcs1
    // builds the block around it.
    auto message = signedMessage(c, ByteView(c.data).subspan(4));
    if (!message) return Response::status(gsw::WrongP1P2);
    auto sig = crypto::rsaSignPkcs1(k->sign->rsaKey, *message);
    if (!sig) return Response::status(gsw::WrongData);
    return Response::ok(std::move(*sig));
}

namespace {

// The meaning of n differs by caller: sm2Sign passes the size in bits, privateOp in bytes. The
// signature follows unchanged.
Bytes signatureAnswer(uint32_t n, ByteView rs) {
    Bytes out;
    putBe32(out, n);
    append(out, rs);
    return out;
}

}  // namespace

Response GmCardOs::sm2Sign(const Command& c) {
    uint16_t status = 0;
    GmContainer* k = targetContainer(c.data, true, &status);
    if (k == nullptr) return Response::status(status);
    if (!k->sign || k->sign->rsa) return Response::status(kNotFound);
    ByteView d = ByteView(c.data).subspan(4);
    Bytes e;
    if (c.p1 == 2) {
        // A digest, signed as it is.
        if (d.size() != 32) return Response::status(gsw::WrongLength);
        e.assign(d.begin(), d.end());
    } else {
        // The identity and the message: e = SM3(Za || message).
        if (d.size() < 4 || be32(d, 0) > d.size() - 4) return Response::status(gsw::WrongLength);
        const uint32_t idLen = be32(d, 0);
        // Za mixes the identity with the signer's public key, so the same message gives another
        // digest under another key or identity. With a 16-byte identity the message starts at 4 +
        // 16 = 20 of d, and it may be empty.
        Bytes za = crypto::sm2Za(d.subspan(4, idLen), k->sign->sm2.x, k->sign->sm2.y);
        e = crypto::sm3(concat({za, d.subspan(4 + idLen)}));
    }
    return Response::ok(signatureAnswer(signatureBits.value_or(256), crypto::sm2SignDigest(k->sign->sm2, e)));
}

// Frame: a u16 at 1 counting the bytes after it, application at 3, container at 5, usage at 8 (1
// signing, otherwise exchange), body from 9. The key's kind and the shape of the body then choose
// between the raw RSA operation, SM2 decryption and SM2 signature.
Response GmCardOs::privateOp(ByteView d) {
    if (d.size() < 13 || be16(d, 1) != d.size() - 3) return Response::status(gsw::WrongLength);
    uint16_t status = 0;
    GmContainer* k = targetContainer(d.subspan(3), true, &status);
    if (k == nullptr) return Response::status(status);
    const std::optional<GmKeyPair>& pair = d[8] == 1 ? k->sign : k->exchange;
    if (!pair) return Response::status(kNotFound);
    ByteView body = d.subspan(9);
    if (pair->rsa) {
        if (be32(body, 0) != body.size() - 4) return Response::status(gsw::WrongLength);
        // The raw operation leaves any padding in the result, so the host has to strip it, as
        // importRsaBody does for its own wrapped key.
        auto out = crypto::rsaPrivateRaw(pair->rsaKey, body.subspan(4));
        if (!out) return Response::status(gsw::WrongData);
        return Response::ok(lengthPrefixed(*out));
    }
    // SM2 decryption: u32 256, C1 x, C1 y, C3, u32 C2 length, C2.
    if (body.size() > 104 && be32(body, 0) == 256 && be32(body, 100) == body.size() - 104) {
        // Decryption is tried before signature, and its three conditions must hold together. For a
        // C2 of 32 bytes the body has 136, with the length 32 at offset 100. That length word is
        // cut out here, because sm2Decrypt takes C1, C3 and C2 joined.
        auto plain = crypto::sm2Decrypt(pair->sm2, concat({body.subspan(4, 96), body.subspan(104)}));
        if (!plain) return Response::status(gsw::WrongData);
        return Response::ok(lengthPrefixed(*plain));
    }
    // ECC signature: u32 identity length, identity, u32 data length, data. Without an identity the data
    // is the digest.
    const uint32_t len1 = be32(body, 0);
    if (len1 > body.size() - 8 || be32(body, 4 + len1) != body.size() - 8 - len1) return Response::status(gsw::WrongLength);
    ByteView id = body.subspan(4, len1), data = body.subspan(8 + len1);
    Bytes e;
    if (len1 == 0) {
        if (data.size() != 32) return Response::status(gsw::WrongLength);
        e.assign(data.begin(), data.end());
    } else {
        e = crypto::sm3(concat({crypto::sm2Za(id, pair->sm2.x, pair->sm2.y), data}));
    }
    // By default the leading word is 256 / 8 = 32, the bytes of r or s, whereas sm2Sign answers
    // 256 for the same kind of signature.
    return Response::ok(signatureAnswer(signatureBits.value_or(256) / 8, crypto::sm2SignDigest(pair->sm2, e)));
}

// Takes the ten-byte frame of genVendor with the usage at 9, where a value other than 1 means
// exchange. Key and certificate are removed separately, and removing one that is already absent
// also answers Ok.
Response GmCardOs::deleteContainerKey(uint8_t sub, ByteView d) {
    if (d.size() != 10 || d[1] != 0x08) return Response::status(gsw::WrongLength);
    uint16_t status = 0;
    GmContainer* k = targetContainer(d.subspan(2), true, &status);
    if (k == nullptr) return Response::status(status);
    const bool sign = d[9] == 1;
    // EC removes the certificate of the usage, EB its key pair.
    if (sub == 0xEB) (sign ? k->sign : k->exchange).reset();
    else (sign ? k->signCert : k->exchangeCert).clear();
    return Response::status(gsw::Ok);
}

// Sorts the import forms by part, flags and format once both length fields agree with the data.
// The PIN and container checks come first, so the import methods behind it get a container they
// may write to.
Response GmCardOs::importEnvelope(ByteView d) {
    // EF, u16 sub-length, app, cnt, part, flags, format, u32 length, body.
    if (d.size() < 15 || be16(d, 1) != d.size() - 3 || be32(d, 11) != d.size() - 15) return Response::status(gsw::WrongLength);
    uint16_t status = 0;
    GmContainer* k = targetContainer(d.subspan(3), true, &status);
    if (k == nullptr) return Response::status(status);
    const uint8_t flags = d[9], format = d[10];
    // This test must precede those on format: in the plain form byte 10 holds importPlainKey's own
    // flags for private part and key kind, so the whole of d is passed on.
    if (flags == 0 && be16(d, 7) == 0) return importPlainKey(*k, d);
    // Part 0 is a complete envelope. Parts 1 to 3 are separate commands whose data importRsaPart
    // gathers in the card, and a key is stored only with the last.
    if (format == 0x02) return importRsaPart(*k, be16(d, 7), flags, d.subspan(15));
    if (format != 0x82 || be16(d, 7) != 0) return Response::status(0x6A81);  // SM2 envelopes in one part
    // The body lacks the asymmetric algorithm word of 80 72.
    // Flag 0x02: the pair becomes the signing key; flag 0x04: the envelope is wrapped by the signing key.
    return importEnvelopeBody(*k, concat({Bytes{0, 0, 0, 0}, d.subspan(15)}), (flags & 0x04) != 0, (flags & 0x02) != 0);
}

Response GmCardOs::importEccPair(const Command& c) {
    // 80 72: the exchange key pair, wrapped by the signing key. The card's HWVersion decides the layout.
    uint16_t status = 0;
    GmContainer* k = targetContainer(c.data, true, &status);
    if (k == nullptr) return Response::status(status);
    ByteView d = ByteView(c.data).subspan(4);
    // The newer layout already begins with the asymmetric algorithm word and can go to the reader
    // unchanged.
    if (state_.hwVersion[0] >= 2) return importEnvelopeBody(*k, d, true, false);
    // Below HWVersion 2: u32 1, u32 symmetric algorithm, u32 B, u32 32, private key (32), public X, Y, u32 b,
    // cipher X, Y, HASH, u32 L, cipher; this card's keys are 256-bit, so every coordinate has 32 bytes.
    // Reordered into the newer layout, which the envelope reader takes.
    if (d.size() < 216 || be32(d, 0) != 1 || be32(d, 12) != 32) return Response::status(gsw::WrongLength);
    // Offsets in the old layout: algorithm and B at 4, u32 32 and private key at 12, public X and
    // Y at 48, b at 112, cipher from 116 to the end. The reader wants the cipher part first and
    // the private key last. It does not look at the first word, so four zero bytes fill it.
    return importEnvelopeBody(*k,
                              concat({Bytes{0, 0, 0, 0}, d.subspan(4, 8), d.subspan(116), d.subspan(112, 4),
                                      d.subspan(48, 64), d.subspan(12, 36)}),
                              true, false);
}

// Unwraps the symmetric key with the container's own SM2 key, deciphers the private key with it
// and stores the pair. Apart from the wrapped key the envelope has 216 bytes, so a 16-byte
// symmetric key makes 232. The slot is written last, and a refused envelope leaves the old pair in
// place.
Response GmCardOs::importEnvelopeBody(GmContainer& k, ByteView b, bool wrappedBySign, bool intoSign) {
    // u32 asymmetric algorithm, u32 symmetric algorithm, u32 B, cipher X, Y, HASH, u32 L, cipher, u32 b,
    // public X, Y, u32 32, private key.
    if (b.size() < 12 || be32(b, 8) != 256) return Response::status(gsw::WrongData);
    size_t at = 12;
    // Cuts the next n bytes off the envelope and moves on, so the order of the calls is the layout
    // itself. When too few bytes are left it returns nullopt and the position stays.
    auto take = [&](size_t n) -> std::optional<ByteView> {
        if (b.size() - at < n) return std::nullopt;
        ByteView v = b.subspan(at, n);
        at += n;
        return v;
    };
    auto cx = take(32), cy = take(32), hash = take(32), cl = take(4);
    if (!cl) return Response::status(gsw::WrongLength);
    auto cipher = take(be32(*cl, 0));
    auto pl = take(4), px = take(32), py = take(32), kl = take(4), enc = take(32);
    if (!enc || at != b.size() || be32(*pl, 0) != 256 || be32(*kl, 0) != 32) return Response::status(gsw::WrongLength);
    const std::optional<GmKeyPair>& wrapping = wrappedBySign ? k.sign : k.exchange;
    // The wrapping slot must already hold an SM2 pair. For an import into the exchange slot
    // wrapped by the signing key, the signing key therefore has to be generated or imported first.
    if (!wrapping || wrapping->rsa) return Response::status(kNotFound);
    // The private key is enciphered in ECB with the algorithm the envelope names.
    auto symmAlg = cipherOf(be32(b, 4));
    if (!symmAlg) return Response::status(gsw::WrongData);
    // C1, C3 and C2 are joined in the same order as for decryption in privateOp.
    auto symmetric = crypto::sm2Decrypt(wrapping->sm2, concat({*cx, *cy, *hash, *cipher}));
    // The recovered key must have exactly the length the named algorithm uses.
    if (!symmetric || symmetric->size() != crypto::keySize(*symmAlg)) return Response::status(gsw::WrongData);
    auto d32 = crypto::decrypt(*symmAlg, false, *symmetric, {}, *enc);
    // The symmetric key is wiped as soon as it has done its work, before the result is looked at,
    // so the failure return below leaves no copy in this buffer.
    OPENSSL_cleanse(symmetric->data(), symmetric->size());
    if (!d32) return Response::status(gsw::WrongData);
    auto pair = crypto::sm2FromPrivate(*d32);
    OPENSSL_cleanse(d32->data(), d32->size());
    // sm2FromPrivate computes the public point anew. Comparing it with X and Y of the envelope
    // refuses a private key that does not belong to the stated public key.
    if (!pair || !std::equal(px->begin(), px->end(), pair->x.begin()) || !std::equal(py->begin(), py->end(), pair->y.begin()))
        return Response::status(gsw::WrongData);
    GmKeyPair imported;
    imported.sm2 = *pair;
    (intoSign ? k.sign : k.exchange) = imported;
    return Response::status(gsw::Ok);
}

// Works with the public key sent in the command, so it needs no application, container or PIN. A
// signature that does not hold is answered with WrongData.
Response GmCardOs::verifySignature(const Command& c) {
    const Bytes& d = c.data;
    if (c.ins == 0x76) {
        // u32 32, X, Y, u32 length, digest (32 bytes), r, s.
        if (d.size() < 72 || be32(d, 0) != 32 || d.size() != 72 + size_t(be32(d, 68)) + 64 || be32(d, 68) != 32)
            return Response::status(gsw::WrongLength);
        const bool ok = crypto::sm2VerifyDigest(ByteView(d).subspan(4, 32), ByteView(d).subspan(36, 32),
                                                ByteView(d).subspan(72, 32), ByteView(d).subspan(104, 64));
        return Response::status(ok ? gsw::Ok : gsw::WrongData);
    }
    // u32 bits, modulus, exponent (4 bytes), u32 length, data, u16 length, signature.
    if (d.size() < 4) return Response::status(gsw::WrongLength);
    // The offsets follow from the modulus length. For 2048 bits and a 32-byte digest, n is 256:
    // the data length stands at 264, the data at 268, the signature length at 300 and the
    // signature at 302.
    const size_t n = be32(d, 0) / 8;
    if (d.size() < 4 + n + 4 + 4) return Response::status(gsw::WrongLength);
    const size_t dlen = be32(d, 8 + n);
    if (d.size() < 12 + n + dlen + 2 || be16(d, 12 + n + dlen) != d.size() - 14 - n - dlen)
        return Response::status(gsw::WrongLength);
    ByteView data = ByteView(d).subspan(12 + n, dlen), sig = ByteView(d).subspan(14 + n + dlen);
    auto block = crypto::rsaPublicRaw(ByteView(d).subspan(4, n), ByteView(d).subspan(4 + n, 4), sig);
    auto message = signedMessage(c, data);
    if (!message) return Response::status(gsw::WrongP1P2);
    // P1 2: the data is the whole padded block; P1 1: the DigestInfo and digest end the PKCS#1 block.
    const bool ok = block && (c.p1 == 2 ? *block == leftPad(data, block->size())
                                        : block->size() > message->size() &&
                                              std::equal(message->begin(), message->end(),
                                                         block->end() - long(message->size())));
    return Response::status(ok ? gsw::Ok : gsw::WrongData);
}

}  // namespace sim::gmcard
