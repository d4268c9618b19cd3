/*
 * Wraps OpenSSL 3 for the card simulator: block ciphers and a block-cipher MAC, digests, SM2 and
 * RSA. Keys and results cross the interface as plain big-endian byte strings, mostly padded to
 * fixed widths; the SM2 and RSA operations that go through EVP rebuild an OpenSSL key from those
 * bytes on each call with sm2Key or rsaPkey, so nothing is cached between calls. SM2 signatures
 * and ciphertexts are translated between the card's raw layouts and OpenSSL's DER. Bad input or a
 * failed operation comes back as an empty optional, empty bytes, a null key or false, while the
 * random source and the two key generators throw.
 */
#include "sim/fatcard/crypto.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace sim::fatcard::crypto {

void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

namespace {

// The free function is a template argument, so the deleters hold no state and a smart pointer
// built on them stays the size of a raw one. BIGNUMs are released with BN_clear_free, which wipes
// them first, because many of them hold private scalars or primes.
template <typename T, void (*F)(T*)>
struct Deleter { void operator()(T* p) const { F(p); } };
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using Group = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using Point = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

Bignum bn(ByteView v) { return Bignum(BN_bin2bn(v.data(), int(v.size()), nullptr)); }

// A positive width left-pads with zeros, so a coordinate that happens to need 31 bytes still fills
// its 32-byte field; the value must fit that width. Width 0 asks for the shortest form, which
// turns 65537 into the three bytes 01 00 01.
Bytes bnBytes(const BIGNUM* b, int width) {
    Bytes out(size_t(width > 0 ? width : BN_num_bytes(b)));
    BN_bn2binpad(b, out.data(), int(out.size()));
    return out;
}

// Returns empty bytes when the key has no such parameter.
Bytes pkeyBn(EVP_PKEY* key, const char* name, int width) {
    // Must start as null: OpenSSL then allocates the BIGNUM, and the caller has to free it, which
    // owned does.
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &raw)) return {};
    Bignum owned(raw);
    return bnBytes(raw, width);
}

// Des shares the three-key names because runCipher has already expanded its 8-byte key to 24 bytes
// by the time the cipher is used.
const EVP_CIPHER* cipherFor(Cipher c, bool cbc) {
    const char* name = nullptr;
    switch (c) {
    case Cipher::Des:
    case Cipher::Des3: name = cbc ? "DES-EDE3-CBC" : "DES-EDE3-ECB"; break;
    case Cipher::Des2: name = cbc ? "DES-EDE-CBC" : "DES-EDE-ECB"; break;
    case Cipher::Aes128: name = cbc ? "AES-128-CBC" : "AES-128-ECB"; break;
    case Cipher::Aes192: name = cbc ? "AES-192-CBC" : "AES-192-ECB"; break;
    case Cipher::Aes256: name = cbc ? "AES-256-CBC" : "AES-256-ECB"; break;
    case Cipher::Sm4: name = cbc ? "SM4-CBC" : "SM4-ECB"; break;
    }
    return EVP_get_cipherbyname(name);
}

// Common path of encrypt and decrypt. No padding is added or removed, so data must be a whole
// number of blocks and the result has the same length. In CBC mode an IV longer than one block is
// accepted, and OpenSSL reads just its first block.
std::optional<Bytes> runCipher(Cipher c, bool cbc, ByteView key, ByteView iv, ByteView data, bool enc) {
    if (key.size() != keySize(c) || data.size() % blockSize(c) != 0) return std::nullopt;
    if (cbc && iv.size() < blockSize(c)) return std::nullopt;
    // Single DES runs as triple DES with three equal keys, which needs no legacy provider.
    SecretBytes tripled;
    // With K1 = K2 = K3 the encrypt-decrypt-encrypt chain collapses to one DES encryption. The
    // size check above has to come before this step, since it compares against the 8-byte key.
    if (c == Cipher::Des) {
        Bytes k;
        for (int i = 0; i < 3; ++i) append(k, key);
        tripled.assign(k);
        OPENSSL_cleanse(k.data(), k.size());
        // key now points into tripled, which is why tripled is declared outside this block: it has
        // to live until EVP_CipherInit_ex has read the key.
        key = tripled.view();
    }
    const EVP_CIPHER* cipher = cipherFor(c, cbc);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!cipher || !ctx) return std::nullopt;
    if (!EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), cbc ? iv.data() : nullptr, enc ? 1 : 0))
        return std::nullopt;
    // OpenSSL pads by default. Left on, encryption would append an extra block and decryption
    // would fail on data that does not end in valid PKCS#7 padding.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(data.size() + blockSize(c));
    int n = 0, m = 0;
    if (!EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(), int(data.size()))) return std::nullopt;
    if (!EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m)) return std::nullopt;
    out.resize(size_t(n + m));
    return out;
}

