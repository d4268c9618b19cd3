// OpenSSL's SHA and MD5 context structures are public but marked deprecated; they are the only way to load
// a chaining value into its digests.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sim/fatcard/resumable_hash.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>

namespace sim::fatcard {

// Each row gives name, block, chaining value and digest size in bytes; start checks the host's mid
// value and count against it. The chaining value can be longer than the digest: SHA-384 keeps
// eight 64-bit words, 64 bytes, and cuts only its result to 48.
HashInfo hashInfo(HashKind kind) {
    switch (kind) {
    case HashKind::Md5: return {"MD5", 64, 16, 16};
    case HashKind::Sha1: return {"SHA1", 64, 20, 20};
    case HashKind::Sha256: return {"SHA256", 64, 32, 32};
    case HashKind::Sha384: return {"SHA384", 128, 64, 48};
    case HashKind::Sha512: return {"SHA512", 128, 64, 64};
    case HashKind::Sm3: return {"SM3", 64, 32, 32};
    }
    return {"", 0, 0, 0};
}

namespace {

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t be64(ByteView b, size_t at) { return uint64_t(be32(b, at)) << 32 | be32(b, at + 4); }

class Md5Hash : public ResumableHash {
public:
    // MD5_Init comes first even when resuming, since it also zeroes the count of buffered bytes.
    // That matches a mid value, which start accepts only at a block boundary. MD5 words are
    // little-endian, unlike the big-endian words of the SHA classes and SM3.
    Md5Hash(std::optional<ByteView> mid, uint64_t count) {
        MD5_Init(&ctx_);
        if (mid) {
            ctx_.A = le32(*mid, 0); ctx_.B = le32(*mid, 4); ctx_.C = le32(*mid, 8); ctx_.D = le32(*mid, 12);
            setCount(count);
        }
    }
    // OPENSSL_cleanse is used because a plain memset of a dying object may be optimised away.
    ~Md5Hash() override { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
    void update(ByteView d) override { MD5_Update(&ctx_, d.data(), d.size()); }
    Bytes finish() override { Bytes out(16); MD5_Final(out.data(), &ctx_); return out; }

private:
    // OpenSSL keeps the message length in bits as two 32-bit halves, and the final padding encodes
    // it, so it must include the host's bytes. A count of 64 gives Nl = 512 and Nh = 0; a count of
    // 0x20000000 gives 2^32 bits, so Nl = 0 and Nh = 1.
    void setCount(uint64_t count) { ctx_.Nl = static_cast<MD5_LONG>(count << 3); ctx_.Nh = static_cast<MD5_LONG>(count >> 29); }
    MD5_CTX ctx_;
};

class Sha1Hash : public ResumableHash {
public:
    Sha1Hash(std::optional<ByteView> mid, uint64_t count) {
        SHA1_Init(&ctx_);
        if (mid) {
            ctx_.h0 = be32(*mid, 0); ctx_.h1 = be32(*mid, 4); ctx_.h2 = be32(*mid, 8);
            ctx_.h3 = be32(*mid, 12); ctx_.h4 = be32(*mid, 16);
            // The byte count is split into a 64-bit bit length, as in Md5Hash::setCount.
            ctx_.Nl = static_cast<SHA_LONG>(count << 3);
            ctx_.Nh = static_cast<SHA_LONG>(count >> 29);
        }
    }
    ~Sha1Hash() override { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
    void update(ByteView d) override { SHA1_Update(&ctx_, d.data(), d.size()); }
    Bytes finish() override { Bytes out(20); SHA1_Final(out.data(), &ctx_); return out; }

private:
    SHA_CTX ctx_;
};

class Sha256Hash : public ResumableHash {
public:
    Sha256Hash(std::optional<ByteView> mid, uint64_t count) {
        SHA256_Init(&ctx_);
        if (mid) {
            // The eight words replace the initial value that SHA256_Init loaded; the context's
            // buffer stays empty.
            for (int i = 0; i < 8; ++i) ctx_.h[i] = be32(*mid, size_t(4 * i));
            ctx_.Nl = static_cast<SHA_LONG>(count << 3);
            ctx_.Nh = static_cast<SHA_LONG>(count >> 29);
        }
    }
    ~Sha256Hash() override { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
    void update(ByteView d) override { SHA256_Update(&ctx_, d.data(), d.size()); }
    Bytes finish() override { Bytes out(32); SHA256_Final(out.data(), &ctx_); return out; }

private:
    SHA256_CTX ctx_;
};

// Serves SHA-384 and SHA-512, which share the compression function and differ in initial value and
// output length.
class Sha512Hash : public ResumableHash {
public:
    Sha512Hash(bool is384, std::optional<ByteView> mid, uint64_t count) : digest_(is384 ? 48 : 64) {
        // The choice matters even when a mid value overwrites the words, because the init call
        // also records the digest length in the context.
        is384 ? SHA384_Init(&ctx_) : SHA512_Init(&ctx_);
        if (mid) {
            for (int i = 0; i < 8; ++i) ctx_.h[i] = be64(*mid, size_t(8 * i));
            ctx_.Nl = static_cast<SHA_LONG64>(count << 3);
            // The bit length has 128 bits here, so the high half takes the three bits that count
            // << 3 pushes out of 64.
            ctx_.Nh = static_cast<SHA_LONG64>(count >> 61);
        }
    }
    ~Sha512Hash() override { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
    void update(ByteView d) override { SHA512_Update(&ctx_, d.data(), d.size()); }
    Bytes finish() override {
        // The buffer has room for either variant; for SHA-384 only 48 bytes are written and the
        // resize drops the rest.
        Bytes out(64);
        digest_ == 48 ? SHA384_Final(out.data(), &ctx_) : SHA512_Final(out.data(), &ctx_);
        out.resize(digest_);
        return out;
    }

private:
    SHA512_CTX ctx_;
    size_t digest_;
};

// SM3 of GB/T 32905.
class Sm3Hash : public ResumableHash {
public:
    Sm3Hash(std::optional<ByteView> mid, uint64_t count) {
        static const uint32_t iv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                                       0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
        for (int i = 0; i < 8; ++i) v_[i] = mid ? be32(*mid, size_t(4 * i)) : iv[i];
        // total_ starts at the host's byte count so that the padding covers the whole message.
        // held_ stays 0, which is right only because count is a whole number of blocks.
        total_ = mid ? count : 0;
    }
    ~Sm3Hash() override { OPENSSL_cleanse(v_, sizeof v_); OPENSSL_cleanse(buf_, sizeof buf_); }

