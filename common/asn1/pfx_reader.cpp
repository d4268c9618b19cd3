// PKCS #12 files: MAC check, authenticated safes (plain or password-encrypted), safe bags and PKCS #8 keys.
#include "common/asn1/qe_pfx.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/asn1/alg_numbers.h"
#include "common/asn1/der_io.h"
#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_der_key.h"
#include "common/asn1/qe_oid.h"
#include "common/asn1/qe_p7.h"
#include "common/crypto/qe_ecc.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_hmac.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/qe_pbkdf.h"
#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_file.h"
#include "common/runtime/qe_hex.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

using namespace asn1::der;
using qecrypto::SecretBytes;

namespace {

constexpr const char *kPkcs12PbeOids[] = {
    "1.2.840.113549.1.12.1.1", "1.2.840.113549.1.12.1.2", "1.2.840.113549.1.12.1.3",
    "1.2.840.113549.1.12.1.4", "1.2.840.113549.1.12.1.5", "1.2.840.113549.1.12.1.6",
};
constexpr const char *kData = "1.2.840.113549.1.7.1";
constexpr const char *kEncryptedData = "1.2.840.113549.1.7.6";
constexpr const char *kLocalKeyId = "1.2.840.113549.1.9.21";
constexpr const char *kX509Cert = "1.2.840.113549.1.9.22.1";
constexpr const char *kBagPrefix = "1.2.840.113549.1.12.10.1.";
// QePfxParse2 reads at most this many ContentInfo entries; later ones in the file are ignored
// without an error.
constexpr u32 kAuthSafesUsed = 8;
// The outermost SafeContents has depth 0, so nesting is accepted down to depth 8 and refused at 9.
constexpr u32 kBagDepthMax = 8;
// Callers scan with strnlen up to one byte more than this, so 1024 bytes pass, while 1025 shows
// the text is too long without reading to its end.
constexpr u32 kPasswordMax = 1024;

// A password in the two forms the PKCS #12 derivation and PBES2 use. An empty text has two BMP forms:
// 00 00 (what standard tools write) and no bytes at all; bmpLen says which one a file turned out to use.
struct PfxPassword {
  const char *text = "";
  // Two bytes for each password byte plus a two-byte terminator: 1024 bytes of text need 2050.
  SecretBytes bmp{2 * kPasswordMax + 2};
  u32 bmpLen = 0;
};

// PKCS #12 PBE key and IV over a formed password string.
u32 Pkcs12KeyIv(const BlkBerNodeTag *algId, const u8 *bmp, u32 bmpLen, u32 *symm, u32 *mode, u8 *key, u32 *keyLen,
                u8 *iv, u32 *ivLen) {
  // key and iv may be null, but the four other outputs may not: they are written on success
  // whether or not a key is derived.
  if (symm == nullptr || mode == nullptr || keyLen == nullptr || ivLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (algId == nullptr) return QE_ERR_INVALID_DATA;
  Bytes flat = FlatOf(algId);
  Element seq, oid, params, salt, iter;
  if (!ReadOne(flat.data(), u32(flat.size()), seq) || seq.tag != 0x30) return QE_ERR_INVALID_DATA;
  Reader r(seq);
  if (!r.Expect(0x06, oid)) return QE_ERR_INVALID_DATA;
  bool known = false;
  for (const char *o : kPkcs12PbeOids) known = known || IsOid(oid, o);
  // Decrypt relies on this code: QE_ERR_NOT_SUPPORTED makes it hand the algorithm to PbeDecrypt,
  // while other errors end the decryption.
  if (!known) return QE_ERR_NOT_SUPPORTED;
  u32 hash = 0, s = 0, m = 0;
  BlkBerNodeTag *oidNode = NodeOf(oid);
  u32 rc = oidNode == nullptr ? QE_ERR_INVALID_DATA : QeDerOid2PBEQeAlgId(oidNode, &hash, &s, &m);
  QeBerTreeFree(oidNode);
  if (rc != QE_OK) return rc;
  if (!r.Expect(0x30, params)) return QE_ERR_INVALID_DATA;
  Reader pr(params);
  if (!pr.Expect(0x04, salt) || salt.length == 0) return QE_ERR_INVALID_DATA;
  u32 iterations = 1;
  if (pr.Expect(0x02, iter) && (!ReadU32(iter, iterations) || iterations == 0)) iterations = 1;
  // The count comes from the file and sets how long the derivation runs, so it is bounded before
  // any hashing starts.
  if (iterations > qecrypto::KdfIterationsMax()) return QE_ERR_INVALID_DATA;
  u32 block = 0, kLen = 0;
  if (QeSymmGetInfo(s, &block, &kLen) != QE_OK || kLen == 0) return QE_ERR_NOT_SUPPORTED;
  // RC4 is a stream cipher: no IV, no chaining.
  if (s == SYMM_ALG_RC4 || block == 1) m = 0;
  // Only mode 1 needs an IV, one block long: a block of 8 gives 8 bytes. With mode 0 the reported
  // IV length is 0.
  const u32 ivNeed = m == 1 ? block : 0;
  // Both sizes are checked before anything is derived, so a short buffer is never partly filled;
  // the length needed goes back through the same pointer.
  if (key != nullptr && *keyLen < kLen) {
    *keyLen = kLen;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  if (iv != nullptr && *ivLen < ivNeed) {
    *ivLen = ivNeed;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  // A null key or iv skips its derivation, but the lengths are still set at the end, so a call
  // with both null works as a size query.
  if (key != nullptr) {
    // The argument 1 asks for key bytes, 2 below for the IV, and VerifyMac passes 3 for its MAC
    // key. This number keeps the outputs apart although password, salt and count are the same.
    rc = qecrypto::Pkcs12Kdf(hash, bmp, bmpLen, salt.value, salt.length, 1, iterations, key, kLen);
    if (rc != QE_OK) return rc;
  }
  if (iv != nullptr && ivNeed != 0) {
    rc = qecrypto::Pkcs12Kdf(hash, bmp, bmpLen, salt.value, salt.length, 2, iterations, iv, ivNeed);
    if (rc != QE_OK) return rc;
  }
  *symm = s;
  *mode = m;
  *keyLen = kLen;
  *ivLen = ivNeed;
  return QE_OK;
}

}  // namespace

namespace asn1 {

// Forms the BMP password from the text and leaves the rest to Pkcs12KeyIv. Only one form of an
// empty password is used here, since there is no MAC to tell which one the file was made with.
QE_API u32 QePKCS12_PBE_keyivgen(const BlkBerNodeTag *algId, const char *password, u32 *symm, u32 *mode, u8 *key,
                                 u32 *keyLen, u8 *iv, u32 *ivLen) {
  // A null password counts as one of length 0.
  const u32 textLen = password == nullptr ? 0 : u32(strnlen(password, kPasswordMax + 1));
  if (textLen > kPasswordMax) return QE_ERR_INVALID_DATA;
  SecretBytes bmp(2 * u64(textLen) + 2);
  u32 bmpLen = 0;
  qecrypto::Pkcs12BmpPassword(password, textLen, bmp.data(), &bmpLen);
  return Pkcs12KeyIv(algId, bmp.data(), bmpLen, symm, mode, key, keyLen, iv, ivLen);
}

}  // namespace asn1

namespace {

// Decrypts with the password form that the MAC check established (PBES2 uses the text itself).
u32 Decrypt(const Element &algId, const u8 *enc, u32 encLen, const PfxPassword &pw, Bytes &plain) {
  BlkBerNodeTag *node = NodeOf(algId);
  if (node == nullptr) return QE_ERR_INVALID_DATA;
  // keyLen and ivLen go in as the capacity of these buffers and come back as the lengths the
  // cipher uses.
  SecretBytes key(256), iv(256);
  u32 symm = 0, mode = 0, keyLen = 256, ivLen = 256;
  u32 rc = Pkcs12KeyIv(node, pw.bmp.data(), pw.bmpLen, &symm, &mode, key.data(), &keyLen, iv.data(), &ivLen);
  u8 *out = nullptr;
  u32 outLen = 0;
  QeBerTreeFree(node);
  // The PKCS #12 schemes decrypt with the key and IV just derived. For other schemes PbeDecrypt
  // gets the whole AlgorithmIdentifier, header included, and the password text.
  if (rc == QE_OK) rc = asn1::DecryptWithKey(symm, mode, key.data(), keyLen, iv.data(), ivLen, enc, encLen, &out, &outLen);
  else if (rc == QE_ERR_NOT_SUPPORTED) rc = asn1::PbeDecrypt(algId.whole, algId.wholeLength, enc, encLen, pw.text, &out, &outLen);
  if (rc != QE_OK) return rc;
  // Old contents of plain are wiped before assign can overwrite or release them. The decrypted
  // buffer is then copied, wiped and freed, so the caller's plain is the one copy left to wipe.
  qecrypto::Wipe(plain.data(), plain.size());
  plain.assign(out, out + outLen);
  qecrypto::Wipe(out, outLen);
  std::free(out);
  return QE_OK;
}

// MAC over the authSafe content with one password form; 0 when it matches.
u32 VerifyMac(const Element &content, const Element &macData, const u8 *bmp, u32 bmpLen) {
  Reader r(macData);
  Element digestInfo, alg, algOid, digest, salt, iter;
  if (!r.Expect(0x30, digestInfo) || !r.Expect(0x04, salt)) return QE_ERR_INVALID_DATA;
  // The iteration count is optional in MacData and defaults to 1; one that is present but zero or
  // unreadable is an error.
  u32 iterations = 1;
  if (r.Expect(0x02, iter) && (!ReadU32(iter, iterations) || iterations == 0)) return QE_ERR_INVALID_DATA;
  if (iterations > qecrypto::KdfIterationsMax()) return QE_ERR_INVALID_DATA;
  Reader dr(digestInfo);
  if (!dr.Expect(0x30, alg) || !dr.Expect(0x04, digest) || !Reader(alg).Expect(0x06, algOid)) return QE_ERR_INVALID_DATA;
  u32 c = 0, hash = 0;
  BlkBerNodeTag *node = NodeOf(algOid);
  u32 rc = node == nullptr ? QE_ERR_INVALID_DATA : QeDerOid2QeAlgId(node, &c, &hash);
  QeBerTreeFree(node);
  // A hash of 0 means the OID named no digest algorithm, so there is nothing to compute the MAC
  // with.
  if (rc != QE_OK || hash == 0) return QE_ERR_INVALID_DATA;
  u32 block, mid, dLen;
  // mac below has room for kHashMaxDigest bytes, so a longer digest is refused before use.
  if (QeHashGetParam(hash, &block, &mid, &dLen) != QE_OK || dLen > kHashMaxDigest) return QE_ERR_INVALID_DATA;
  SecretBytes key(dLen);
  // The MAC key is as long as the digest: a 32-byte hash gets a 32-byte key.
  rc = qecrypto::Pkcs12Kdf(hash, bmp, bmpLen, salt.value, salt.length, 3, iterations, key.data(), dLen);
  if (rc != QE_OK) return rc;
  u8 mac[kHashMaxDigest];
  u32 macLen = sizeof(mac);
  if (content.length == 0) return QE_ERR_INVALID_DATA;
  // The MAC covers the bytes inside the OCTET STRING, without its tag and length.
  rc = QeHmac(hash, key.data(), dLen, content.value, content.length, mac, &macLen);
  if (rc != QE_OK) return rc;
  // The lengths are compared first, so CRYPTO_memcmp never reads past a short digest; its running
  // time does not depend on where the bytes differ. A wrong password gives the same code as
  // malformed data.
  if (digest.length != macLen || CRYPTO_memcmp(digest.value, mac, macLen) != 0) return QE_ERR_INVALID_DATA;
  return QE_OK;
}

// Collects results across ParseBags calls, so a key from one safe can be paired with a certificate
// from another. The localKeyId values are kept beside both for PickCertificate, and the key is
// wiped on destruction.
struct Found {
  BlkAsymKeyTag key{};
  bool haveKey = false;
  Bytes keyId;
  struct Cert {
    Bytes der;
    Bytes keyId;
  };
  std::vector<Cert> certs;
  ~Found() { qecrypto::WipeObject(key); }
};

// Walks the SET of attributes and copies the first localKeyId that holds an OCTET STRING. An
// attribute of another shape is skipped; an element that is not a SEQUENCE ends the search. id is
// left alone when the result is false.
bool LocalKeyId(const Element *attributes, Bytes &id) {
  if (attributes == nullptr) return false;
  Reader r(*attributes);
  Element attr;
  while (r.Expect(0x30, attr)) {
    Reader ar(attr);
    Element oid, values, value;
    if (!ar.Expect(0x06, oid) || !ar.Expect(0x31, values)) continue;
    if (IsOid(oid, kLocalKeyId) && Reader(values).Expect(0x04, value)) {
      id.assign(value.value, value.value + value.length);
      return true;
    }
  }
  return false;
}

// An INTEGER's unsigned value: its bytes after one leading zero byte.
bool UnsignedValue(const Element &e, const u8 *&value, u32 &len) {
  // A set top bit in the first byte means a negative INTEGER, which no prime or order can be.
  if (e.tag != 0x02 || e.length == 0 || (e.value[0] & 0x80) != 0) return false;
  value = e.value;
  len = e.length;
  // The length test keeps a lone 00 as one byte, so the value zero does not become empty.
  if (len > 1 && value[0] == 0) ++value, --len;
  return true;
}

// Explicit ECParameters (version 1, a prime field) → the curve of the library they describe (SM2's curve
// among them), found as the elliptic-curve layer finds it; a curve outside the library's set answers
// 0xE0600013.
u32 ExplicitCurve(const Element &params, u32 *curve) {
  constexpr const char *kPrimeField = "1.2.840.10045.1.1";
  Reader r(params);
  Element version, fieldId, fieldType, prime, curveSeq, a, b, base, order, cofactor;
  u32 v = 0;
  // ReadOne-style leniency does not apply here: version, field, curve, base point and order must
  // all appear in this sequence, and only the cofactor may be absent.
  if (!r.Expect(0x02, version) || !ReadU32(version, v) || v != 1 || !r.Expect(0x30, fieldId) ||
      !r.Expect(0x30, curveSeq) || !r.Expect(0x04, base) || !r.Expect(0x02, order))
    return QE_ERR_INVALID_DATA;
  Reader fr(fieldId);
  if (!fr.Expect(0x06, fieldType)) return QE_ERR_INVALID_DATA;
  if (!IsOid(fieldType, kPrimeField)) return QE_ERR_NOT_SUPPORTED;
  const u8 *pBytes = nullptr, *nBytes = nullptr;
  u32 pLen = 0, nLen = 0;
  if (!fr.Expect(0x02, prime) || !UnsignedValue(prime, pBytes, pLen) || !UnsignedValue(order, nBytes, nLen))
    return QE_ERR_INVALID_DATA;
  BlkEccCurveTag rec{};
  // The record stores numbers as hex text with a terminator: a 32-byte prime takes 64 digits and
  // one more char. Larger values are refused before QeHex2Asc writes them.
  if (pLen > (sizeof rec.p - 1) / 2 || nLen > (sizeof rec.n - 1) / 2) return QE_ERR_NOT_SUPPORTED;
  Reader cr(curveSeq);
  // Both coefficients must be padded to the length of the prime, and the base point must be
  // uncompressed: 04, x, y. For a 32-byte prime that is 65 bytes.
  if (!cr.Expect(0x04, a) || !cr.Expect(0x04, b) || a.length != pLen || b.length != pLen ||
      base.length != 2 * pLen + 1 || base.value[0] != 0x04)
    return QE_ERR_INVALID_DATA;
  bool hasCofactor = false;
  u32 h = 1;
  // An absent cofactor leaves h at 1. The upper limit is there because the record keeps it in one
  // byte.
  if (!r.Optional(0x02, cofactor, hasCofactor) || (hasCofactor && (!ReadU32(cofactor, h) || h == 0 || h > 0xFF)))
    return QE_ERR_INVALID_DATA;
  u32 nBits = 8 * nLen;
  // Takes one bit off for each leading zero bit of the first byte. With 32 bytes and a first byte
  // of 01, seven shifts turn 256 into 249. The nBits test stops the loop when that byte is zero.
  for (u8 top = nBytes[0]; nBits > 0 && (top & 0x80) == 0; top = static_cast<u8>(top << 1)) --nBits;
  rec.fieldType = 1;
  rec.orderBytes = static_cast<u16>(nLen);
  rec.orderBits = static_cast<u16>(nBits);
  rec.cofactor = static_cast<u8>(h);
  QeHex2Asc(pBytes, pLen, rec.p);
  QeHex2Asc(a.value, pLen, rec.a);
  QeHex2Asc(b.value, pLen, rec.b);
  QeHex2Asc(base.value + 1, pLen, rec.gx);
  QeHex2Asc(base.value + 1 + pLen, pLen, rec.gy);
  QeHex2Asc(nBytes, nLen, rec.n);
  tinyEcc_st *ctx = nullptr;
  // The library itself identifies the curve: a context is built from the record, then asked for
  // the algorithm number it matched.
  if (QeEccInitWithCurve(&rec, &ctx) != QE_OK) return QE_ERR_INVALID_DATA;
  u32 alg = 0;
  u32 rc = QeEccGetCurveParam(ctx, &alg, nullptr);
  QeEccRelease(&ctx);
  if (rc != QE_OK) return rc;
  // SM2 is accepted by its own test; any other answer must be a curve type of the library and not
  // the marker for explicit parameters.
  if (alg != asn1::kAsymSm2 && (alg == ECC_CURVE_EXPLICIT || !asn1::IsCurveType(alg))) return QE_ERR_NOT_SUPPORTED;
  *curve = alg;
  return QE_OK;
}

// ECPrivateKey of a named curve (or SM2) into the key record, with the public point computed from d.
u32 ParseEcKey(u32 curve, const Element &octets, BlkAsymKeyTag &key) {
  Element ecKey, version, d;
  if (!ReadOne(octets.value, octets.length, ecKey) || ecKey.tag != 0x30) return QE_ERR_INVALID_DATA;
  Reader r(ecKey);
  if (!r.Expect(0x02, version) || !r.Expect(0x04, d)) return QE_ERR_INVALID_DATA;
  if (curve == asn1::kAsymSm2) {
    // SM2 takes exactly 32 bytes here, with no padding of a shorter d.
    if (d.length != 32) return QE_ERR_INVALID_DATA;
    std::memcpy(key.body.sm2.d, d.value, 32);
    u32 rc = QeSm2ExportPubKey(key.body.sm2.d, key.body.sm2.x, key.body.sm2.y);
    if (rc != QE_OK) return rc;
    key.type = asn1::kAsymSm2;
    key.length = 32;
    return QE_OK;
  }
  const u32 n = asn1::CurveOrderLength(curve);
  if (n == 0) return QE_ERR_NOT_SUPPORTED;
  // Two lengths are accepted because field and order can differ in size: with a 20-byte field and
  // a 21-byte order, d may have either length.
  if (d.length != asn1::CurveFieldLength(curve) && d.length != n) return QE_ERR_INVALID_DATA;
  // d is right-aligned in n bytes: 20 bytes with n of 21 start at offset 1. The byte before them
  // stays zero only because the caller passes a zeroed record.
  std::memcpy(key.body.ecc.d + (n - d.length), d.value, d.length);
  tinyEcc_st *ctx = nullptr;
  u32 rc = QeEccInit(curve, &ctx);
  if (rc != QE_OK) return rc;
  u8 point[2 * 256];
  rc = QeEccGetPubKey(ctx, key.body.ecc.d, point);
  QeEccRelease(&ctx);
  if (rc != QE_OK) return rc;
  tinyEccPointSplit(point, n, key.body.ecc.x, key.body.ecc.y);
  key.type = curve;
  key.length = n;
  return QE_OK;
}

// PrivateKeyInfo → key record: RSA, SM2 and the library's curves, named or given by explicit parameters.
u32 ParsePrivateKeyInfo(const u8 *der, u32 len, BlkAsymKeyTag *key) {
  // The key is built in a local record and copied out only on success, so a failed parse leaves
  // the caller's record unchanged.
  Element pki, version, alg, octets, algOid, params;
  if (!ReadOne(der, len, pki) || pki.tag != 0x30) return QE_ERR_INVALID_DATA;
  Reader r(pki);
  if (!r.Expect(0x02, version) || !r.Expect(0x30, alg) || !r.Expect(0x04, octets)) return QE_ERR_INVALID_DATA;
  Reader ar(alg);
  if (!ar.Expect(0x06, algOid)) return QE_ERR_INVALID_DATA;
  u32 c = 0;
  BlkBerNodeTag *node = NodeOf(algOid);
  u32 rc = node == nullptr ? QE_ERR_INVALID_DATA : QeDerOid2QeAlgId(node, &c, nullptr);
  QeBerTreeFree(node);
  if (rc != QE_OK) return QE_ERR_NOT_SUPPORTED;
  BlkAsymKeyTag k{};
  if (c == asn1::kAsymRsa) {
    Element rsa;
    if (!ReadOne(octets.value, octets.length, rsa) || rsa.tag != 0x30) return QE_ERR_INVALID_DATA;
    rc = QeDerDecodePriKey(octets.value, octets.length, &k);
  } else if (c == ALG_CLASS_EC_GENERIC || c == asn1::kAsymSm2) {
    // Next takes an element of any tag, since the tag decides the path: a SEQUENCE holds explicit
    // parameters, an OID names the curve.
    if (!ar.Next(params)) return QE_ERR_INVALID_DATA;
    u32 curve = 0;
    if (params.tag == 0x30) {
      rc = ExplicitCurve(params, &curve);
      if (rc != QE_OK) return rc;
    } else if (params.tag == 0x06) {
      node = NodeOf(params);
      rc = node == nullptr ? QE_ERR_INVALID_DATA : QeDerOid2QeAlgId(node, &curve, nullptr);
      QeBerTreeFree(node);
      if (rc != QE_OK || (curve != asn1::kAsymSm2 && !asn1::IsCurveType(curve))) return QE_ERR_NOT_SUPPORTED;
    } else {
      return QE_ERR_NOT_SUPPORTED;
    }
    rc = ParseEcKey(curve, octets, k);
  } else {
    return QE_ERR_NOT_SUPPORTED;
  }
  if (rc == QE_OK) std::memcpy(key, &k, sizeof(k));
  // Runs after failures too, because a decoder may have filled part of the record before it gave
  // up.
  qecrypto::WipeObject(k);
  return rc;
}

// Frees a tree that held key bytes, its values wiped first. Trees are at most kBerMaxDepth deep.
void FreeSecretTree(BlkBerNodeTag *node) {
  struct Wipe {
    static void Values(BlkBerNodeTag *n) {
      // Siblings are handled by the loop and only children by recursion, so the call depth follows
      // the depth of the tree, not the number of its nodes.
      for (; n != nullptr; n = n->next) {
        if (n->value != nullptr) OPENSSL_cleanse(n->value, n->length);
        Values(n->child);
      }
    }
  };
  Wipe::Values(node);
  QeBerTreeFree(node);
}

}  // namespace

namespace asn1 {

// Turns the tree back into DER and parses that. The first QeBerTreeFlat call only obtains the
// length and the second writes the bytes, into a buffer that is wiped since it holds a private
// key.
QE_API u32 PKCS8_parse_prikey(const BlkBerNodeTag *pki, BlkAsymKeyTag *key) {
  if (pki == nullptr || key == nullptr) return QE_ERR_INVALID_PARAM;
  u32 len = 0;
  if (u32 rc = QeBerTreeFlat(pki, nullptr, &len); rc != QE_OK) return rc;
  SecretBytes der(len);
  if (u32 rc = QeBerTreeFlat(pki, der.data(), &len); rc != QE_OK) return rc;
  return ParsePrivateKeyInfo(der.data(), len, key);
}

}  // namespace asn1

namespace {

// Adds the contents of one SafeContents to found and calls itself for nested ones. A malformed or
// unknown bag fails the whole call, and whatever was found before it stays in found.
u32 ParseBags(const u8 *data, u32 len, const PfxPassword &pw, Found &found, u32 depth) {
  if (depth > kBagDepthMax) return QE_ERR_INVALID_DATA;
  Element safeContents, bag;
  if (!ReadOne(data, len, safeContents) || safeContents.tag != 0x30) return QE_ERR_INVALID_DATA;
  Reader r(safeContents);
  while (!r.AtEnd()) {
    if (!r.Expect(0x30, bag)) return QE_ERR_INVALID_DATA;
    Reader br(bag);
    Element bagId, value, attributes, inner;
    if (!br.Expect(0x06, bagId) || !br.Expect(0xA0, value)) return QE_ERR_INVALID_DATA;
    bool hasAttributes = br.Expect(0x31, attributes);
    u32 kind = 0;
    // kind becomes the last arc of the bag's OID: 1 key, 2 encrypted key, 3 certificate, 4 CRL, 5
    // secret, 6 nested SafeContents. It stays 0 when none matches.
    for (u32 i = 1; i <= 6; ++i) {
      char oid[40];
      std::snprintf(oid, sizeof(oid), "%s%u", kBagPrefix, i);
      if (IsOid(bagId, oid)) kind = i;
    }
    if (kind == 0) return QE_ERR_NOT_SUPPORTED;
    if (!ReadOne(value.value, value.length, inner)) return QE_ERR_INVALID_DATA;
    Bytes id;
    bool counted = LocalKeyId(hasAttributes ? &attributes : nullptr, id);
    if (kind == 6) {
      // The whole element is passed, header included, because ParseBags reads the outer SEQUENCE
      // itself. Nested bags are entered before the localKeyId test below, so they need no such
      // attribute.
      u32 rc = ParseBags(inner.whole, inner.wholeLength, pw, found, depth + 1);
      if (rc != QE_OK) return rc;
      continue;
    }
    // Key and certificate bags are used only if they carry a localKeyId; CRL and secret bags are
    // passed over in either case.
    if (!counted || kind == 4 || kind == 5) continue;
    if (kind == 1 || kind == 2) {
      // PKCS12_parse_bags also sets haveKey beforehand, to have key bags skipped without
      // decrypting them.
      if (found.haveKey) continue;  // the first key of the file is the one returned
      Bytes plain;
      // A plain key bag is parsed where it lies; for an encrypted one both variables are
      // redirected to the decrypted bytes.
      const u8 *pki = inner.whole;
      u32 pkiLen = inner.wholeLength;
      if (kind == 2) {
        Reader er(inner);
        Element alg, enc;
        if (inner.tag != 0x30 || !er.Expect(0x30, alg) || !er.Expect(0x04, enc)) return QE_ERR_INVALID_DATA;
        u32 rc = Decrypt(alg, enc.value, enc.length, pw, plain);
        if (rc != QE_OK) return rc;
        pki = plain.data();
        pkiLen = u32(plain.size());
      }
      BlkBerNodeTag *pkiNode = nullptr;
      u32 rc = QeBerTreeDeflat(pki, pkiLen, &pkiNode);
      if (rc == QE_OK) rc = asn1::PKCS8_parse_prikey(pkiNode, &found.key);
      // The tree and the plaintext are both cleared before rc is tested, so an error path leaves
      // no key bytes behind.
      FreeSecretTree(pkiNode);
      qecrypto::Wipe(plain.data(), plain.size());
      if (rc != QE_OK) return rc;
      found.haveKey = true;
      found.keyId = id;
      continue;
    }
    // certBag: SEQUENCE { certId, [0] { OCTET STRING } }
    Reader cr(inner);
    Element certId, certValue, octets;
    if (inner.tag != 0x30 || !cr.Expect(0x06, certId) || !cr.Expect(0xA0, certValue)) return QE_ERR_INVALID_DATA;
    // Certificates of other types are skipped, not treated as errors.
    if (!IsOid(certId, kX509Cert)) continue;
    if (!ReadOne(certValue.value, certValue.length, octets) || octets.tag != 0x04 || octets.length == 0)
      return QE_ERR_INVALID_DATA;
    // The bytes are copied because data may point into decrypted text that the caller wipes after
    // this call.
    found.certs.push_back({Bytes(octets.value, octets.value + octets.length), id});
  }
  return QE_OK;
}

// Whether a certificate carries the public half of key.
bool CertMatchesKey(const Bytes &cert, const BlkAsymKeyTag &key) {
  BlkCertInfoTag info{};
  // A certificate that cannot be parsed counts as no match, so the search goes on to the next one.
  if (QeCertParse(cert.data(), u32(cert.size()), nullptr, 0, &info) != QE_OK) return false;
  // Equal type and length come first: they decide which member of body is valid and how many bytes
  // to compare.
  if (info.key.type != key.type || info.key.length != key.length) return false;
  if (key.type == ASYM_ALG_RSA) return std::memcmp(info.key.body.rsa.n, key.body.rsa.n, key.length) == 0;
  if (key.type == ASYM_ALG_SM2)
    return std::memcmp(info.key.body.sm2.x, key.body.sm2.x, 32) == 0 &&
           std::memcmp(info.key.body.sm2.y, key.body.sm2.y, 32) == 0;
  return std::memcmp(info.key.body.ecc.x, key.body.ecc.x, key.length) == 0 &&
         std::memcmp(info.key.body.ecc.y, key.body.ecc.y, key.length) == 0;
}

// The certificate of the returned key: the one with the key's localKeyId, else one whose public key is the key's.
const Bytes *PickCertificate(const Found &found) {
  // The localKeyId alone is not enough: the public key must match too. If no certificate passes
  // both tests, the second loop ignores the ids. The pointer returned refers into found and lasts
  // only as long as it.
  for (const auto &c : found.certs)
    if (c.keyId == found.keyId && CertMatchesKey(c.der, found.key)) return &c.der;
  for (const auto &c : found.certs)
    if (CertMatchesKey(c.der, found.key)) return &c.der;
  return nullptr;
}

}  // namespace

// One SafeContents on its own: found bit 0 (a key) and bit 1 (a certificate) say what earlier calls found.
// A key is taken only while bit 0 is clear; a certificate, preferably the one of the key found here, else the
// last one, replaces the buffer in *cert (allocated with QeMemAlloc, freed by the caller with QeMemFree).
QE_API u32 PKCS12_parse_bags(const BlkBerNodeTag *safeContents, const char *password, BlkAsymKeyTag *key, u8 **cert,
                             u32 *certLen, u32 *found) {
  if (safeContents == nullptr || password == nullptr || key == nullptr || cert == nullptr || certLen == nullptr ||
      found == nullptr)
    return QE_ERR_INVALID_PARAM;
  const size_t textLen = strnlen(password, kPasswordMax + 1);
  if (textLen > kPasswordMax) return QE_ERR_INVALID_DATA;
  u32 len = 0;
  if (u32 rc = QeBerTreeFlat(safeContents, nullptr, &len); rc != QE_OK) return rc;
  SecretBytes der(len);
  if (u32 rc = QeBerTreeFlat(safeContents, der.data(), &len); rc != QE_OK) return rc;
  PfxPassword pw;
  pw.text = password;
  qecrypto::Pkcs12BmpPassword(password, u32(textLen), pw.bmp.data(), &pw.bmpLen);
  Found bags;
  // With bit 0 already set, ParseBags skips key bags, and newKey below stays false, so the
  // caller's key is not touched.
  bags.haveKey = (*found & 1) != 0;
  if (u32 rc = ParseBags(der.data(), len, pw, bags, 0); rc != QE_OK) return rc;
  const bool newKey = bags.haveKey && (*found & 1) == 0;
  const Bytes *chosen = newKey ? PickCertificate(bags) : nullptr;
  // Without a new key there is nothing to match against. With *found at 1 and two certificates in
  // the bags, the second is taken.
  if (chosen == nullptr && !bags.certs.empty()) chosen = &bags.certs.back().der;
  if (chosen != nullptr) {
    void *copy = nullptr;
    // The copy is made before the old buffer is released, so a failed allocation leaves *cert and
    // *certLen as they were.
    if (u32 rc = QeMemAlloc(&copy, chosen->data(), u32(chosen->size())); rc != QE_OK) return rc;
    // Whatever *cert holds on entry is released here, so the caller must initialise it before the
    // first call.
    QeMemFree(reinterpret_cast<void **>(cert));
    *cert = static_cast<u8 *>(copy);
    *certLen = u32(chosen->size());
    *found |= 2;
  }
  if (newKey) {
    std::memcpy(key, &bags.key, sizeof(bags.key));
    *found |= 1;
  }
  return QE_OK;
}

// Checks the MAC first, then goes through the safes collecting into one Found, and finally picks
// the certificate belonging to the key. Nothing is decrypted until the password has passed the MAC
// check.
QE_API u32 QePfxParse2(const u8 *data, u32 len, const char *password, BlkAsymKeyTag *key, u8 *cert, u32 *certLen) {
  if (password == nullptr || key == nullptr || certLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (data == nullptr || len == 0) return QE_ERR_INVALID_DATA;
  const size_t textLen = strnlen(password, kPasswordMax + 1);
  if (textLen > kPasswordMax) return QE_ERR_INVALID_DATA;
  Element pfx, version, authSafe, macData, typeOid, explicit0, content;
  if (!ReadOne(data, len, pfx) || pfx.tag != 0x30) return QE_ERR_INVALID_DATA;
  Reader r(pfx);
  if (!r.Expect(0x02, version) || !r.Expect(0x30, authSafe)) return QE_ERR_INVALID_DATA;
  // A file without a MAC is refused: the password could not be checked before decrypting.
  if (!r.Expect(0x30, macData)) return QE_ERR_INVALID_DATA;
  Reader ar(authSafe);
  // Only password-protected integrity is handled: the outer content must be of type data, so a
  // signed authSafe is refused.
  if (!ar.Expect(0x06, typeOid) || !IsOid(typeOid, kData) || !ar.Expect(0xA0, explicit0)) return QE_ERR_INVALID_DATA;
  if (!ReadOne(explicit0.value, explicit0.length, content) || content.tag != 0x04) return QE_ERR_INVALID_DATA;

  PfxPassword pw;
  pw.text = password;
  qecrypto::Pkcs12BmpPassword(password, u32(textLen), pw.bmp.data(), &pw.bmpLen);
  // The form that passes stays in pw, and Decrypt uses the same bytes for each safe and encrypted
  // key.
  u32 rc = VerifyMac(content, macData, pw.bmp.data(), pw.bmpLen);
  if (rc != QE_OK && textLen == 0) {
    // An empty password is 00 00 for most tools; some write no bytes at all. Try both.
    pw.bmp[0] = pw.bmp[1] = 0;
    pw.bmpLen = 2;
    rc = VerifyMac(content, macData, pw.bmp.data(), pw.bmpLen);
  }
  if (rc != QE_OK) return rc;

  Element safes, ci;
  if (!ReadOne(content.value, content.length, safes) || safes.tag != 0x30) return QE_ERR_INVALID_DATA;
  Reader sr(safes);
  Found found;
  u32 used = 0;
  // used counts entries that are skipped as well, so the limit applies to entries read, not to
  // those that yielded bags. An element that is not a SEQUENCE ends the loop.
  while (used < kAuthSafesUsed && sr.Expect(0x30, ci)) {
    ++used;
    Reader cr(ci);
    Element oid, body;
    // An entry that cannot be read or decrypted is passed over, but once its bytes reach ParseBags
    // an error ends the whole parse.
    if (!cr.Expect(0x06, oid) || !cr.Expect(0xA0, body)) continue;
    Bytes plain;
    const u8 *bags = nullptr;
    u32 bagsLen = 0;
    Element octets, ed;
    if (IsOid(oid, kData)) {
      if (!ReadOne(body.value, body.length, octets) || octets.tag != 0x04) continue;
      bags = octets.value;
      bagsLen = octets.length;
    } else if (IsOid(oid, kEncryptedData)) {
      if (!ReadOne(body.value, body.length, ed) || ed.tag != 0x30) continue;
      Reader er(ed);
      Element v, eci, dataOid, alg, enc;
      if (!er.Expect(0x02, v) || !er.Expect(0x30, eci)) continue;
      Reader ecr(eci);
      // The encrypted bytes must be in primitive [0] form, tag 80; an entry with the constructed
      // form A0 is skipped.
      if (!ecr.Expect(0x06, dataOid) || !ecr.Expect(0x30, alg) || !ecr.Next(enc) || enc.tag != 0x80) continue;
      if (Decrypt(alg, enc.value, enc.length, pw, plain) != QE_OK) continue;
      // bags points into plain from here on, so plain must stay unchanged until ParseBags returns.
      bags = plain.data();
      bagsLen = u32(plain.size());
    } else {
      continue;
    }
    rc = ParseBags(bags, bagsLen, pw, found, 0);
    qecrypto::Wipe(plain.data(), plain.size());
    if (rc != QE_OK) return rc;
  }
  // An authSafe without entries gives QE_ERR_NOT_FOUND; entries that yield no key give
  // QE_ERR_INVALID_DATA.
  if (used == 0) return QE_ERR_NOT_FOUND;
  if (!found.haveKey) return QE_ERR_INVALID_DATA;
  // Unlike PKCS12_parse_bags, there is no falling back to the last certificate: a key without its
  // own certificate is an error.
  const Bytes *chosen = PickCertificate(found);
  if (chosen == nullptr) return QE_ERR_INVALID_DATA;
  // The certificate goes out before the key, so if this step fails the caller's key record is
  // still untouched.
  rc = QeGetReturnData(chosen->data(), u32(chosen->size()), cert, certLen);
  if (rc != QE_OK) return rc;
  std::memcpy(key, &found.key, sizeof(found.key));
  return QE_OK;
}

// Reads the file into memory and passes it to QePfxParse2. The buffer is released on success and
// failure alike; an empty file is reported as invalid data.
QE_API u32 QePfxParse(const char *path, const char *password, BlkAsymKeyTag *key, u8 *cert, u32 *certLen) {
  if (path == nullptr || password == nullptr || key == nullptr || certLen == nullptr) return QE_ERR_INVALID_PARAM;
  u8 *data = nullptr;
  u32 len = 0;
  u32 rc = QeFileReadA(path, &data, &len);
  if (rc != QE_OK) return rc;
  rc = len == 0 ? QE_ERR_INVALID_DATA : QePfxParse2(data, len, password, key, cert, certLen);
  QeMemFree(reinterpret_cast<void **>(&data));
  return rc;
}