Group sm2Group() { return Group(EC_GROUP_new_by_curve_name(NID_sm2)); }

}  // namespace

// Returns empty bytes for a name OpenSSL does not know or a failed hash; empty input is valid and
// gives the normal digest of nothing.
Bytes digest(const char* name, ByteView data) {
    const EVP_MD* md = EVP_get_digestbyname(name);
    if (!md) return {};
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned len = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr)) return {};
    out.resize(len);
    return out;
}

Bytes sm3(ByteView data) { return digest("SM3", data); }

size_t blockSize(Cipher c) {
    return (c == Cipher::Des || c == Cipher::Des2 || c == Cipher::Des3) ? 8 : 16;
}

// Des2 is the 16-byte two-key triple DES and Des3 the 24-byte one. Des reports 8, the size callers
// pass in, not the 24 bytes it is run with.
size_t keySize(Cipher c) {
    switch (c) {
    case Cipher::Des: return 8;
    case Cipher::Des2: case Cipher::Aes128: case Cipher::Sm4: return 16;
    case Cipher::Des3: case Cipher::Aes192: return 24;
    case Cipher::Aes256: return 32;
    }
    return 0;
}

// The IV is not looked at in ECB mode, so callers there may pass an empty one, as
// deviceAuthMatches and the last step of cbcMac do.
std::optional<Bytes> encrypt(Cipher c, bool cbc, ByteView key, ByteView iv, ByteView data) {
    return runCipher(c, cbc, key, iv, data, true);
}

std::optional<Bytes> decrypt(Cipher c, bool cbc, ByteView key, ByteView iv, ByteView data) {
    return runCipher(c, cbc, key, iv, data, false);
}

// Recomputes the cryptogram as the ECB encryption of the zero-padded challenge and compares it in
// constant time, so the duration does not tell how many leading bytes were right. The cryptogram
// must have the full padded length. An empty challenge is refused, since it would pad to nothing
// and match an empty cryptogram.
bool deviceAuthMatches(Cipher c, ByteView key, ByteView challenge, ByteView cryptogram) {
    const size_t block = blockSize(c);
    if (challenge.empty() || key.size() != keySize(c)) return false;
    Bytes padded(challenge.begin(), challenge.end());
    // Rounds up to whole blocks: 8 bytes become 16 for a 16-byte block, while a challenge of
    // exactly 16 bytes stays 16 and gets no extra block.
    padded.resize((padded.size() + block - 1) / block * block, 0);
    auto expected = encrypt(c, false, key, {}, padded);
    return expected && expected->size() == cryptogram.size() &&
           CRYPTO_memcmp(expected->data(), cryptogram.data(), cryptogram.size()) == 0;
}

// Runs CBC over the whole blocks, then folds the remaining bytes and an 0x80 marker into the
// chaining value and encrypts that once more. Returns the full last block, leaving any truncation
// to the caller, or empty bytes on failure. For the DES family the key must hold at least 8 bytes,
// because it is split before any size check.
Bytes cbcMac(Cipher c, ByteView key, ByteView iv, ByteView data) {
    const size_t block = blockSize(c);
    const bool des = block == 8;
    // For the DES ciphers the body runs as single DES under the first 8 key bytes, and the
    // complete key is applied just in the final block. Other ciphers use the same key throughout.
    Cipher body = des ? Cipher::Des : c;
    ByteView bodyKey = des ? key.first(8) : key;
    // An IV longer than a block is cut and a shorter or empty one is filled with zeros, so chain
    // is exactly one block from here on.
    Bytes chain(iv.begin(), iv.begin() + long(std::min(block, iv.size())));
    chain.resize(block, 0);
    size_t whole = data.size() / block * block;
    if (whole > 0) {
        auto enc = encrypt(body, true, bodyKey, chain, data.first(whole));
        if (!enc) return {};
        // The last ciphertext block carries the chaining state into the final step.
        chain.assign(enc->end() - long(block), enc->end());
    }
    size_t i = 0;
    for (; whole + i < data.size(); ++i) chain[i] ^= data[whole + i];
    // i is the number of leftover bytes and so always below the block size. With 8-byte blocks, 20
    // data bytes leave 4, and the marker goes into chain[4]. With 16 data bytes none are left, so
    // the marker goes into chain[0] and the padding forms a block of its own. The zeros after the
    // marker need no XOR.
    chain[i] ^= 0x80;
    auto last = encrypt(c, false, key, {}, chain);
    return last ? *last : Bytes{};
}

