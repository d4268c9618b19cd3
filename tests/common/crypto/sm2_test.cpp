/*
 * Tests SM2 signing, encryption, identity hashing and key derivation against OpenSSL, a worked
 * example with fixed numbers, and values recomputed in place. OpenSSL speaks DER while the tested
 * calls use plain concatenated fields, so helpers convert ciphertexts in both directions. Tests
 * that need a known nonce fill the shared gNonces queue and switch the nonce source over; the
 * fixture switches it back after every test. In/out length arguments carry the buffer's capacity
 * into a call and the length written out of it, so they are set again before each call.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <cstring>
#include <deque>

#include "common/crypto/bn_util.h"
#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_sm2.h"
#include "common/runtime/qe_result.h"
#include "tests/common/crypto/ec_test_util.h"

using namespace cryptotest;

namespace {

// A fresh key pair. The member initializers size the buffers before the constructor body writes 32
// bytes into each.
struct KeyPair {
  Bytes d = Bytes(32), x = Bytes(32), y = Bytes(32);
  KeyPair() { EXPECT_EQ(QE_OK, QeSm2GenKey(d.data(), x.data(), y.data())); }
  // Returns x followed by y, 64 bytes with no leading format byte.
  Bytes Point() const {
    Bytes p = x;
    p.insert(p.end(), y.begin(), y.end());
    return p;
  }
};

class Sm2 : public CurveSuite {
 protected:
  // Placed here so that the source is restored even when an ASSERT leaves the test early.
  void TearDown() override { RestoreNonceSource(); }
};

// DER SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 } <-> C1 || C3 || C2, for OpenSSL.
void PutLength(Bytes &out, size_t n) {
  // DER lengths: below 128 one byte, then 81 or 82 with one or two length bytes. For example 100
  // gives 64, 200 gives 81 C8 and 300 gives 82 01 2C.
  if (n < 128) {
    out.push_back(u8(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, u8(n)});
  } else {
    out.insert(out.end(), {0x82, u8(n >> 8), u8(n)});
  }
}
void PutElement(Bytes &out, u8 tag, Bytes body) {
  // A DER INTEGER is signed and as short as possible. Leading zeros are dropped, but one is kept
  // or added when the next byte is 0x80 or more, as the number would otherwise read as negative.
  if (tag == 0x02) {
    while (body.size() > 1 && body[0] == 0 && body[1] < 0x80) body.erase(body.begin());
    if (body[0] >= 0x80) body.insert(body.begin(), 0);
  }
  out.push_back(tag);
  PutLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}
Bytes RawToDerCipher(const Bytes &raw) {
  Bytes body;
  // The raw layout is x at 0, y at 32, the 32-byte hash C3 at 64, and the encrypted message C2
  // from 96 on.
  PutElement(body, 0x02, Bytes(raw.begin(), raw.begin() + 32));
  PutElement(body, 0x02, Bytes(raw.begin() + 32, raw.begin() + 64));
  PutElement(body, 0x04, Bytes(raw.begin() + 64, raw.begin() + 96));
  PutElement(body, 0x04, Bytes(raw.begin() + 96, raw.end()));
  Bytes out;
  PutElement(out, 0x30, body);
  return out;
}
// Returns the content of the element at pos and moves pos past it. The tag is skipped without a
// check, so the caller must know what comes next.
Bytes TakeElement(const Bytes &der, size_t &pos) {
  ++pos;
  size_t n = der[pos++];
  if (n & 0x80) {
    // In the long form the low seven bits say how many length bytes follow: 82 01 2C reads two
    // bytes and gives 300.
    size_t count = n & 0x7F;
    n = 0;
    while (count-- > 0) n = (n << 8) | der[pos++];
  }
  Bytes body(der.begin() + long(pos), der.begin() + long(pos + n));
  pos += n;
  return body;
}
Bytes DerToRawCipher(const Bytes &der) {
  size_t pos = 0;
  Bytes seq = TakeElement(der, pos), raw;
  // From here pos indexes the content of the sequence and no longer the outer encoding.
  pos = 0;
  for (int i = 0; i < 4; ++i) {
    Bytes e = TakeElement(seq, pos);
    // The two coordinates go back to exactly 32 bytes: a sign byte is dropped and a shortened
    // number is padded on the left. The hash and the message bytes are copied unchanged.
    if (i < 2) {
      while (e.size() > 32) e.erase(e.begin());
      e.insert(e.begin(), 32 - e.size(), 0);
    }
    raw.insert(raw.end(), e.begin(), e.end());
  }
  return raw;
}

Bytes EvpCrypt(EVP_PKEY *key, bool encrypt, const Bytes &in) {
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
  encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
  // The size query returns an upper bound, so the output is trimmed to the real length afterwards.
  // A failure yields an empty result.
  size_t n = 0;
  encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &n, in.data(), in.size()) : EVP_PKEY_decrypt(ctx, nullptr, &n, in.data(), in.size());
  Bytes out(n);
  int ok = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size());
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok == 1 ? n : 0);
  return out;
}

}  // namespace

TEST_F(Sm2, ZaOfTheDefaultIdentity) {
  KeyPair k;
  u8 a[32], b[32];
  ASSERT_EQ(QE_OK, QeSm2GetZa(nullptr, k.x.data(), k.y.data(), a));
  ASSERT_EQ(QE_OK, QeSm2GetZa("", k.x.data(), k.y.data(), b));
  EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
  ASSERT_EQ(QE_OK, QeSm2GetZa("1234567812345678", k.x.data(), k.y.data(), b));
  EXPECT_EQ(ToHex(a, 32), ToHex(b, 32));
  // 8191 characters are 65528 bits, which would still fit a 16-bit length field, yet the call has
  // to refuse an identity this long.
  std::string longId(8191, 'a');
  EXPECT_NE(QE_OK, QeSm2GetZa(longId.c_str(), k.x.data(), k.y.data(), b));
}

// The worked example of the standard, on its own example curve, through the group-taking primitives.
TEST_F(Sm2, StandardExampleOnTheExampleCurve) {
  auto bn = [](const char *hex) {
    BIGNUM *b = nullptr;
    BN_hex2bn(&b, hex);
    return qecrypto::Bn(b);
  };
  qecrypto::BnCtx ctx(BN_CTX_new());
  auto p = bn("8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3");
  auto a = bn("787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498");
  auto b = bn("63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A");
  auto gx = bn("421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D");
  auto gy = bn("0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2");
  auto n = bn("8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7");
  auto d = bn("128B2FA8BD433C6C068C8D803DFF79792A519A55171B1B650C23661D15897263");
  // These OpenSSL objects are raw pointers, unlike the wrapped numbers, and are freed by hand at
  // the end.
  EC_GROUP *group = EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get());
  EC_POINT *g = EC_POINT_new(group), *pub = EC_POINT_new(group);
  EC_POINT_set_affine_coordinates(group, g, gx.get(), gy.get(), ctx.get());
  auto one = bn("01");
  // Must come before the multiplication below, which computes d times the group's generator. The
  // group copies the point, so g still needs its own free.
  EC_GROUP_set_generator(group, g, n.get(), one.get());
  EC_POINT_mul(group, pub, d.get(), nullptr, nullptr, ctx.get());

  u8 za[32];
  const char *id = "ALICE123@YAHOO.COM";
  ASSERT_TRUE(qecrypto::Sm2Za(group, reinterpret_cast<const u8 *>(id), std::strlen(id), pub, za, ctx.get()));
  EXPECT_EQ("f4a38489e32b45b6f876e3ac2168ca392362dc8f23459c1d1146fc3dbfb7bc9a", ToHex(za, 32));
  // SM2 signs SM3(Za || message), so the identity hash goes in before the message.
  SM3state_st h;
  qecrypto::SM3_Init(&h);
  qecrypto::SM3_Update(&h, za, 32);
  qecrypto::SM3_Update(&h, "message digest", 14);
  u8 digest[32];
  qecrypto::SM3_Final(&h, digest);
  EXPECT_EQ("b524f552cd82b8b028476e005c377fb19a87e6fc682d48bb5d42e3d9b9effe76", ToHex(digest, 32));
  auto e = qecrypto::BnFromBytes(digest, 32);
  auto r = bn("40F1EC59F793D9F49E09DCEF49130D4194F79FB1EED2CAA55BACDB49C4E755D1");
  auto s = bn("6FC6DAC32C5D5CF10C77DFB20F7C2EB667A457872FB09EC56327A67EC7DEEBE7");
  EXPECT_EQ(1, qecrypto::Sm2Verify(group, pub, e.get(), r.get(), s.get(), ctx.get()));
  // Swapping r and s must fail, which shows that the two values have distinct roles in the check.
  EXPECT_EQ(0, qecrypto::Sm2Verify(group, pub, e.get(), s.get(), r.get(), ctx.get()));
  auto r2 = qecrypto::NewBn(), s2 = qecrypto::NewBn();
  ASSERT_TRUE(qecrypto::Sm2Sign(group, d.get(), e.get(), r2.get(), s2.get(), ctx.get()));
  // The new signature uses a fresh nonce, so it is verified and not compared with the example's.
  EXPECT_EQ(1, qecrypto::Sm2Verify(group, pub, e.get(), r2.get(), s2.get(), ctx.get()));
  EC_POINT_free(g);
  EC_POINT_free(pub);
  EC_GROUP_free(group);
}

TEST_F(Sm2, SignaturesInteroperateWithOpenSsl) {
  KeyPair k;
  EVP_PKEY *evp = EvpEcKey("SM2", k.d, k.x, k.y, 32);
  ASSERT_NE(nullptr, evp);
  for (int i = 0; i < 8; ++i) {
    // Message lengths run from 10 to 59 bytes in steps of seven.
    Bytes msg = RandomBytes(10 + 7 * i, i), sig(64);
    u32 n = 0;
    ASSERT_EQ(QE_OK, QeSm2SignMsg(k.d.data(), msg.data(), u32(msg.size()), sig.data(), &n));
    EXPECT_EQ(64u, n);
    EXPECT_TRUE(EvpVerifyMsg(evp, "SM3", msg, RawToDer(sig), true));
    Bytes theirs = DerToRaw(EvpSignMsg(evp, "SM3", msg, true), 32);
    u8 digest[32];
    // QeSm2Verify takes a finished digest, so the identity hash has to be mixed in here, whereas
    // QeSm2SignMsg receives the message itself.
    ASSERT_EQ(QE_OK, tinySM3HashWithZa(k.Point().data(), 1, msg.data(), u32(msg.size()), digest));
    EXPECT_EQ(QE_OK, QeSm2Verify(k.x.data(), k.y.data(), digest, theirs.data(), theirs.data() + 32));
    digest[0] ^= 1;
    EXPECT_EQ(QE_ERR_VERIFY, QeSm2Verify(k.x.data(), k.y.data(), digest, theirs.data(), theirs.data() + 32));
  }
  EVP_PKEY_free(evp);
}

TEST_F(Sm2, EncryptionInteroperatesWithOpenSsl) {
  KeyPair k;
  EVP_PKEY *evp = EvpEcKey("SM2", k.d, k.x, k.y, 32);
  // The lengths straddle the 32-byte blocks of the key stream. A ciphertext is 96 bytes longer
  // than its message: 64 for the point C1 and 32 for the hash C3.
  for (size_t len : {1u, 31u, 32u, 33u, 200u}) {
    Bytes msg = RandomBytes(len, u32(len)), ct(len + 96), back(len);
    u32 n = u32(ct.size());
    ASSERT_EQ(QE_OK, QeSm2Enc(k.x.data(), k.y.data(), msg.data(), u32(len), ct.data(), &n));
    EXPECT_EQ(ToHex(msg), ToHex(EvpCrypt(evp, false, RawToDerCipher(ct)))) << len;
    Bytes theirs = DerToRawCipher(EvpCrypt(evp, true, msg));
    ASSERT_EQ(len + 96, theirs.size());
    u32 m = u32(len);
    ASSERT_EQ(QE_OK, QeSm2Dec(k.d.data(), theirs.data(), u32(theirs.size()), back.data(), &m));
    EXPECT_EQ(ToHex(msg), ToHex(back));
  }
  EVP_PKEY_free(evp);
}

TEST_F(Sm2, DecryptionOrdersAndFailures) {
  KeyPair k;
  Bytes msg = RandomBytes(40, 1), ct(136), out(40);
  u32 n = 136;
  // Mode 1 writes C1 || C2 || C3, so the 40 message bytes lie at 64 to 103 and the hash at 104 to
  // 135.
  ASSERT_EQ(QE_OK, QeSm2EncWithMode(k.x.data(), k.y.data(), msg.data(), 40, ct.data(), &n, 1));
  u32 m = 40;
  // The call without a mode opens this order as well as the C1 || C3 || C2 order of the OpenSSL
  // test above.
  ASSERT_EQ(QE_OK, QeSm2Dec(k.d.data(), ct.data(), 136, out.data(), &m));
  EXPECT_EQ(ToHex(msg), ToHex(out));
  m = 40;
  EXPECT_EQ(QE_ERR_INVALID_DATA, QeSm2DecWithMode(k.d.data(), ct.data(), 136, out.data(), &m, 2));
  // out still held the plaintext of the earlier success, so the zeros prove that the failing call
  // wiped it.
  EXPECT_EQ(Bytes(40, 0), out) << "a failed decryption leaves no plaintext";
  m = 40;
  ASSERT_EQ(QE_OK, QeSm2DecWithMode(k.d.data(), ct.data(), 136, out.data(), &m, 1));
  // Offset 100 lies within C2, so the decrypted message changes and no longer matches the hash.
  ct[100] ^= 1;
  m = 40;
  EXPECT_EQ(QE_ERR_INVALID_DATA, QeSm2Dec(k.d.data(), ct.data(), 136, out.data(), &m));
  m = 0;
  // A null output asks for the size: 136 - 96 = 40.
  EXPECT_EQ(QE_OK, QeSm2Dec(k.d.data(), ct.data(), 136, nullptr, &m));
  EXPECT_EQ(40u, m);
  m = 10;
  EXPECT_EQ(QE_ERR_BUFFER_TOO_SMALL, QeSm2Dec(k.d.data(), ct.data(), 136, out.data(), &m));
  // 95 bytes cannot hold even the point and the hash.
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSm2Dec(k.d.data(), ct.data(), 95, out.data(), &m));
  // 96 bytes carry an empty message.
  Bytes empty(96);
  u32 e = 96;
  ASSERT_EQ(QE_OK, tinySM2Encrypt(k.Point().data(), nullptr, 0, empty.data(), &e));
  m = 0;
  u8 dummy[1];
  EXPECT_EQ(QE_OK, QeSm2Dec(k.d.data(), empty.data(), 96, dummy, &m));
  EXPECT_EQ(0u, m);
}

TEST_F(Sm2, MultiPartEncryption) {
  KeyPair k;
  Bytes msg = RandomBytes(202, 9);
  BlkSm2EncStateTag state{};
  Bytes all, out(300);
  u32 n = 300;
  BlkSm2EncStateTag before = state;
  // A first part of 100 bytes that is not the last is refused, while 128 and 64 are accepted
  // below. The refusal must leave the state as it was.
  EXPECT_EQ(QE_ERR_INVALID_PARAM, QeSm2EncEx(k.x.data(), k.y.data(), 0, &state, msg.data(), 100, out.data(), &n));
  EXPECT_EQ(0, std::memcmp(&before, &state, sizeof(state)));
  // Input and output length per part: the first adds the 64-byte C1 (128 + 64), the middle one
  // adds nothing, and the last adds the 32-byte C3 (10 + 32). Together that is 202 + 96 = 298
  // bytes.
  const std::pair<u32, u32> parts[] = {{128, 192}, {64, 64}, {10, 42}};
  size_t off = 0;
  for (size_t i = 0; i < 3; ++i) {
    n = 300;
    bool last = i == 2;
    ASSERT_EQ(QE_OK, QeSm2EncEx(k.x.data(), k.y.data(), last, &state, msg.data() + off, parts[i].first, out.data(), &n));
    EXPECT_EQ(parts[i].second, n);
    all.insert(all.end(), out.begin(), out.begin() + n);
    off += parts[i].first;
  }
  // The last part clears the flag, which lets the same state start a new message below without
  // being reset by hand.
  EXPECT_EQ(0u, state.started);
  Bytes back(202);
  u32 m = 202;
  ASSERT_EQ(QE_OK, QeSm2Dec(k.d.data(), all.data(), u32(all.size()), back.data(), &m));
  EXPECT_EQ(ToHex(msg), ToHex(back));

  // A started state finished with no data gives only C3.
  n = 300;
  ASSERT_EQ(QE_OK, QeSm2EncEx(k.x.data(), k.y.data(), 0, &state, msg.data(), 64, out.data(), &n));
  n = 300;
  // The public key may be null here because the state was already started by the part before.
  ASSERT_EQ(QE_OK, QeSm2EncEx(nullptr, nullptr, 1, &state, nullptr, 0, out.data(), &n));
  EXPECT_EQ(32u, n);
}

TEST_F(Sm2, MultiPartC2EqualsOneShotForTheSameNonce) {
  KeyPair k;
  Bytes msg = RandomBytes(150, 4), nonce = RandomBytes(32, 5);
  nonce[0] &= 0x7F;
  // Queued twice, once for each encryption. The multi-part run takes a single nonce for all its
  // parts.
  gNonces = {nonce, nonce};
  UseQueuedNonces();
  Bytes oneShot(246);
  u32 n = 246;
  ASSERT_EQ(QE_OK, QeSm2EncWithMode(k.x.data(), k.y.data(), msg.data(), 150, oneShot.data(), &n, 1));
  BlkSm2EncStateTag state{};
  Bytes parts, out(300);
  n = 300;
  ASSERT_EQ(QE_OK, QeSm2EncEx(k.x.data(), k.y.data(), 0, &state, msg.data(), 128, out.data(), &n));
  parts.insert(parts.end(), out.begin(), out.begin() + n);
  n = 300;
  ASSERT_EQ(QE_OK, QeSm2EncEx(k.x.data(), k.y.data(), 1, &state, msg.data() + 128, 22, out.data(), &n));
  parts.insert(parts.end(), out.begin(), out.begin() + n);
  // Equality covers the whole output, so splitting at 128 bytes changes neither the key stream nor
  // the hash.
  EXPECT_EQ(ToHex(oneShot), ToHex(parts));
}

TEST_F(Sm2, KdfCounterResumes) {
  Bytes z = RandomBytes(64, 2), out(40), expected(32);
  u32 counter = 5;
  ASSERT_EQ(QE_OK, tinySM3_KDF(z.data(), 64, &counter, 40, out.data()));
  // The counter is raised before each block: starting from 5, the 40 bytes take blocks 6 and 7,
  // and 7 is left for the next call to continue from.
  EXPECT_EQ(7u, counter);
  Bytes input = z;
  // Recomputes the first block by hand, with the counter 6 as four big-endian bytes after z.
  input.insert(input.end(), {0, 0, 0, 6});
  qecrypto::HashBytes(HASH_ALG_SM3, input.data(), input.size(), expected.data());
  EXPECT_EQ(ToHex(expected), ToHex(out.data(), 32));
}

// Signing draws a new nonce when r = 0, when r + k = n and when s = 0.
TEST_F(Sm2, SigningRetriesOnDegenerateNonces) {
  const EC_GROUP *group = qecrypto::EccTableGroup(ASYM_ALG_SM2);
  qecrypto::BnCtx ctx(BN_CTX_new());
  const BIGNUM *n = EC_GROUP_get0_order(group);
  Bytes k1 = RandomBytes(32, 11), k2 = RandomBytes(32, 12);
  k1[0] &= 0x7F;
  k2[0] &= 0x7F;
  // Gives the x coordinate of k times the generator, the part of r that depends on the nonce: r =
  // e + x1 mod n.
  auto x1Of = [&](const Bytes &k) {
    auto kb = qecrypto::BnFromBytes(k.data(), 32);
    EC_POINT *pt = EC_POINT_new(group);
    EC_POINT_mul(group, pt, kb.get(), nullptr, nullptr, ctx.get());
    auto x = qecrypto::NewBn();
    EC_POINT_get_affine_coordinates(group, pt, x.get(), nullptr, ctx.get());
    EC_POINT_free(pt);
    return x;
  };
  // Signs with a fixed list of nonces. If {k1, k2} gives the same signature as {k2} alone, then k1
  // was drawn and rejected.
  auto signWith = [&](const BIGNUM *d, const BIGNUM *e, std::deque<Bytes> nonces, Bytes &sig) {
    gNonces = std::move(nonces);
    UseQueuedNonces();
    auto r = qecrypto::NewBn(), s = qecrypto::NewBn();
    bool ok = qecrypto::Sm2Sign(group, d, e, r.get(), s.get(), ctx.get());
    sig.assign(64, 0);
    BN_bn2binpad(r.get(), sig.data(), 32);
    BN_bn2binpad(s.get(), sig.data() + 32, 32);
    return ok;
  };
  // Only 31 of the 32 bytes are used, which keeps d below the group order.
  auto d = qecrypto::BnFromBytes(RandomBytes(32, 13).data(), 31);
  auto x1 = x1Of(k1);
  auto k1b = qecrypto::BnFromBytes(k1.data(), 32);
  auto e = qecrypto::NewBn();
  Bytes expected, got;
  // r = e + x1 = 0.
  BN_mod_sub(e.get(), n, x1.get(), n, ctx.get());
  ASSERT_TRUE(signWith(d.get(), e.get(), {k2}, expected));
  ASSERT_TRUE(signWith(d.get(), e.get(), {k1, k2}, got));
  EXPECT_EQ(ToHex(expected), ToHex(got));
  // r + k = n.
  auto t = qecrypto::NewBn();
  BN_mod_sub(t.get(), n, k1b.get(), n, ctx.get());
  // e = -k1 - x1 makes r = e + x1 = -k1, so r + k1 is zero modulo n although r itself is not.
  BN_mod_sub(e.get(), t.get(), x1.get(), n, ctx.get());
  ASSERT_TRUE(signWith(d.get(), e.get(), {k2}, expected));
  ASSERT_TRUE(signWith(d.get(), e.get(), {k1, k2}, got));
  EXPECT_EQ(ToHex(expected), ToHex(got));
  // s = 0: k = r d, so d = k r^-1 for r = e + x1.
  BN_set_word(e.get(), 12345);
  auto r = qecrypto::NewBn(), dk = qecrypto::NewBn();
  // The r that k1 would produce. Dividing k1 by it gives the private key for which k1 - r d
  // vanishes, and with it s.
  BN_mod_add(r.get(), e.get(), x1.get(), n, ctx.get());
  BN_mod_inverse(dk.get(), r.get(), n, ctx.get());
  BN_mod_mul(dk.get(), dk.get(), k1b.get(), n, ctx.get());
  ASSERT_TRUE(signWith(dk.get(), e.get(), {k2}, expected));
  ASSERT_TRUE(signWith(dk.get(), e.get(), {k1, k2}, got));
  EXPECT_EQ(ToHex(expected), ToHex(got));
  // k = 0 is never used.
  EXPECT_FALSE(signWith(d.get(), e.get(), {Bytes(32, 0)}, got));
}
