/*
 * Builds DER trees from node constructors, flattens them and compares the bytes, then uses the
 * same trees to read and rebuild SubjectPublicKeyInfo structures. Constructors return a node
 * through a pointer, and wrapping nodes in a parent moves them into it, so one release of the root
 * covers the whole tree. The later tests handle BIT STRING padding and convert signatures between
 * DER and raw r || s. OpenSSL supplies the reference keys and signatures.
 */
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "common/asn1/qe_der_key.h"
#include "common/asn1/qe_der_tree.h"
#include "common/asn1/qe_oid.h"
#include "common/runtime/qe_result.h"
#include "tests/common/asn1/fixtures.h"

using namespace asn1_test;

namespace {

// Once a Tree owns a root, QeDerTreeFree must not be called on it as well, or the nodes are
// released twice.
struct TreeFree {
  void operator()(BlkBerNodeTag *n) const { QeBerTreeFree(n); }
};
using Tree = std::unique_ptr<BlkBerNodeTag, TreeFree>;

// Flattening first asks for the size with a null output, then fills a buffer of that size. The
// checks are EXPECT because gtest's ASSERT macros need a function returning void.
Bytes Flat(const BlkBerNodeTag *node) {
  u32 len = 0;
  EXPECT_EQ(QeBerTreeFlat(node, nullptr, &len), QE_OK);
  Bytes out(len);
  EXPECT_EQ(QeBerTreeFlat(node, out.data(), &len), QE_OK);
  return out;
}

TEST(DerTree, IntegersAndStrings) {
  struct {
    const char *name;
    // Captureless lambdas convert to this plain function pointer, which lets QeDerTreeNewNull
    // stand in the table directly. The buffer that Hex returns inside a lambda is gone before Flat
    // reads the node, so the constructors have to keep their own copy of the value.
    u32 (*make)(BlkBerNodeTag **);
    const char *der;
  } cases[] = {
      {"big int with zeros and top bit", [](BlkBerNodeTag **n) { return QeDerTreeNewBigInt(Hex("00 00 80").data(), 3, n); },
       "02 02 00 80"},
      {"big int of zeros", [](BlkBerNodeTag **n) { return QeDerTreeNewBigInt(Hex("00 00").data(), 2, n); }, "02 01 00"},
      {"empty big int", [](BlkBerNodeTag **n) { return QeDerTreeNewBigInt(nullptr, 0, n); }, "02 01 00"},
      {"integer 2", [](BlkBerNodeTag **n) { return QeDerTreeNewInteger(2, n); }, "02 01 02"},
      {"integer 0x80000000", [](BlkBerNodeTag **n) { return QeDerTreeNewInteger(0x80000000, n); },
       "02 05 00 80 00 00 00"},
      {"bit string", [](BlkBerNodeTag **n) { return QeDerTreeNewBitString(Hex("FF").data(), 1, n); }, "03 02 00 FF"},
      {"null", QeDerTreeNewNull, "05 00"},
      {"printable", [](BlkBerNodeTag **n) { return QeDerTreeNewPrintableString("CN", n); }, "13 02 43 4E"},
      {"utc", [](BlkBerNodeTag **n) { return QeDerTreeNewUtc("491231235959Z", n); },
       "17 0D 34 39 31 32 33 31 32 33 35 39 35 39 5A"},
      {"oid", [](BlkBerNodeTag **n) { return QeDerTreeNewOid("1.2.840.10045.2.1", n); },
       "06 07 2A 86 48 CE 3D 02 01"},
      {"sequence oid", [](BlkBerNodeTag **n) { return QeDerTreeNewSequenceOid("1.2.840.113549.1.1.1", nullptr, n); },
       "30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00"},
      {"rsa sign oid", [](BlkBerNodeTag **n) { return QeDerTreeNewSignOid(1, 0x80000003, n); },
       "30 0D 06 09 2A 86 48 86 F7 0D 01 01 0B 05 00"},
      {"sm2 sign oid", [](BlkBerNodeTag **n) { return QeDerTreeNewSignOid(2, 0, n); },
       "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 81 1C CF 55 01 82 2D"},
      {"p256 sign oid", [](BlkBerNodeTag **n) { return QeDerTreeNewSignOid(259, 0, n); },
       "30 13 06 07 2A 86 48 CE 3D 02 01 06 08 2A 86 48 CE 3D 03 01 07"},
  };
  for (const auto &c : cases) {
    BlkBerNodeTag *node = nullptr;
    ASSERT_EQ(c.make(&node), QE_OK) << c.name;
    Tree t(node);
    EXPECT_EQ(ToHex(Flat(node)), c.der) << c.name;
  }
}

TEST(DerTree, SignOidForEveryCurveAndRefusals) {
  for (u32 type = 257; type <= 275; ++type) {
    BlkBerNodeTag *node = nullptr;
    // Types 262 to 272 are a gap in the numbering and must be refused.
    bool known = type <= 261 || type >= 273;
    EXPECT_EQ(QeDerTreeNewSignOid(type, 0, &node), known ? QE_OK : QE_ERR_INVALID_PARAM) << type;
    if (known) {
      u32 algClass = 0;
      // Reading the class back from the new sequence must give the type it was built from, so the
      // writing and reading tables have to agree for each known curve.
      EXPECT_EQ(QeDerGetAsymAlgIdFromSequence2(node, &algClass), QE_OK) << type;
      EXPECT_EQ(algClass, type);
    }
    // Refused types reach this call too, so it has to accept a node that was never created.
    QeDerTreeFree(&node);
    EXPECT_EQ(node, nullptr);
  }
  BlkBerNodeTag *node = nullptr;
  EXPECT_EQ(QeDerTreeNewSignOid(0, 0, &node), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(QeDerTreeNewSignOid(1, 0x80000008, &node), QE_ERR_INVALID_PARAM);
  EXPECT_EQ(node, nullptr);
}

TEST(DerTree, ParentsNestNodes) {
  BlkBerNodeTag *a = nullptr, *b = nullptr;
  ASSERT_EQ(QeDerTreeNewInteger(1, &a), QE_OK);
  ASSERT_EQ(QeDerTreeNewInteger(2, &b), QE_OK);
  // The last argument becomes the first child and is replaced by the new parent; the other child
  // follows it and its pointer is set to null. Hence a holds the SEQUENCE with 1 before 2.
  ASSERT_EQ(QeDerTreeNewParent2(0x30, &b, &a), QE_OK);
  EXPECT_EQ(b, nullptr);
  ASSERT_EQ(QeDerTreeNewParent(0xA0, &a), QE_OK);
  Tree t(a);
  EXPECT_EQ(ToHex(Flat(a)), "A0 08 30 06 02 01 01 02 01 02");
  BlkBerNodeTag *leaf = nullptr;
  ASSERT_EQ(QeDerTreeNewNull(&leaf), QE_OK);
  // 0x04 lacks the constructed bit 0x20, so it cannot hold children. The refusal leaves leaf with
  // the caller, who still has to free it.
  EXPECT_EQ(QeDerTreeNewParent(0x04, &leaf), QE_ERR_INVALID_PARAM);
  QeDerTreeFree(&leaf);
}

struct SpkiCase {
  const char *file;
  u32 type;
};

const SpkiCase kSpkis[] = {
    {"leaf_rsa_spki.der", 1}, {"ec_p256_spki.der", 259}, {"ec_p384_spki.der", 260},
    {"ec_p521_spki.der", 261}, {"ec_k224_spki.der", 274}, {"sm2_spki.der", 2},
};

// SubjectPublicKeyInfo of a record as the certificate builders put it together.
Bytes BuildSpki(const BlkAsymKeyTag &key) {
  BlkBerNodeTag *alg = nullptr, *pub = nullptr;
  EXPECT_EQ(QeDerTreeNewSignOid(key.type, 0, &alg), QE_OK);
  EXPECT_EQ(QeDerTreeNewPubKey(&key, &pub), QE_OK);
  // For a curve key the node is already the BIT STRING that belongs here. For RSA it is the bare
  // key structure, so it is flattened and wrapped, and the old node is freed first because pub is
  // about to be overwritten.
  if (key.type == 1) {
    Bytes inner = Flat(pub);
    QeDerTreeFree(&pub);
    EXPECT_EQ(QeDerTreeNewBitString(inner.data(), static_cast<u32>(inner.size()), &pub), QE_OK);
  }
  // The algorithm goes last in the call because that argument becomes the first child. From here
  // alg is the root and owns pub.
  EXPECT_EQ(QeDerTreeNewParent2(0x30, &pub, &alg), QE_OK);
  Tree t(alg);
  return Flat(alg);
}

TEST(DerPublicKey, SpkisReadAndWrittenLikeOpenSsl) {
  for (const auto &c : kSpkis) {
    Bytes spki = Fixture(c.file);
    auto key = std::make_unique<BlkAsymKeyTag>();
    ASSERT_EQ(QeDerGetPubKeyViaSequence(spki.data(), static_cast<u32>(spki.size()), key.get()), QE_OK) << c.file;
    EXPECT_EQ(key->type, c.type);
    BlkBerNodeTag *node = nullptr;
    ASSERT_EQ(QeBerTreeDeflat(spki.data(), static_cast<u32>(spki.size()), &node), QE_OK);
    Tree t(node);
    auto fromTree = std::make_unique<BlkAsymKeyTag>();
    ASSERT_EQ(QeDerTreeGetPublicKey(node, fromTree.get()), QE_OK) << c.file;
    // The comparison covers the whole record, not just the fields of this key type, so the byte
    // reader and the tree reader must leave identical contents everywhere.
    EXPECT_EQ(std::memcmp(key.get(), fromTree.get(), sizeof(BlkAsymKeyTag)), 0) << c.file;
    EXPECT_EQ(ToHex(BuildSpki(*key)), ToHex(spki)) << c.file;
  }
}

TEST(DerPublicKey, CapsAndMismatches) {
  // Generic ecPublicKey without a curve: no key of that class.
  Bytes generic = Hex("30 1A 30 09 06 07 2A 86 48 CE 3D 02 01 03 0D 00 04 00 11 22 33 44 55 66 77 88 99 AA");
  BlkBerNodeTag *node = nullptr;
  ASSERT_EQ(QeBerTreeDeflat(generic.data(), static_cast<u32>(generic.size()), &node), QE_OK);
  auto key = std::make_unique<BlkAsymKeyTag>();
  // The tree itself parses, so this refusal has to come from the key reader.
  EXPECT_EQ(QeDerTreeGetPublicKey(node, key.get()), QE_ERR_INVALID_DATA);
  QeDerTreeFree(&node);
  // BIT STRING contents at and above the 1,024-byte cap of the byte form.
  for (u32 content : {kSpkiBytesKeyMax + 1, kSpkiBytesKeyMax + 2}) {
    Bytes spki = Hex("30 82 00 00 30 0D 06 09 2A 86 48 86 F7 0D 01 01 01 05 00 03 82");
    spki.push_back(static_cast<u8>(content >> 8));
    spki.push_back(static_cast<u8>(content));
    spki.push_back(0);
    spki.insert(spki.end(), content - 1, 0x30);
    u32 inner = static_cast<u32>(spki.size() - 4);
    // The outer length was left as 00 00 until the total was known. It excludes its own 4-octet
    // header: content of 1025 makes 1048 bytes in all and an inner length of 1044 = 0x0414.
    spki[2] = static_cast<u8>(inner >> 8);
    spki[3] = static_cast<u8>(inner);
    u32 rc = QeDerGetPubKeyViaSequence(spki.data(), static_cast<u32>(spki.size()), key.get());
    // At the cap the bytes get as far as the key decoder, which rejects the run of 0x30; above it
    // they are refused for size before that. The two error codes tell these paths apart.
    if (content - 1 <= kSpkiBytesKeyMax) {
      EXPECT_EQ(rc, QE_ERR_INVALID_DATA) << "decoded as a key, not refused by the cap";
    } else {
      EXPECT_EQ(rc, QE_ERR_BUFFER_TOO_SMALL);
    }
  }
}

struct BitCase {
  const char *content;
  u32 rc;
  const char *bits;
};

TEST(DerBitString, UnusedBitsAreCleared) {
  // The first octet counts the unused low bits of the last byte: 3 turns FF into F8. It must lie
  // between 0 and 7, and a count other than 0 needs at least one data byte, which is why 01 alone
  // is refused.
  const BitCase cases[] = {
      {"03 FF", QE_OK, "F8"}, {"00", QE_OK, ""}, {"01", QE_ERR_INVALID_DATA, nullptr},
      {"08 FF", QE_ERR_INVALID_DATA, nullptr}, {"00 12 34", QE_OK, "12 34"},
  };
  for (const auto &c : cases) {
    Bytes content = Hex(c.content);
    u8 out[8];
    u32 outLen = sizeof(out);
    EXPECT_EQ(DerBitStringRemovePadding(content.data(), static_cast<u32>(content.size()), out, &outLen), c.rc);
    if (c.rc == QE_OK) {
      EXPECT_EQ(ToHex(out, outLen), c.bits) << c.content;
    }
  }
  // This function takes the whole element with its tag and length, unlike the one above, which
  // takes the content alone. Passing 3 of the 4 bytes must fail because the length octet promises
  // 2.
  Bytes der = Hex("03 02 03 FF");
  u8 out[4];
  u32 outLen = sizeof(out);
  ASSERT_EQ(QeDerGetBitString2(der.data(), 4, out, &outLen), QE_OK);
  EXPECT_EQ(out[0], 0xF8);
  EXPECT_EQ(QeDerGetBitString2(der.data(), 3, out, &outLen), QE_ERR_INVALID_DATA);
}

struct SigCase {
  const char *name;
  Bytes der;
  u32 orderLen;  // 0: QeDerDecodeEccSignature
  u32 rc;
  Bytes raw;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DerSignature, DecodesAndPads) {
  Bytes r32(32, 0x81), s31(31, 0x22), r33(33, 0x44);
  Bytes big(257, 0x7F);
  // Each half has 0x0101 = 257 bytes behind a 4-octet header, so the body is 2 * 261 = 522 =
  // 0x020A. The leading 0x7F needs no sign octet.
  Bytes derBig = Cat({Hex("30 82 02 0A 02 82 01 01"), big, Hex("02 82 01 01"), big});
  // Without an order length, the shorter half is padded to the longer one: 32 bytes of r and 31 of
  // s give s one leading zero. With an order length of 33, r gets one zero and s gets two. A half
  // with more significant bytes than the order is refused, not cut.
  const SigCase cases[] = {
      {"r with sign byte, short s", Cat({Hex("30 44 02 21 00"), r32, Hex("02 1F"), s31}), 0, QE_OK,
       Cat({r32, Bytes(1, 0), s31})},
      {"padded to the order", Cat({Hex("30 44 02 21 00"), r32, Hex("02 1F"), s31}), 33, QE_OK,
       Cat({Bytes(1, 0), r32, Bytes(2, 0), s31})},
      {"33 significant bytes for SM2", Cat({Hex("30 44 02 21"), r33, Hex("02 1F"), s31}), 32, QE_ERR_INVALID_DATA, {}},
      {"two 257-byte halves", derBig, 32, QE_ERR_BUFFER_TOO_SMALL, {}},
      {"s missing", Cat({Hex("30 22 02 20"), r32}), 0, QE_ERR_INVALID_DATA, {}},
      {"not a sequence", Hex("31 06 02 01 01 02 01 01"), 0, QE_ERR_INVALID_DATA, {}},
      {"empty integer", Hex("30 05 02 00 02 01 01"), 0, QE_ERR_INVALID_DATA, {}},
  };
  for (const auto &c : cases) {
    // 600 bytes would hold both 257-byte halves (514), so the row expecting
    // QE_ERR_BUFFER_TOO_SMALL is not about this buffer.
    u8 out[600];
    u32 outLen = sizeof(out);
    u32 n = static_cast<u32>(c.der.size());
    u32 rc = c.orderLen == 0 ? QeDerDecodeEccSignature(c.der.data(), n, out, &outLen)
                             : QeDerDecodeEccSignatureEx(c.der.data(), n, c.orderLen, out, &outLen);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == QE_OK) {
      EXPECT_EQ(ToHex(out, outLen), ToHex(c.raw)) << c.name;
    }
  }
}

TEST(DerSignature, EncodesLikeOpenSsl) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  u8 digest[32] = {1, 2, 3};
  // ECDSA signatures differ from run to run, so several rounds make it likely that halves both
  // with and without a sign octet come up.
  for (int i = 0; i < 16; ++i) {
    digest[31] = static_cast<u8>(i);
    // OpenSSL signs in DER; the raw r || s comes from its own decoding.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    unsigned char der[80];
    size_t derLen = sizeof(der);
    ASSERT_EQ(EVP_PKEY_sign(ctx, der, &derLen, digest, sizeof(digest)), 1);
    EVP_PKEY_CTX_free(ctx);
    const unsigned char *p = der;
    ECDSA_SIG *sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen));
    ASSERT_NE(sig, nullptr);
    const BIGNUM *r = nullptr, *s = nullptr;
    // r and s are borrowed from sig, so they have to be copied out before ECDSA_SIG_free.
    ECDSA_SIG_get0(sig, &r, &s);
    u8 rs[64];
    // Padding to 32 bytes keeps s at offset 32 even when r has leading zeros; the encoder finds
    // the halves by splitting the 64 bytes in the middle.
    BN_bn2binpad(r, rs, 32);
    BN_bn2binpad(s, rs + 32, 32);
    u8 ours[80];
    u32 oursLen = sizeof(ours);
    ASSERT_EQ(QeDerEncodeEccSignature(rs, 64, ours, &oursLen), QE_OK);
    EXPECT_EQ(ToHex(ours, oursLen), ToHex(der, derLen));
    u8 raw[64];
    u32 rawLen = sizeof(raw);
    // The SM2 decoder can read a P-256 signature because both curves have 32-byte halves and the
    // same DER layout.
    ASSERT_EQ(QeDerDecodeSm2Signature(der, static_cast<u32>(derLen), raw, &rawLen), QE_OK);
    EXPECT_EQ(ToHex(raw, 64), ToHex(rs, 64));
    ECDSA_SIG_free(sig);
  }
  EVP_PKEY_free(key);
  u8 rs[63] = {};
  u32 len = 0;
  // An odd length cannot be split into two equal halves, and a length of 0 leaves no halves at
  // all. Both are refused even when only the size is asked for.
  EXPECT_EQ(QeDerEncodeEccSignature(rs, 63, nullptr, &len), QE_ERR_INVALID_DATA);
  EXPECT_EQ(QeDerEncodeSm2Signature(rs, 0, nullptr, &len), QE_ERR_INVALID_DATA);
}

}  // namespace