// Throws instead of returning a short or zeroed buffer, so a caller can never go on with
// predictable bytes. Zero bytes is a valid request and does not touch the generator.
Bytes randomBytes(size_t n) {
    Bytes out(n);
    if (n && RAND_bytes(out.data(), int(n)) != 1) throw std::runtime_error("no random bytes");
    return out;
}

Sm2KeyPair sm2Generate() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_generate(ctx.get(), &raw) <= 0)
        throw std::runtime_error("SM2 key generation failed");
    // From here the smart pointer owns the key; raw remains usable as a plain alias until the
    // function returns.
    Pkey key(raw);
    Sm2KeyPair pair;
    Bytes d = pkeyBn(raw, OSSL_PKEY_PARAM_PRIV_KEY, 32);
    pair.d.assign(d);
    OPENSSL_cleanse(d.data(), d.size());
    uint8_t pub[65];
    size_t len = 0;
    // The public key arrives as 0x04 || x || y, 65 bytes. The length check rejects any other
    // encoding before the fixed offsets below split it.
    if (!EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) || len != 65)
        throw std::runtime_error("SM2 public key not readable");
    pair.x.assign(pub + 1, pub + 33);
    pair.y.assign(pub + 33, pub + 65);
    return pair;
}

// Rebuilds the public point from a 32-byte private scalar, refusing zero and values not below the
// curve order.
std::optional<Sm2KeyPair> sm2FromPrivate(ByteView d) {
    if (d.size() != 32) return std::nullopt;
    Group group = sm2Group();
    BnCtx ctx(BN_CTX_new());
    Bignum k = bn(d), order(BN_new());
    EC_GROUP_get_order(group.get(), order.get(), ctx.get());
    if (BN_is_zero(k.get()) || BN_cmp(k.get(), order.get()) >= 0) return std::nullopt;
    Point pub(EC_POINT_new(group.get()));
    Bignum x(BN_new()), y(BN_new());
    // The third argument multiplies the curve's generator, so this computes k*G; the two null
    // arguments leave out the optional second point.
    if (!EC_POINT_mul(group.get(), pub.get(), k.get(), nullptr, nullptr, ctx.get()) ||
        !EC_POINT_get_affine_coordinates(group.get(), pub.get(), x.get(), y.get(), ctx.get()))
        return std::nullopt;
    Sm2KeyPair pair;
    pair.d.assign(d);
    pair.x = bnBytes(x.get(), 32);
    pair.y = bnBytes(y.get(), 32);
    return pair;
}

// Builds a public key when d is null and a key pair otherwise; returns null for parts that are not
// 32 bytes or that OpenSSL rejects. It does not derive x and y from d, so the caller has to pass
// halves that belong together.
Pkey sm2Key(ByteView x, ByteView y, const SecretBytes* d) {
    if (x.size() != 32 || y.size() != 32 || (d && d->size() != 32)) return nullptr;
    Bytes pub = concat({Bytes{4}, x, y});
    ParamBld bld(OSSL_PARAM_BLD_new());
    // Has to outlive OSSL_PARAM_BLD_to_param: the builder stores just a pointer to the number
    // until then. The same goes for pub.
    Bignum priv = d ? bn(d->view()) : nullptr;
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (priv) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return Pkey(raw);
}

