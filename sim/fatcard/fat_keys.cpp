// Key files, key generation, signing (first and second generation), the RSA private operation, phased SM2
// decryption, key erasure and key queries.
#include "sim/fatcard/fat_card_os.h"

#include <cstring>
#include <variant>

namespace sim::fatcard {

namespace {

// Card hash codes of signing commands (P2), bit 7 masked off.
struct SignHash {
    // Stays false for a code without an entry and for one that does not fit the key type; callers
    // refuse both alike.
    bool known = false;
    bool external = false;     // the value is signed as given
    // Not used when external is set; the entries for 05 and 7F carry Sha1 merely to fill the
    // field.
    HashKind kind = HashKind::Sha256;
    const char* prefix = "";   // DigestInfo of an RSA signature
};

// The key type decides which codes count: 00 to 05 and 7F are for RSA, 06 and 07 for SM2. The code
// is matched as passed, so a caller that wants bit 7 ignored has to mask it.
SignHash signHash(uint8_t code, bool rsa) {
    switch (code) {
    case 0x00: return {rsa, false, HashKind::Sha1, "SHA1"};
    case 0x01: return {rsa, false, HashKind::Sha256, "SHA256"};
    case 0x02: return {rsa, false, HashKind::Sha384, "SHA384"};
    case 0x03: return {rsa, false, HashKind::Sha512, "SHA512"};
    case 0x04: return {rsa, false, HashKind::Md5, "MD5"};
    case 0x05: return {rsa, true, HashKind::Sha1, ""};  // MD5 and SHA-1 concatenated by the host
    case 0x06: return {!rsa, false, HashKind::Sm3, ""};
    case 0x07: return {!rsa, false, HashKind::Sha256, ""};
    case 0x7F: return {rsa, true, HashKind::Sha1, ""};
    default: return {};
    }
}

// TLVs of signing commands: tag, one length byte (two for C2), value.
struct SignFields {
    std::optional<uint16_t> keyFid;
    Bytes state, value;
    bool ok = true;
};

// Walks the fields once; a repeated tag overwrites the earlier value. For C2 00 03 followed by
// three bytes, the length is read from two bytes and the index ends at 6. Fields read before an
// error stay filled in, so callers must test ok, and keyFid too, since empty data parses without
// error.
SignFields parseSignFields(ByteView d) {
    SignFields f;
    size_t i = 0;
    while (i < d.size()) {
        uint8_t tag = d[i++];
        size_t width = tag == 0xC2 ? 2 : 1;
        if (i + width > d.size()) { f.ok = false; break; }
        size_t len = width == 2 ? be16(d, i) : d[i];
        i += width;
        if (i + len > d.size()) { f.ok = false; break; }
        ByteView v = d.subspan(i, len);
        i += len;
        // C0 with a length other than 2 falls through to the last branch and fails like an unknown
        // tag, while B0 is accepted and skipped.
        if (tag == 0xC0 && len == 2) f.keyFid = be16(v, 0);
        else if (tag == 0xC1) f.state.assign(v.begin(), v.end());
        else if (tag == 0xC2) f.value.assign(v.begin(), v.end());
        else if (tag != 0xB0) { f.ok = false; break; }
    }
    return f;
}

// Signs a finished value and does no hashing. For SM2 the value has to be exactly 32 bytes, and
// any Z value must already be part of it. For RSA the DigestInfo prefix goes in front unless the
// value is external. Callers turn nullopt into WrongData.
std::optional<Bytes> signValue(const CardKey& key, const SignHash& h, ByteView value) {
    if (!key.rsa) {
        if (value.size() != 32) return std::nullopt;
        Bytes sig = crypto::sm2SignDigest(key.sm2, value);
        if (sig.empty()) return std::nullopt;
        return sig;
    }
    Bytes message = h.external ? Bytes(value.begin(), value.end())
                               : concat({crypto::digestInfoPrefix(h.prefix), value});
    return crypto::rsaSignPkcs1(key.rsaKey, message);
}

}  // namespace

// The 4-byte header tells the layouts apart: the last byte is 01 for SM2, whose size field is in
// bits (256), and 00 for RSA, whose size field is in bytes. RSA-2048 gives 4 + 256 + 4 = 264
// bytes, SM2 gives 4 + 64 = 68. publicBlockOf relies on these units.
Bytes FatCardOs::publicBlock(const CardKey& key) {
    Bytes out;
    if (key.rsa) {
        out = {0x02};
        putBe16(out, uint32_t(key.rsaKey.n.size()));
        out.push_back(0x00);
        append(out, key.rsaKey.n);
        Bytes e(4, 0);
        size_t n = std::min<size_t>(4, key.rsaKey.e.size());
        // Right-aligns the exponent in 4 bytes: 01 00 01 becomes 00 01 00 01.
        std::memcpy(e.data() + 4 - n, key.rsaKey.e.data() + key.rsaKey.e.size() - n, n);
        append(out, e);
    } else {
        out = {0x00, 0x01, 0x00, 0x01};
        append(out, key.sm2.x);
        append(out, key.sm2.y);
    }
    return out;
}

// Same header scheme as publicBlock, with 85 or 80 in front. loadPrivateKey finds the five RSA
// parts at multiples of half the modulus, so their order and widths must stay as they are. The
// result holds the key in plain form and the caller has to wipe it, as storeKeyPair does.
Bytes FatCardOs::privateBlock(const CardKey& key) {
    Bytes out;
    if (key.rsa) {
        out = {0x85};
        putBe16(out, uint32_t(key.rsaKey.n.size()));
        out.push_back(0x00);
        for (const SecretBytes* part : {&key.rsaKey.p, &key.rsaKey.q, &key.rsaKey.dp, &key.rsaKey.dq, &key.rsaKey.qinv})
            append(out, part->view());
    } else {
        out = {0x80, 0x01, 0x00, 0x01};
        append(out, key.sm2.d.view());
    }
    return out;
}

// Tells the key type from the header and ignores what follows the block, since a file may be
// longer than its key. A file of zeros, as eraseKeys leaves it, matches neither header and gives
// nullopt. No PIN is checked here; the signing and decryption commands pass privateKeyGate first.
std::optional<CardKey> FatCardOs::loadPrivateKey(uint16_t id) const {
    auto it = state_.files.find(id);
    if (it == state_.files.end() || it->second.size() < 4) return std::nullopt;
    ByteView b = it->second;
    CardKey key;
    if (b[0] == 0x80 && b[3] == 0x01 && be16(b, 1) == 256 && b.size() >= 36) {
        auto pair = crypto::sm2FromPrivate(b.subspan(4, 32));
        if (!pair) return std::nullopt;
        key.sm2 = std::move(*pair);
        return key;
    }
    if (b[0] == 0x85 && b[3] == 0x00) {
        size_t half = be16(b, 1) / 2;
        // The size field counts modulus bytes, so half may run from 64 (RSA-1024) to 256
        // (RSA-4096). RSA-2048 has half 128 and needs 4 + 640 = 644 bytes.
        if (half < 64 || half > 256 || b.size() < 4 + 5 * half) return std::nullopt;
        auto rsa = crypto::rsaFromCrt(b.subspan(4, half), b.subspan(4 + half, half), b.subspan(4 + 2 * half, half),
                                      b.subspan(4 + 3 * half, half), b.subspan(4 + 4 * half, half));
        if (!rsa) return std::nullopt;
        key.rsa = true;
        key.rsaKey = std::move(*rsa);
        return key;
    }
    return std::nullopt;
}

// Pair numbers start at 1, so pair 1 is written to the files at the two base ids. Both files are
// overwritten without a check, so callers verify the ids beforehand.
void FatCardOs::storeKeyPair(unsigned pair, const CardKey& key) {
    auto put = [this](uint16_t id, const Bytes& block) {
        Bytes& file = state_.files[id];
        // Files grow to fit but do not shrink. Zeroing the whole file first keeps the tail of a
        // longer old key from staying behind, as when a 36-byte SM2 block replaces an RSA one.
        if (file.size() < block.size()) file.resize(block.size());
        std::fill(file.begin(), file.end(), 0);
        std::copy(block.begin(), block.end(), file.begin());
    };
    put(uint16_t(fid::PublicKeyBase + pair - 1), publicBlock(key));
    Bytes priv = privateBlock(key);
    put(uint16_t(fid::PrivateKeyBase + pair - 1), priv);
    OPENSSL_cleanse(priv.data(), priv.size());
}

// An empty result means access is granted; otherwise it holds the refusal to send. The PIN test
// comes first, so where a PIN is required an unverified host gets the same answer whether or not
// the file exists.
std::optional<Response> FatCardOs::privateKeyGate(uint16_t id) const {
    if (requireUserPinForPrivateKeys && !verified(pinref::User)) return Response::status(sw::SecurityNotSatisfied);
    if ((id & 0xF000) != fid::PrivateKeyBase || !state_.files.count(id)) return Response::status(sw::FileNotFound);
    return std::nullopt;
}

Outcome FatCardOs::generateKey(const Command& c) {
    int bits = 0;
    switch (c.p2) {
    case 0x10: bits = 1024; break;
    case 0x30: bits = 2048; break;
    case 0x38: bits = 4096; break;
    case 0x01: bits = 256; break;
    default: return Response::status(sw::WrongP1P2);
    }
    bool sm2 = c.p2 == 0x01;
    auto make = [sm2, bits] {
        CardKey key;
        if (sm2) {
            key.sm2 = crypto::sm2Generate();
        } else {
            key.rsa = true;
            key.rsaKey = crypto::rsaGenerate(bits);
        }
        return key;
    };
    // The temporary pair replaces any earlier one and is written to no file. The host gets the
    // public half, and an envelope import with wrapping file 0 uses the pair up.
    if (c.p1 == 0x03) {
        tempKey_ = make();
        return Response::ok(publicBlock(*tempKey_));
    }
    if (c.p1 != 0x00 || (c.data.size() != 4 && c.data.size() != 6)) return Response::status(sw::WrongData);
    uint16_t pub = be16(c.data, 0), priv = be16(c.data, 2);
    // storeKeyPair derives both files from one pair number, so the two ids given must belong to
    // the same pair, and both files must exist already.
    if ((pub & 0xF000) != fid::PublicKeyBase || priv != pub + 0x1000 || !state_.files.count(pub) ||
        !state_.files.count(priv))
        return Response::status(sw::FileNotFound);
    // Captures copies, as it may run after this command has returned. The key is made and the
    // files are changed only when it runs, so until then the old pair stays in place.
    auto run = [this, make, pub] {
        CardKey key = make();
        storeKeyPair(unsigned(pub - fid::PublicKeyBase + 1), key);
        return Response::ok(publicBlock(key));
    };
    if (!confirm.generateKey) return run();
    return Outcome(Response::status(0x908B), PendingOperation{run});
}

// Signs in a single command: the digest, or the external value, arrives in field C1, and nothing
// is hashed on the card.
Response FatCardOs::sign1G(const Command& c) {
    SignFields f = parseSignFields(c.data);
    if (!f.ok || !f.keyFid) return Response::status(sw::WrongData);
    if (auto refused = privateKeyGate(*f.keyFid)) return *refused;
    auto key = loadPrivateKey(*f.keyFid);
    if (!key) return Response::status(sw::DataNotFound);
    SignHash h = signHash(c.p2 & 0x7F, key->rsa);
    if (!h.known) return Response::status(sw::WrongP1P2);
    // Bit 7 makes the value external whatever the hash code: P2 81 signs with an RSA key without
    // the SHA-256 DigestInfo. It has to be set before the length test, which external values skip.
    if (c.p2 & 0x80) h.external = true;
    if (key->rsa && !h.external && f.state.size() != hashInfo(h.kind).digest) return Response::status(sw::WrongLength);
    auto sig = signValue(*key, h, f.state);
    if (!sig) return Response::status(sw::WrongData);
    // In this mode the host gets a bare status and the signature waits in signResult_.
    if (deferSign1G) {
        signResult_ = std::move(*sig);
        return Response::status(sw::Ok);
    }
    return Response::ok(std::move(*sig));
}

// 80 38 P1 P2 with P1 01 (whole message), 04 (first part), 05 (middle), 06 (last); P2 the hash code. The first
// command names the key (C0), an intermediate hash value (C1, empty for none) and the data (C2: with an
// intermediate value, a 4-byte count and a tail byte come first).
Outcome FatCardOs::sign2G(const Command& c) {
    // P1 81 is treated like 01, as both first and last part.
    bool first = c.p1 == 0x01 || c.p1 == 0x04 || c.p1 == 0x81;
    bool last = c.p1 == 0x01 || c.p1 == 0x06 || c.p1 == 0x81;
    if (!first && c.p1 != 0x05 && c.p1 != 0x06) return Response::status(sw::WrongP1P2);
    if (first) {
        // A new first part drops an unfinished message, even if this command is then refused.
        sign2G_.reset();
        SignFields f = parseSignFields(c.data);
        if (!f.ok || !f.keyFid) return Response::status(sw::WrongData);
        if (auto refused = privateKeyGate(*f.keyFid)) return *refused;
        auto key = loadPrivateKey(*f.keyFid);
        if (!key) return Response::status(sw::DataNotFound);
        // P2 is not masked here, so unlike in sign1G a code with bit 7 set is unknown and refused.
        SignHash h = signHash(c.p2, key->rsa);
        if (!h.known) return Response::status(sw::WrongP1P2);
        Sign2GState s;
        s.keyFid = *f.keyFid;
        s.code = c.p2;
        ByteView data = f.value;
        if (!f.state.empty()) {
            // The 5 bytes are the count and the tail byte, which must be there before they are cut
            // off. An external value is not hashed, so an intermediate hash value makes no sense
            // with it.
            if (data.size() < 5 || h.external) return Response::status(sw::WrongData);
            uint32_t count = be32(data, 0);
            data = data.subspan(5);  // the tail byte carries nothing the card needs
            s.hash = ResumableHash::start(h.kind, ByteView(f.state), count);
            if (!s.hash) return Response::status(sw::WrongData);
        } else if (!h.external) {
            // Only a fresh SM3 hash for an SM2 key gets the Z value ahead of the message. With an
            // intermediate value the hash carries on from what the host supplied, and code 07 gets
            // no Z.
            s.hash = ResumableHash::start(h.kind);
            if (!key->rsa && c.p2 == 0x06)
                s.hash->update(crypto::sm2Za(crypto::sm2DefaultId(), key->sm2.x, key->sm2.y));
        }
        sign2G_ = std::move(s);
        if (sign2G_->hash) sign2G_->hash->update(data);
        else append(sign2G_->external, data);
    } else {
        if (!sign2G_) return Response::status(sw::ConditionsNotSatisfied);
        if (sign2G_->hash) sign2G_->hash->update(c.data);
        else append(sign2G_->external, c.data);
    }
    if (!last) return Response::status(sw::Ok);

    // The state is taken out before signing, so a failed or pending signature leaves no message
    // that a later part could extend.
    Sign2GState s = std::move(*sign2G_);
    sign2G_.reset();
    Bytes value = s.hash ? s.hash->finish() : s.external;
    uint16_t keyFid = s.keyFid;
    uint8_t code = s.code;
    // Captures the key file id rather than the key, so no private key waits in a pending
    // operation. The file is read again when this runs and may by then hold no key.
    auto run = [this, keyFid, code, value] {
        auto key = loadPrivateKey(keyFid);
        if (!key) return Response::status(sw::DataNotFound);
        auto sig = signValue(*key, signHash(code, key->rsa), value);
        return sig ? Response::ok(std::move(*sig)) : Response::status(sw::WrongData);
    };
    if (!confirm.sign) return run();
    return Outcome(Response::status(confirm.signStatus), PendingOperation{run});
}

// P1 and P2 together are the key file id. The operation is raw: padding is neither added nor
// removed, so the host has to deal with it.
Response FatCardOs::rsaPrivate(const Command& c) {
    uint16_t keyFid = uint16_t(c.p1 << 8 | c.p2);
    if (auto refused = privateKeyGate(keyFid)) return *refused;
    auto key = loadPrivateKey(keyFid);
    if (!key || !key->rsa) return Response::status(sw::DataNotFound);
    auto out = crypto::rsaPrivateRaw(key->rsaKey, c.data);
    return out ? Response::ok(std::move(*out)) : Response::status(sw::WrongData);
}

// 80 34 phase 00: phase 3 decrypts a whole ciphertext; phases 1, 0, 2 stream one in C1 C2 C3 order
// (1: C1 and the first C2 bytes, 0: more C2, 2: the rest of C2 and C3). Phases 1 and 3 end with the key id.
Response FatCardOs::sm2Decrypt(const Command& c) {
    ByteView d = c.data;
    // Yields either the refusal to send or the key. Success also proves that the data has at least
    // 2 bytes, which the callers need before they subtract 2 from its size.
    auto keyFor = [&](ByteView data) -> std::variant<Response, CardKey> {
        if (data.size() < 2) return Response::status(sw::WrongLength);
        uint16_t keyFid = be16(data, data.size() - 2);
        if (auto refused = privateKeyGate(keyFid)) return *refused;
        auto key = loadPrivateKey(keyFid);
        if (!key || key->rsa) return Response::status(sw::DataNotFound);
        return std::move(*key);
    };
    // Needs decrypt_ to be set. Unused keystream bytes stay in the state, so parts may be cut at
    // any byte: with 32-byte blocks, a first part of 40 bytes uses one block and 8 bytes of the
    // next, leaving 24 for the following part. The plaintext goes into the running hash, in order,
    // for the check in phase 2.
    auto xorKeystream = [this](ByteView in) {
        Bytes out(in.begin(), in.end());
        DecryptState& s = *decrypt_;
        for (uint8_t& b : out) {
            if (s.keystream.empty()) s.keystream = crypto::sm2KdfBlock(s.shared.view(), ++s.counter);
            b ^= s.keystream.front();
            s.keystream.erase(s.keystream.begin());
        }
        s.check->update(out);
        return out;
    };
    switch (c.p1) {
    case 0x03: {
        auto key = keyFor(d);
        if (auto* r = std::get_if<Response>(&key)) return *r;
        ByteView cipher = d.first(d.size() - 2);
        // C1 takes 64 bytes and C3 takes 32, so a ciphertext of 96 bytes or fewer has no C2.
        if (cipher.size() <= 96) return Response::status(sw::WrongLength);
        Bytes ordered(cipher.begin(), cipher.end());
        // Moves C3 in front of C2 when bit 0 of the flag byte is clear. Of 100 bytes, bytes 0 to
        // 63 stay, the last 32 follow, and the 4 bytes from offset 64 come last.
        if (!(state_.flagByte & 0x01))  // the card's declared order is C1 C2 C3
            ordered = concat({cipher.first(64), cipher.last(32), cipher.subspan(64, cipher.size() - 96)});
        auto plain = crypto::sm2Decrypt(std::get<CardKey>(key).sm2, ordered);
        return plain ? Response::ok(std::move(*plain)) : Response::status(sw::WrongData);
    }
    case 0x01: {
        decrypt_.reset();
        auto key = keyFor(d);
        if (auto* r = std::get_if<Response>(&key)) return *r;
        ByteView part = d.first(d.size() - 2);
        if (part.size() < 64) return Response::status(sw::WrongLength);
        auto shared = crypto::sm2SharedPoint(std::get<CardKey>(key).sm2.d, part.first(64));
        if (!shared) return Response::status(sw::WrongData);
        DecryptState s;
        s.shared.assign(*shared);
        s.check = ResumableHash::start(HashKind::Sm3);
        // C3 is the SM3 hash of x, the plaintext and y of the shared point. So x goes in now,
        // xorKeystream adds the plaintext, and phase 2 adds y.
        s.check->update(ByteView(*shared).first(32));
        OPENSSL_cleanse(shared->data(), shared->size());
        // Must be set before xorKeystream, which works on decrypt_.
        decrypt_ = std::move(s);
        return Response::ok(xorKeystream(part.subspan(64)));
    }
    case 0x00:
        if (!decrypt_) return Response::status(sw::ConditionsNotSatisfied);
        return Response::ok(xorKeystream(d));
    case 0x02: {
        if (!decrypt_) return Response::status(sw::ConditionsNotSatisfied);
        if (d.size() < 32) {
            decrypt_.reset();
            return Response::status(sw::WrongLength);
        }
        Bytes plain = xorKeystream(d.first(d.size() - 32));
        // Adds y after the last plaintext bytes; any other order would give a different hash and
        // no C3 would match.
        decrypt_->check->update(decrypt_->shared.view().subspan(32));
        Bytes c3 = decrypt_->check->finish();
        decrypt_.reset();
        if (CRYPTO_memcmp(c3.data(), d.data() + d.size() - 32, 32) != 0) {
            OPENSSL_cleanse(plain.data(), plain.size());
            return Response::status(sw::WrongData);
        }
        return Response::ok(std::move(plain));
    }
    default: return Response::status(sw::WrongP1P2);
    }
}

// 80 39 00 00: public and private key file ids (0 = none), then {offset, length} ranges of the certificate file.
Outcome FatCardOs::eraseKeys(const Command& c) {
    ByteView d = c.data;
    if (d.size() < 4 || (d.size() - 4) % 4 != 0) return Response::status(sw::WrongLength);
    std::vector<uint16_t> keyFiles;
    for (uint16_t id : {be16(d, 0), be16(d, 2)}) {
        if (id == 0) continue;
        if (!state_.files.count(id)) return Response::status(sw::FileNotFound);
        keyFiles.push_back(id);
    }
    std::vector<std::pair<size_t, size_t>> ranges;
    const size_t certSize = state_.files[fid::Certificates].size();
    for (size_t i = 4; i < d.size(); i += 4) {
        size_t offset = be16(d, i), length = be16(d, i + 2);
        // Testing the offset first keeps the subtraction from wrapping. With a file of 100 bytes,
        // offset 90 allows a length of 10 but not 11.
        if (offset > certSize || length > certSize - offset) return Response::status(sw::WrongOffset);
        ranges.emplace_back(offset, length);
    }
    auto run = [this, keyFiles, ranges] {
        for (uint16_t id : keyFiles) std::fill(state_.files[id].begin(), state_.files[id].end(), 0);
        Bytes& certs = state_.files[fid::Certificates];
        for (auto [offset, length] : ranges)
            std::fill(certs.begin() + long(offset), certs.begin() + long(offset + length), 0);
        return Response::status(sw::Ok);
    };
    if (!confirm.erase) return run();
    return Outcome(Response::status(0x9083), PendingOperation{run});
}

// Returns the key block without the zeros that may follow it in the file, so that it can be
// compared with publicBlock byte for byte. Files without a public key header, or with a size of 0,
// give nullopt.
std::optional<Bytes> FatCardOs::publicBlockOf(uint16_t id) const {
    auto it = state_.files.find(id);
    if (it == state_.files.end() || it->second.size() < 4) return std::nullopt;
    ByteView b = it->second;
    // SM2: 4 + 256 / 4 = 68 bytes. RSA-1024: 8 + 128 = 136, the 8 being the header and the
    // exponent.
    size_t length = b[3] == 0x01 ? 4 + be16(b, 1) / 4 : 8 + be16(b, 1);
    if ((b[0] != 0x00 && b[0] != 0x02) || length > b.size() || be16(b, 1) == 0) return std::nullopt;
    return Bytes(b.begin(), b.begin() + long(length));
}

// 80 30 03 00: the SM2 signature r || s (64 bytes), the 32-byte value it signs (taken as given, no Z value is
// added), then the public key file id. 9000 when the signature checks, 6A80 when it does not; a file that
// holds no SM2 public key answers 6A88. No PIN is needed: only public data is used.
Response FatCardOs::sm2Verify(const Command& c) {
    if (c.p1 != 0x03 || c.p2 != 0x00) return Response::status(sw::WrongP1P2);
    ByteView d = c.data;
    if (d.size() != 64 + 32 + 2) return Response::status(sw::WrongLength);
    auto pub = publicBlockOf(be16(d, 96));
    // The size test ensures that both 32-byte coordinates are present before they are cut out at
    // offsets 4 and 36.
    if (!pub || (*pub)[3] != 0x01 || pub->size() != 68) return Response::status(sw::DataNotFound);
    const ByteView key = *pub;
    const bool good = crypto::sm2VerifyDigest(key.subspan(4, 32), key.subspan(36, 32), d.subspan(64, 32), d.first(64));
    return Response::status(good ? sw::Ok : sw::WrongData);
}

Response FatCardOs::keyQuery(const Command& c) {
    ByteView d = c.data;
    switch (c.p1) {
    case 0x03: {  // attributes: algorithm, then the usage bits (sign and decrypt; 0x2 signs with the display)
        if (d.size() != 2) return Response::status(sw::WrongLength);
        auto pub = publicBlockOf(be16(d, 0));
        if (!pub) return Response::status(sw::DataNotFound);
        return Response::ok(Bytes{uint8_t((*pub)[3] == 0x01 ? 1 : 0), 0x03});
    }
    case 0x04: {  // does the private key file hold the private half of the public key file?
        if (d.size() != 4) return Response::status(sw::WrongLength);
        auto pub = publicBlockOf(be16(d, 0));
        auto key = loadPrivateKey(be16(d, 2));
        if (!pub || !key) return Response::status(sw::DataNotFound);
        // Builds the public block from the private key and compares it whole, so type, size,
        // modulus and exponent, or the SM2 point, must all agree.
        return Response::status(publicBlock(*key) == *pub ? sw::Ok : sw::WrongData);
    }
    case 0x00:
    case 0x01:
    case 0x02: {
        // The public key blocks of the named files, in order. (The card keeps no key to encipher them with.)
        size_t skip = c.p1 == 0x01 ? 17 : c.p1 == 0x02 ? 15 : 0;
        // The skipped leading bytes are not read. With P1 01, 21 bytes of data name two files, at
        // offsets 17 and 19. One file without a public key refuses the whole query.
        if (d.size() < skip || (d.size() - skip) % 2 != 0) return Response::status(sw::WrongLength);
        Bytes out;
        for (size_t i = skip; i < d.size(); i += 2) {
            auto pub = publicBlockOf(be16(d, i));
            if (!pub) return Response::status(sw::DataNotFound);
            append(out, *pub);
        }
        return Response::ok(std::move(out));
    }
    default: return Response::status(sw::WrongP1P2);
    }
}

// Device signatures: fixed test answers made with the token's secure-messaging key.
Response FatCardOs::deviceSignature(const Command& c) {
    // Instruction 47 signs the SM3 hash of a whole file named by the first two data bytes; the
    // third is not used. Others sign the hash of the command data and answer signature, public key
    // and certificate prefix as fields with a two-byte length. No Z value enters either hash.
    if (c.ins == 0x47) {
        if (c.data.size() != 3) return Response::status(sw::WrongLength);
        auto it = state_.files.find(be16(c.data, 0));
        if (it == state_.files.end()) return Response::status(sw::FileNotFound);
        return Response::ok(concat({crypto::sm2SignDigest(state_.tokenSmKey, crypto::sm3(it->second)), attestationExtra}));
    }
    Bytes out;
    auto tlv = [&out](uint8_t tag, ByteView v) {
        out.push_back(tag);
        putBe16(out, uint32_t(v.size()));
        append(out, v);
    };
    tlv(0xC0, crypto::sm2SignDigest(state_.tokenSmKey, crypto::sm3(c.data)));
    tlv(0xC1, concat({state_.tokenSmKey.x, state_.tokenSmKey.y}));
    tlv(0xC2, state_.tokenCertPrefix);
    return Response::ok(std::move(out));
}

}  // namespace sim::fatcard
