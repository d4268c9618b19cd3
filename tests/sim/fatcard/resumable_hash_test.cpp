// Hashes that resume from an exported chaining value must equal the whole hash; SM3, which the emulator
// computes itself, must equal OpenSSL's.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sim/fatcard/crypto.h"
#include "sim/fatcard/resumable_hash.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

namespace sim::fatcard {
namespace {

// Byte i is (i * 31 + 7) mod 256. As 31 is odd, the sequence repeats only after 256 bytes, so
// neighbouring blocks differ and a dropped or swapped block changes the hash.
Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
    return b;
}

TEST(FatCardResumableHash, Sm3EqualsOpenSsl) {
    // The lengths sit around the 64-byte block and its padding: 55 bytes still leave room for the
    // 80 byte and the 8-byte length, 56 push them into a second block, and 119 and 120 do the same
    // one block later.
    for (size_t n : {0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 128, 1000}) {
        Bytes data = pattern(n);
        auto h = ResumableHash::start(HashKind::Sm3);
        h->update(ByteView(data).first(n / 2));
        h->update(ByteView(data).subspan(n / 2));
        EXPECT_EQ(h->finish(), crypto::sm3(data)) << n;
    }
}

TEST(FatCardResumableHash, ResumesFromExportedChainingValues) {
    Bytes data = pattern(300);
    SHA_CTX s1;
    SHA1_Init(&s1);
    SHA1_Update(&s1, data.data(), 64);
    Bytes mid1;
    // After exactly one block the context's h words are the chaining value; they are exported
    // big-endian, 20 bytes in all.
    for (uint32_t w : {s1.h0, s1.h1, s1.h2, s1.h3, s1.h4}) putBe32(mid1, w);
    SHA512_CTX s5;
    SHA512_Init(&s5);
    SHA512_Update(&s5, data.data(), 128);
    Bytes mid5;
    for (uint64_t w : s5.h) { putBe32(mid5, uint32_t(w >> 32)); putBe32(mid5, uint32_t(w)); }

    struct Case { HashKind kind; Bytes mid; size_t count; const char* name; };
    const Case cases[] = {{HashKind::Sha1, mid1, 64, "SHA1"}, {HashKind::Sha512, mid5, 128, "SHA512"}};
    for (const Case& c : cases) {
        auto h = ResumableHash::start(c.kind, ByteView(c.mid), c.count);
        ASSERT_TRUE(h) << c.name;
        // Only the tail is fed here; the count given to start stands for the skipped bytes, which
        // the length in the final padding must include.
        h->update(ByteView(data).subspan(c.count));
        EXPECT_EQ(h->finish(), crypto::digest(c.name, data)) << c.name;
    }
    EXPECT_FALSE(ResumableHash::start(HashKind::Sha1, ByteView(mid1), 10));     // not a block boundary
    EXPECT_FALSE(ResumableHash::start(HashKind::Sha256, ByteView(mid1), 64));   // wrong size
}

}  // namespace
}  // namespace sim::fatcard