// Signs e as it stands, with no hashing here. For a standard SM2 signature the caller passes
// SM3(Za || message), with Za from sm2Za. The result is r || s, 64 bytes, or empty on failure.
Bytes sm2SignDigest(const Sm2KeyPair& key, ByteView e) {
    Pkey pkey = sm2Key(key.x, key.y, &key.d);
    if (!pkey) return {};
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, e.data(), e.size()) <= 0)
        return {};
    Bytes der(len);
    if (EVP_PKEY_sign(ctx.get(), der.data(), &len, e.data(), e.size()) <= 0) return {};
    const uint8_t* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(len));
    if (!sig) return {};
    // DER integers drop leading zeros, so both halves are padded back to 32 bytes to keep s at
    // offset 32.
    Bytes rs = concat({bnBytes(ECDSA_SIG_get0_r(sig), 32), bnBytes(ECDSA_SIG_get0_s(sig), 32)});
    ECDSA_SIG_free(sig);
    return rs;
}

// The reverse of sm2SignDigest: takes the raw 64-byte r || s, wraps it in DER for OpenSSL and
// checks it against e, which must be computed the same way as for signing.
bool sm2VerifyDigest(ByteView x, ByteView y, ByteView e, ByteView rs) {
    if (rs.size() != 64) return false;
    Pkey pkey = sm2Key(x, y, nullptr);
    if (!pkey) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // release() is needed because the signature takes ownership of both numbers and frees them
    // itself.
    ECDSA_SIG_set0(sig, bn(rs.first(32)).release(), bn(rs.subspan(32)).release());
    uint8_t* der = nullptr;
    int derLen = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    bool ok = derLen > 0 && ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
              EVP_PKEY_verify(ctx.get(), der, size_t(derLen), e.data(), e.size()) == 1;
    OPENSSL_free(der);
    return ok;
}

Bytes sm2DefaultId() { return Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'}; }

// Computes the SM2 identity hash that is mixed into signatures and the key agreement. x and y are
// hashed as passed, so they must already be padded to 32 bytes.
Bytes sm2Za(ByteView id, ByteView x, ByteView y) {
    Group group = sm2Group();
    BnCtx ctx(BN_CTX_new());
    Bignum p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get());
    EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(),
                                    ctx.get());
    Bytes in;
    // The identity's length goes in as bits, not bytes: the 16-byte default identity gives 128,
    // stored as 00 80.
    putBe16(in, uint32_t(id.size() * 8));
    append(in, id);
    // The order a, b, Gx, Gy followed by the public key is fixed by the SM2 standard; another
    // order gives a hash that no other implementation reproduces.
    for (BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) append(in, bnBytes(v, 32));
    append(in, x);
    append(in, y);
    return sm3(in);
}