    // A full buffer is compressed at once, so held_ is between 0 and 63 whenever update returns;
    // finish relies on that.
    void update(ByteView d) override {
        total_ += d.size();
        for (uint8_t c : d) {
            buf_[held_++] = c;
            if (held_ == 64) { compress(buf_); held_ = 0; }
        }
    }

    // Pads through update and then writes the chaining words out big-endian. The padding goes into
    // v_, so this ends the hash.
    Bytes finish() override {
        // The length is taken before the padding passes through update, which adds to total_.
        uint64_t bits = total_ * 8;
        uint8_t pad[72] = {0x80};
        // The 0x80 byte and zeros run up to byte 56 of a block, leaving eight for the length. With
        // 3 bytes held, padLen is 53 and 53 + 8 fills the block; with 56 held, there is no room,
        // so padLen is 64 and the padding runs into a second block, using all 72 bytes of pad.
        size_t padLen = (held_ < 56 ? 56 - held_ : 120 - held_);
        for (int i = 0; i < 8; ++i) pad[padLen + size_t(i)] = uint8_t(bits >> (56 - 8 * i));
        uint64_t keep = total_;
        update(ByteView(pad, padLen + 8));
        total_ = keep;
        Bytes out;
        for (uint32_t w : v_) putBe32(out, w);
        return out;
    }

private:
    // The round loop passes counts up to 63, so n is reduced modulo 32; zero is handled apart
    // because x >> 32 is undefined.
    static uint32_t rotl(uint32_t x, unsigned n) { n &= 31; return n ? (x << n | x >> (32 - n)) : x; }
    static uint32_t p0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
    static uint32_t p1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

    void compress(const uint8_t* block) {
        // w needs 68 words because w1[63] reads w[67].
        uint32_t w[68], w1[64];
        for (int j = 0; j < 16; ++j) w[j] = be32(ByteView(block, 64), size_t(4 * j));
        for (int j = 16; j < 68; ++j)
            w[j] = p1(w[j - 16] ^ w[j - 9] ^ rotl(w[j - 3], 15)) ^ rotl(w[j - 13], 7) ^ w[j - 6];
        for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];
        uint32_t a = v_[0], b = v_[1], c = v_[2], d = v_[3], e = v_[4], f = v_[5], g = v_[6], h = v_[7];
        // The first 16 rounds use plain XOR for ff and gg; later ones use majority and choose,
        // with another constant.
        for (unsigned j = 0; j < 64; ++j) {
            uint32_t t = j < 16 ? 0x79cc4519 : 0x7a879d8a;
            uint32_t ss1 = rotl(rotl(a, 12) + e + rotl(t, j), 7);
            uint32_t ss2 = ss1 ^ rotl(a, 12);
            uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
            uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
            uint32_t tt1 = ff + d + ss2 + w1[j];
            uint32_t tt2 = gg + h + ss1 + w[j];
            // Each register takes its neighbour's old value, so the assignments must run in this
            // order, after tt1 and tt2 are computed.
            d = c; c = rotl(b, 9); b = a; a = tt1;
            h = g; g = rotl(f, 19); f = e; e = p0(tt2);
        }
        // The old chaining value is mixed in by XOR, not by addition as in SHA-2.
        v_[0] ^= a; v_[1] ^= b; v_[2] ^= c; v_[3] ^= d; v_[4] ^= e; v_[5] ^= f; v_[6] ^= g; v_[7] ^= h;
    }

    uint32_t v_[8];
    uint8_t buf_[64] = {};
    size_t held_ = 0;
    uint64_t total_ = 0;
};

}  // namespace

std::unique_ptr<ResumableHash> ResumableHash::start(HashKind kind, std::optional<ByteView> mid, uint64_t count) {
    HashInfo info = hashInfo(kind);
    // The constructors read the mid value without checking its length, so this test must precede
    // them. For SHA-384 a 64-byte mid value with count 128 passes, while count 64 yields a null
    // pointer. Without a mid value, count is ignored.
    if (mid && (mid->size() != info.mid || count % info.block != 0)) return nullptr;
    switch (kind) {
    case HashKind::Md5: return std::make_unique<Md5Hash>(mid, count);
    case HashKind::Sha1: return std::make_unique<Sha1Hash>(mid, count);
    case HashKind::Sha256: return std::make_unique<Sha256Hash>(mid, count);
    case HashKind::Sha384: return std::make_unique<Sha512Hash>(true, mid, count);
    case HashKind::Sha512: return std::make_unique<Sha512Hash>(false, mid, count);
    case HashKind::Sm3: return std::make_unique<Sm3Hash>(mid, count);
    }
    return nullptr;
}

}  // namespace sim::fatcard