// OpenSSL carries SM2 ciphertexts as DER SEQUENCE { x, y, C3, C2 }; the card speaks raw C1 || C3 || C2.
std::optional<Bytes> sm2Encrypt(ByteView x, ByteView y, ByteView plain) {
    Pkey pkey = sm2Key(x, y, nullptr);
    if (!pkey || plain.empty()) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) <= 0)
        return std::nullopt;
    Bytes der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, plain.data(), plain.size()) <= 0) return std::nullopt;
    const uint8_t* p = der.data();
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(len));
    if (!seq) return std::nullopt;
    std::optional<Bytes> out;
    // The element count and the types are checked before the value union is read, since its
    // meaningful member depends on the type.
    if (sk_ASN1_TYPE_num(seq) == 4) {
        ASN1_TYPE* t[4];
        for (int i = 0; i < 4; ++i) t[i] = sk_ASN1_TYPE_value(seq, i);
        if (t[0]->type == V_ASN1_INTEGER && t[1]->type == V_ASN1_INTEGER && t[2]->type == V_ASN1_OCTET_STRING &&
            t[3]->type == V_ASN1_OCTET_STRING) {
            Bignum bx(ASN1_INTEGER_to_BN(t[0]->value.integer, nullptr));
            Bignum by(ASN1_INTEGER_to_BN(t[1]->value.integer, nullptr));
            auto octets = [](ASN1_TYPE* v) {
                return ByteView(v->value.octet_string->data, size_t(v->value.octet_string->length));
            };
            // The coordinates are padded to 32 bytes and C3 is an SM3 digest of 32, so C2 starts
            // at offset 96: a 16-byte plaintext gives 112 bytes.
            out = concat({bnBytes(bx.get(), 32), bnBytes(by.get(), 32), octets(t[2]), octets(t[3])});
        }
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

// Takes raw C1 || C3 || C2 with no 0x04 in front of C1. Input of 96 bytes or fewer has no C2 and
// is refused. OpenSSL recomputes C3 while decrypting, so altered ciphertext or the wrong key ends
// in an empty optional.
std::optional<Bytes> sm2Decrypt(const Sm2KeyPair& key, ByteView c) {
    if (c.size() <= 96) return std::nullopt;
    Pkey pkey = sm2Key(key.x, key.y, &key.d);
    if (!pkey) return std::nullopt;
    // Ownership nests: each value belongs to its ASN1_TYPE and each ASN1_TYPE to the sequence, so
    // the single pop_free after encoding releases everything.
    ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
    auto pushInt = [&](ByteView v) {
        ASN1_TYPE* t = ASN1_TYPE_new();
        Bignum b = bn(v);
        ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(b.get(), nullptr));
        sk_ASN1_TYPE_push(seq, t);
    };
    auto pushOctets = [&](ByteView v) {
        ASN1_TYPE* t = ASN1_TYPE_new();
        ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(s, v.data(), int(v.size()));
        ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
        sk_ASN1_TYPE_push(seq, t);
    };
    pushInt(c.first(32));
    pushInt(c.subspan(32, 32));
    pushOctets(c.subspan(64, 32));
    pushOctets(c.subspan(96));
    uint8_t* der = nullptr;
    int derLen = i2d_ASN1_SEQUENCE_ANY(seq, &der);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    std::optional<Bytes> out;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    size_t len = 0;
    if (derLen > 0 && ctx && EVP_PKEY_decrypt_init(ctx.get()) > 0 &&
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der, size_t(derLen)) > 0) {
        Bytes plain(len);
        if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &len, der, size_t(derLen)) > 0) {
            // The first call may overstate the size, so the buffer is cut to the length actually
            // written.
            plain.resize(len);
            out = std::move(plain);
        }
    }
    OPENSSL_free(der);
    return out;
}

// Computes d*C1 and returns its coordinates x2 || y2, the input sm2KdfBlock expects. This lets a
// caller work through an SM2 ciphertext piece by piece instead of handing it whole to sm2Decrypt.
std::optional<Bytes> sm2SharedPoint(const SecretBytes& d, ByteView c1) {
    if (c1.size() != 64 || d.size() != 32) return std::nullopt;
    Group group = sm2Group();
    BnCtx ctx(BN_CTX_new());
    Point point(EC_POINT_new(group.get())), result(EC_POINT_new(group.get()));
    Bytes encoded = concat({Bytes{4}, c1});
    // The point comes from outside, so it is checked against the curve before the private scalar
    // touches it; multiplying a point of another curve could reveal parts of d.
    if (!EC_POINT_oct2point(group.get(), point.get(), encoded.data(), encoded.size(), ctx.get()) ||
        EC_POINT_is_on_curve(group.get(), point.get(), ctx.get()) != 1)
        return std::nullopt;
    Bignum k = bn(d.view());
    // Here the generator's factor is null and the point and scalar come last, the opposite of the
    // call in sm2FromPrivate.
    if (!EC_POINT_mul(group.get(), result.get(), nullptr, point.get(), k.get(), ctx.get())) return std::nullopt;
    Bignum x(BN_new()), y(BN_new());
    if (!EC_POINT_get_affine_coordinates(group.get(), result.get(), x.get(), y.get(), ctx.get()))
        return std::nullopt;
    return concat({bnBytes(x.get(), 32), bnBytes(y.get(), 32)});
}

namespace {

// x' = 2^w + (x mod 2^w), w = 127 for the 256-bit SM2 order.
Bignum truncatedX(const BIGNUM* x) {
    Bignum out(BN_dup(x));
    // BN_mask_bits reports failure when the number is already shorter than the mask and leaves it
    // unchanged, which is the right remainder, so its result can be ignored.
    BN_mask_bits(out.get(), 127);
    BN_set_bit(out.get(), 127);
    return out;
}

// Returns null unless both coordinates are 32 bytes and the point lies on the curve, which
// sm2KeyExchange relies on to reject bad peer keys.
Point pointOf(const EC_GROUP* group, ByteView x, ByteView y, BN_CTX* ctx) {
    Point p(EC_POINT_new(group));
    Bignum bx = bn(x), by = bn(y);
    if (x.size() != 32 || y.size() != 32 ||
        !EC_POINT_set_affine_coordinates(group, p.get(), bx.get(), by.get(), ctx) ||
        EC_POINT_is_on_curve(group, p.get(), ctx) != 1)
        return nullptr;
    return p;
}

}  // namespace

// SM2 key agreement without the optional confirmation hashes. Each side computes t = d + x1*r mod
// n and U = t*(peer + x2*peerTemp); both reach the same U because each ends up with the product of
// the two t values times G. ownTemp.x must belong to ownTemp.d, or the sides silently get
// different keys.
std::optional<Bytes> sm2KeyExchange(const Sm2KeyPair& own, const Sm2KeyPair& ownTemp, ByteView peerX, ByteView peerY,
                                    ByteView peerTempX, ByteView peerTempY, ByteView zInitiator, ByteView zResponder,
                                    size_t length) {
    Group group = sm2Group();
    BnCtx ctx(BN_CTX_new());
    Point peer = pointOf(group.get(), peerX, peerY, ctx.get());
    Point peerTemp = pointOf(group.get(), peerTempX, peerTempY, ctx.get());
    if (!peer || !peerTemp) return std::nullopt;
    Bignum order(BN_new()), t(BN_new()), rx = bn(ownTemp.x), px = bn(peerTempX);
    EC_GROUP_get_order(group.get(), order.get(), ctx.get());
    Bignum d = bn(own.d.view()), r = bn(ownTemp.d.view());
    Bignum x1 = truncatedX(rx.get()), x2 = truncatedX(px.get());
    if (!BN_mod_mul(t.get(), x1.get(), r.get(), order.get(), ctx.get()) ||
        !BN_mod_add(t.get(), t.get(), d.get(), order.get(), ctx.get()))
        return std::nullopt;
    Point sum(EC_POINT_new(group.get())), u(EC_POINT_new(group.get()));
    if (!EC_POINT_mul(group.get(), sum.get(), nullptr, peerTemp.get(), x2.get(), ctx.get()) ||
        !EC_POINT_add(group.get(), sum.get(), sum.get(), peer.get(), ctx.get()) ||
        !EC_POINT_mul(group.get(), u.get(), nullptr, sum.get(), t.get(), ctx.get()) ||
        EC_POINT_is_at_infinity(group.get(), u.get()))
        return std::nullopt;
    Bignum ux(BN_new()), uy(BN_new());
    if (!EC_POINT_get_affine_coordinates(group.get(), u.get(), ux.get(), uy.get(), ctx.get())) return std::nullopt;
    // The initiator's hash goes first whichever side is running, so the caller must order the two
    // by role and not by own and peer.
    Bytes z = concat({bnBytes(ux.get(), 32), bnBytes(uy.get(), 32), zInitiator, zResponder});
    Bytes key;
    // The counter starts at 1 and each round adds 32 bytes. A length of 48 takes two rounds,
    // giving 64 bytes that are cut to 48 below.
    for (uint32_t counter = 1; key.size() < length; ++counter) {
        Bytes in = z;
        putBe32(in, counter);
        append(key, sm3(in));
        OPENSSL_cleanse(in.data(), in.size());
    }
    OPENSSL_cleanse(z.data(), z.size());
    key.resize(length);
    return key;
}

// One 32-byte block of the SM2 key stream, SM3(x2 || y2 || counter). Counters start at 1 in the
// standard, so ciphertext byte 40, counted from 0, is covered by counter 2.
Bytes sm2KdfBlock(ByteView x2y2, uint32_t counter) {
    Bytes in(x2y2.begin(), x2y2.end());
    putBe32(in, counter);
    Bytes out = sm3(in);
    OPENSSL_cleanse(in.data(), in.size());
    return out;
}

RsaKey rsaGenerate(int bits) {
    EVP_PKEY* raw = EVP_RSA_gen(unsigned(bits));
    if (!raw) throw std::runtime_error("RSA key generation failed");
    Pkey key(raw);
    RsaKey out;
    // Numbers are stored at fixed widths, 128 bytes for n and 64 for each prime at 1024 bits,
    // because the raw operations take n.size() as the block length.
    int width = bits / 8;
    out.n = pkeyBn(raw, OSSL_PKEY_PARAM_RSA_N, width);
    out.e = pkeyBn(raw, OSSL_PKEY_PARAM_RSA_E, 0);
    auto secret = [&](SecretBytes& to, const char* name, int w) {
        Bytes v = pkeyBn(raw, name, w);
        to.assign(v);
        OPENSSL_cleanse(v.data(), v.size());
    };
    secret(out.d, OSSL_PKEY_PARAM_RSA_D, width);
    secret(out.p, OSSL_PKEY_PARAM_RSA_FACTOR1, width / 2);
    secret(out.q, OSSL_PKEY_PARAM_RSA_FACTOR2, width / 2);
    secret(out.dp, OSSL_PKEY_PARAM_RSA_EXPONENT1, width / 2);
    secret(out.dq, OSSL_PKEY_PARAM_RSA_EXPONENT2, width / 2);
    secret(out.qinv, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, width / 2);
    return out;
}

// Completes a key from its CRT parts: n = p*q and d = e^-1 mod (p-1)(q-1), with e fixed at 65537.
// The primes must have equal length. dp, dq and qinv are stored as given, so they must match the
// primes.
std::optional<RsaKey> rsaFromCrt(ByteView p, ByteView q, ByteView dp, ByteView dq, ByteView qinv) {
    if (p.empty() || p.size() != q.size()) return std::nullopt;
    BnCtx ctx(BN_CTX_new());
    Bignum bp = bn(p), bq = bn(q), n(BN_new()), phi(BN_new()), p1(BN_new()), q1(BN_new()), e(BN_new());
    BN_set_word(e.get(), 65537);
    if (!BN_mul(n.get(), bp.get(), bq.get(), ctx.get()) || !BN_sub(p1.get(), bp.get(), BN_value_one()) ||
        !BN_sub(q1.get(), bq.get(), BN_value_one()) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()))
        return std::nullopt;
    // There is no inverse when p-1 or q-1 is a multiple of 65537; such primes cannot be used with
    // this exponent.
    Bignum d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
    if (!d) return std::nullopt;
    RsaKey key;
    int width = int(2 * p.size());
    key.n = bnBytes(n.get(), width);
    key.e = bnBytes(e.get(), 0);
    Bytes dBytes = bnBytes(d.get(), width);
    key.d.assign(dBytes);
    OPENSSL_cleanse(dBytes.data(), dBytes.size());
    key.p.assign(p);
    key.q.assign(q);
    key.dp.assign(dp);
    key.dq.assign(dq);
    key.qinv.assign(qinv);
    return key;
}

// bytes is the expected modulus length, and a key of any other size is refused.
std::optional<RsaKey> rsaFromDer(ByteView der, size_t bytes) {
    const unsigned char* cursor = der.data();
    Pkey pkey(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, long(der.size())));
    if (!pkey || size_t(EVP_PKEY_get_size(pkey.get())) != bytes) return std::nullopt;
    BIGNUM* rawE = nullptr;
    if (!EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &rawE)) return std::nullopt;
    Bignum e(rawE);
    // rsaFromCrt assumes this exponent, so a key with another one would come out with a wrong d.
    if (!BN_is_word(e.get(), 65537)) return std::nullopt;
    const char* names[] = {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    SecretBytes parts[5];
    for (int i = 0; i < 5; ++i) {
        BIGNUM* raw = nullptr;
        if (!EVP_PKEY_get_bn_param(pkey.get(), names[i], &raw)) return std::nullopt;
        Bignum value(raw);
        Bytes b = bnBytes(value.get(), int(bytes / 2));
        parts[i].assign(b);
        OPENSSL_cleanse(b.data(), b.size());
    }
    // The order of names has to match the parameter order here. The encoded d is dropped and
    // computed again; it may be a different number yet works the same.
    return rsaFromCrt(parts[0].view(), parts[1].view(), parts[2].view(), parts[3].view(), parts[4].view());
}

namespace {

// Builds a public key when priv is null. A private key may carry d, the CRT parts or both; a
// non-empty p means the other four CRT values are set as well.
Pkey rsaPkey(ByteView n, ByteView e, const RsaKey* priv) {
    ParamBld bld(OSSL_PARAM_BLD_new());
    // Keeps the numbers alive until OSSL_PARAM_BLD_to_param has copied them. Growing the vector
    // moves the smart pointers but not the BIGNUMs the builder points to.
    std::vector<Bignum> keep;
    auto push = [&](const char* name, ByteView v) {
        keep.push_back(bn(v));
        OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get());
    };
    push(OSSL_PKEY_PARAM_RSA_N, n);
    push(OSSL_PKEY_PARAM_RSA_E, e);
    if (priv) {
        if (!priv->d.empty()) push(OSSL_PKEY_PARAM_RSA_D, priv->d.view());
        if (!priv->p.empty()) {
            push(OSSL_PKEY_PARAM_RSA_FACTOR1, priv->p.view());
            push(OSSL_PKEY_PARAM_RSA_FACTOR2, priv->q.view());
            push(OSSL_PKEY_PARAM_RSA_EXPONENT1, priv->dp.view());
            push(OSSL_PKEY_PARAM_RSA_EXPONENT2, priv->dq.view());
            push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, priv->qinv.view());
        }
    }
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return nullptr;
    return Pkey(raw);
}

// Signs or encrypts with the chosen padding. No digest is set on the context, so with PKCS#1
// padding the input is wrapped exactly as passed.
std::optional<Bytes> rsaRun(EVP_PKEY* key, bool sign, int padding, ByteView in) {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!ctx) return std::nullopt;
    int init = sign ? EVP_PKEY_sign_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
    if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return std::nullopt;
    Bytes out(size_t(EVP_PKEY_get_size(key)));
    size_t len = out.size();
    int rc = sign ? EVP_PKEY_sign(ctx.get(), out.data(), &len, in.data(), in.size())
                  : EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size());
    if (rc <= 0) return std::nullopt;
    out.resize(len);
    return out;
}

}  // namespace

// Raw private-key operation on one block as long as the modulus, whose value must also be below n.
// No padding is checked or removed, so the result keeps its leading zeros and any format check is
// up to the caller.
std::optional<Bytes> rsaPrivateRaw(const RsaKey& key, ByteView block) {
    Pkey pkey = rsaPkey(key.n, key.e, &key);
    if (!pkey || block.size() != key.n.size()) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
        return std::nullopt;
    Bytes out(key.n.size());
    size_t len = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, block.data(), block.size()) <= 0) return std::nullopt;
    out.resize(len);
    return out;
}

// n must come without leading zero bytes: the block is compared with n.size(), while OpenSSL goes
// by the modulus's true length.
std::optional<Bytes> rsaPublicRaw(ByteView n, ByteView e, ByteView block) {
    Pkey pkey = rsaPkey(n, e, nullptr);
    if (!pkey || block.size() != n.size()) return std::nullopt;
    return rsaRun(pkey.get(), false, RSA_NO_PADDING, block);
}

// message is the complete content to pad, normally digestInfoPrefix followed by the digest.
// Padding takes at least 11 bytes, so a 128-byte key accepts up to 117.
std::optional<Bytes> rsaSignPkcs1(const RsaKey& key, ByteView message) {
    Pkey pkey = rsaPkey(key.n, key.e, &key);
    if (!pkey) return std::nullopt;
    return rsaRun(pkey.get(), true, RSA_PKCS1_PADDING, message);
}

// Gives the DER header that goes in front of a digest for rsaSignPkcs1. Names match exactly,
// including case; an unknown one gives empty bytes, which the caller has to tell apart from a
// usable prefix.
Bytes digestInfoPrefix(const std::string& name) {
    if (name == "SHA1") return fromHex("3021300906052B0E03021A05000414");
    if (name == "SHA256") return fromHex("3031300D060960864801650304020105000420");
    if (name == "SHA384") return fromHex("3041300D060960864801650304020205000430");
    if (name == "SHA512") return fromHex("3051300D060960864801650304020305000440");
    if (name == "MD5") return fromHex("3020300C06082A864886F70D020505000410");
    if (name == "SM3") return fromHex("3030300C06082A811CCF5501831105000420");
    return {};
}

}  // namespace sim::fatcard::crypto
