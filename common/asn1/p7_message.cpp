// PKCS #7 data, signedData and encryptedData. Trees are read with bounded flat readers: every inner length is
// checked against the bytes of its parent.
#include "common/asn1/qe_p7.h"

#include <cstdlib>
#include <cstring>

#include "common/asn1/alg_numbers.h"
#include "common/asn1/der_io.h"
#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_der.h"
#include "common/asn1/qe_der_tree.h"
#include "common/asn1/qe_oid.h"
#include "common/asn1/qe_pfx.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_hmac.h"
#include "common/crypto/qe_pbkdf.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

using namespace asn1::der;

namespace {

// The position matters: TypeOf returns the index plus 1, which equals the last arc of the OID.
// Entry 0 is data and entry 1 is signedData.
constexpr const char *kTypeOids[] = {
    "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2", "1.2.840.113549.1.7.3",
    "1.2.840.113549.1.7.4", "1.2.840.113549.1.7.5", "1.2.840.113549.1.7.6",
};
// This and the next OID replace the first two table entries in messages that use SM3.
constexpr const char *kGmData = "1.2.156.10197.6.1.4.2.1";
constexpr const char *kGmSigned = "1.2.156.10197.6.1.4.2.2";
constexpr const char *kPbes2 = "1.2.840.113549.1.5.13";
constexpr const char *kPbkdf2 = "1.2.840.113549.1.5.12";
// Longest signature QeP7DecodeSignedData can return.
constexpr u32 kSignatureCopyMax = 512;
// Limit for a derived key and for an IV. PbeDecrypt sizes its buffers by it.
constexpr u32 kKeyAreaSize = 256;

// ContentInfo SEQUENCE { OID, [0] content }: the OID and the [0] element.
bool ReadContentInfo(const u8 *der, u32 len, Element &oid, Element &explicit0) {
  Element ci;
  // The returned elements refer to bytes inside der, so der must stay valid while they are in use.
  if (!ReadOne(der, len, ci) || ci.tag != 0x30) return false;
  Reader r(ci);
  return r.Expect(0x06, oid) && r.Expect(0xA0, explicit0);
}

u32 TypeOf(const Element &oid) {
  for (u32 i = 0; i < 6; ++i)
    if (IsOid(oid, kTypeOids[i])) return i + 1;
  return 0;
}

// A node-taking mapper applied to an OID element.
template <typename F>
u32 WithNode(const Element &e, F f) {
  // The node lives for the duration of the call, so f must not keep a pointer to it.
  BlkBerNodeTag *node = NodeOf(e);
  if (node == nullptr) return QE_ERR_INVALID_DATA;
  u32 rc = f(node);
  QeBerTreeFree(node);
  return rc;
}

// The HMAC hash that a PBKDF2 prf OID names; 0 for none of them.
u32 PrfHash(const Element &oid) {
  struct Row {
    const char *oid;
    u32 hash;
  };
  static const Row kRows[] = {
      {"1.2.840.113549.2.6", HASH_ALG_MD5},     {"1.2.840.113549.2.7", HASH_ALG_SHA1},
      {"1.2.840.113549.2.9", HASH_ALG_SHA256},  {"1.2.840.113549.2.10", HASH_ALG_SHA384},
      {"1.2.840.113549.2.11", HASH_ALG_SHA512},
  };
  for (const Row &row : kRows)
    if (IsOid(oid, row.oid)) return row.hash;
  return 0;
}

}  // namespace

// Covers the six types of the table. The two SM3-related OIDs are not among them and give
// QE_ERR_INVALID_DATA, even though QeP7DecodeSignedData accepts such messages.
QE_API u32 QeP7GetDataType(const u8 *der, u32 len, u32 *type) {
  if (der == nullptr || len == 0 || type == nullptr) return QE_ERR_INVALID_PARAM;
  Element oid, content;
  if (!ReadContentInfo(der, len, oid, content)) return QE_ERR_INVALID_PARAM;
  u32 t = TypeOf(oid);
  if (t == 0) return QE_ERR_INVALID_DATA;
  *type = t;
  return QE_OK;
}

QE_API u32 QeP7EncodeData(const u8 *content, u32 len, u8 **out, u32 *outLen) {
  if (content == nullptr || len == 0 || out == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  Bytes oid = Oid(kTypeOids[0]);
  // The content sits in an OCTET STRING inside the explicit [0] wrapper, the nesting that
  // QeP7DecodeData takes apart again.
  Bytes inner = Tlv(0xA0, Tlv(0x04, content, len));
  Bytes ci = Seq({&oid, &inner});
  return HandOut(ci.data(), ci.size(), out, outLen);
}

namespace asn1 {

// Wraps one certificate, optional content and an optional finished signature into a signedData
// message. Nothing is signed or hashed here. The certificate is parsed to obtain the issuer and
// serial number that identify the signer.
u32 P7EncodeSignedData(u32 algClass, u32 hash, const u8 *content, u32 contentLen, const u8 *cert, u32 certLen,
                       const u8 *sig, u32 sigLen, u8 **out, u32 *outLen) {
  if (cert == nullptr || certLen == 0 || out == nullptr || outLen == nullptr || cert[0] != 0x30)
    return QE_ERR_INVALID_PARAM;
  BlkCertInfoTag info{};
  info.level = 2;
  u32 rc = QeCertParse(cert, certLen, nullptr, 0, &info);
  if (rc != QE_OK) return rc;
  Element certElement;
  if (!ReadOne(cert, certLen, certElement)) return QE_ERR_INVALID_DATA;

  const bool gm = hash == HASH_ALG_SM3;
  // Without a signature the message is a certificate carrier, with empty sets for the digest
  // algorithms and signers.
  const bool withSigner = sig != nullptr && sigLen != 0;
  Bytes digestAlgs, signerInfos;
  if (withSigner) {
    char hashOid[kOidTextRoom];
    rc = QeAlgId2StrOid(0, hash, hashOid, sizeof(hashOid));
    if (rc != QE_OK) return rc;
    // Curve keys name ecdsa-with-SHAxxx by the hash, without parameters; other classes name the key algorithm.
    char sigOid[kOidTextRoom];
    const bool curve = IsCurveType(algClass);
    rc = QeAlgId2StrOid(algClass, curve ? hash : 0, sigOid, sizeof(sigOid));
    if (rc != QE_OK) return rc;
    Bytes signature;
    if (algClass == asn1::kAsymSm2) {
      // An SM2 signature arrives as raw r || s and is stored as a DER SEQUENCE. For 64 raw bytes
      // that takes at most 72. Other classes are stored exactly as passed, so they must already be
      // in their final form.
      u8 der[96];
      u32 derLen = sizeof(der);
      rc = QeDerEncodeSm2Signature(sig, sigLen, der, &derLen);
      if (rc != QE_OK) return rc;
      signature.assign(der, der + derLen);
    } else {
      signature.assign(sig, sig + sigLen);
    }
    Bytes version = Uint(1);
    // Issuer and serial go into the SEQUENCE as they are, so both must be complete elements with
    // their own headers.
    Bytes issuer(info.issuer, info.issuer + info.issuerLength);
    Bytes serial(info.serial, info.serial + info.serialLength);
    Bytes issuerSerial = Seq({&issuer, &serial});
    Bytes digestAlg = AlgId(hashOid, true);
    Bytes sigAlg = AlgId(sigOid, !curve);
    Bytes sigValue = Tlv(0x04, signature);
    Bytes signerInfo = Seq({&version, &issuerSerial, &digestAlg, &sigAlg, &sigValue});
    // The outer set repeats the signer's digest algorithm, so a reader learns the hash before it
    // reaches the content.
    digestAlgs = Tlv(0x31, digestAlg);
    signerInfos = Tlv(0x31, signerInfo);
  } else {
    digestAlgs = Tlv(0x31, nullptr, 0);
    signerInfos = Tlv(0x31, nullptr, 0);
  }
  Bytes contentOid = Oid(gm ? kGmData : kTypeOids[0]);
  Bytes contentInfo;
  // Without content the inner ContentInfo holds just its type OID: a detached signature.
  if (content != nullptr && contentLen != 0) {
    Bytes wrapped = Tlv(0xA0, Tlv(0x04, content, contentLen));
    contentInfo = Seq({&contentOid, &wrapped});
  } else {
    contentInfo = Seq({&contentOid});
  }
  Bytes version = Uint(1);
  Bytes certs = Tlv(0xA0, certElement.whole, certElement.wholeLength);
  // The order is fixed by the signedData type, and QeP7DecodeSignedData reads it in the same
  // sequence.
  Bytes signedData = Seq({&version, &digestAlgs, &contentInfo, &certs, &signerInfos});
  Bytes typeOid = Oid(gm ? kGmSigned : kTypeOids[1]);
  Bytes explicit0 = Tlv(0xA0, signedData);
  Bytes result = Seq({&typeOid, &explicit0});
  return HandOut(result.data(), result.size(), out, outLen);
}

}  // namespace asn1

QE_API u32 QeP7EncodeSignedData(u32 algClass, u32 hash, const u8 *content, u32 contentLen, const u8 *cert,
                                const u8 *sig, u32 sigLen, u8 **out, u32 *outLen) {
  if (cert == nullptr || out == nullptr || outLen == nullptr || cert[0] != 0x30) return QE_ERR_INVALID_PARAM;
  // The interface carries no certificate length: it comes from the certificate's own header, so the
  // caller must pass a complete certificate. Longer claims are refused.
  u32 lenFieldBytes = 0;
  u32 certLen = QeDerGetElementLen(cert, &lenFieldBytes);
  if (certLen == 0 || certLen > kP7CertMax) return QE_ERR_INVALID_PARAM;
  return asn1::P7EncodeSignedData(algClass, hash, content, contentLen, cert, certLen, sig, sigLen, out, outLen);
}

// Reads the whole message and decodes the signature before writing any output. The signature is
// not verified here. Output pointers may be null when a value is not wanted. certs has no size
// parameter, so a buffer passed there must hold kP7CertAreaSize bytes.
QE_API u32 QeP7DecodeSignedData(const u8 *der, u32 len, u8 *content, u32 *contentLen, u8 *certs, u32 *certCount,
                                u32 *algClass, u32 *hash, u8 *sig, u32 *sigLen) {
  if (der == nullptr || len == 0) return QE_ERR_INVALID_PARAM;
  Element typeOid, explicit0, sd;
  if (!ReadContentInfo(der, len, typeOid, explicit0)) return QE_ERR_INVALID_PARAM;
  if (!IsOid(typeOid, kTypeOids[1]) && !IsOid(typeOid, kGmSigned)) return QE_ERR_INVALID_PARAM;
  if (!ReadOne(explicit0.value, explicit0.length, sd) || sd.tag != 0x30) return QE_ERR_INVALID_PARAM;
  Reader r(sd);
  Element version, digestAlgs, ci;
  if (!r.Expect(0x02, version) || !r.Expect(0x31, digestAlgs) || !r.Expect(0x30, ci)) return QE_ERR_INVALID_PARAM;
  u32 c = 0, h = 0;
  Element first;
  // The set may be empty in a message without signers. Otherwise its first entry gives a
  // provisional hash, which the signer's own digest algorithm replaces further down.
  if (Reader(digestAlgs).Next(first)) {
    Element oid;
    if (first.tag != 0x30 || !Reader(first).Expect(0x06, oid)) return QE_ERR_INVALID_PARAM;
    u32 rc = WithNode(oid, [&](BlkBerNodeTag *n) { return QeDerOid2QeAlgId(n, &c, &h); });
    if (rc != QE_OK) return rc;
  }
  Reader cr(ci);
  Element contentOid, contentExplicit;
  if (!cr.Expect(0x06, contentOid) || (!IsOid(contentOid, kTypeOids[0]) && !IsOid(contentOid, kGmData)))
    return QE_ERR_INVALID_PARAM;
  // The content is optional. A message without it carries a detached signature or just
  // certificates.
  bool hasContent = cr.Expect(0xA0, contentExplicit);
  Element octets;
  if (hasContent && (!ReadOne(contentExplicit.value, contentExplicit.length, octets) || octets.tag != 0x04))
    return QE_ERR_INVALID_PARAM;

  Element certSet, next;
  // Certificates are optional too, so this relies on a failed Expect leaving the reader in place
  // for the next element.
  bool hasCerts = r.Expect(0xA0, certSet);
  u32 certBytes = 0, count = 0;
  if (hasCerts) {
    Reader certReader(certSet);
    Element one;
    while (certReader.Next(one)) {
      if (one.tag != 0x30) return QE_ERR_INVALID_PARAM;
      // Adds up full elements, headers included, since that is what gets copied later.
      certBytes += one.wholeLength;
      ++count;
    }
    // The loop stops at the end of the set and also at a malformed element; this tells the two
    // apart.
    if (!certReader.AtEnd()) return QE_ERR_INVALID_PARAM;
    // The total is checked before the copy below, and also when the caller passed no certs buffer.
    if (certBytes > kP7CertAreaSize) return QE_ERR_BUFFER_TOO_SMALL;
  }
  if (!r.Next(next)) return QE_ERR_INVALID_PARAM;
  // A [1] element holds revocation lists, which are stepped over to reach the signer set.
  if (next.tag == 0xA1 && !r.Next(next)) return QE_ERR_INVALID_PARAM;
  if (next.tag != 0x31) return QE_ERR_INVALID_PARAM;

  Element signerInfo;
  // Reads the first signer; later ones in the set are not looked at.
  bool withSigner = Reader(next).Expect(0x30, signerInfo);
  // Content without a signer is refused, while a message with neither is accepted as a plain set
  // of certificates.
  if (!withSigner && hasContent) return QE_ERR_INVALID_PARAM;
  u8 signature[kSignatureCopyMax];
  u32 signatureLen = 0, sigClass = 0;
  if (withSigner) {
    Reader sr(signerInfo);
    Element v, issuerSerial, digestAlg, sigAlg, encDigest, oid;
    if (!sr.Expect(0x02, v) || !sr.Expect(0x30, issuerSerial) || !sr.Expect(0x30, digestAlg)) return QE_ERR_INVALID_PARAM;
    if (sr.Expect(0xA0, oid)) {
      // Authenticated attributes are skipped: the signature is returned as stored.
    }
    if (!sr.Expect(0x30, sigAlg) || !sr.Expect(0x04, encDigest)) return QE_ERR_INVALID_PARAM;
    if (!Reader(digestAlg).Expect(0x06, oid)) return QE_ERR_INVALID_PARAM;
    u32 rc = WithNode(oid, [&](BlkBerNodeTag *n) { return QeDerOid2QeAlgId(n, &c, &h); });
    if (rc != QE_OK) return rc;
    if (!Reader(sigAlg).Expect(0x06, oid)) return QE_ERR_INVALID_PARAM;
    rc = WithNode(oid, [&](BlkBerNodeTag *n) { return QeDerOid2QeAlgId(n, &sigClass, nullptr); });
    if (rc != QE_OK) return rc;
    // SM2 signatures are turned back into 64 bytes of r || s, the reverse of P7EncodeSignedData.
    // Those of other classes keep their stored form, so an ECDSA signature comes back as DER.
    if (sigClass == asn1::kAsymSm2) {
      signatureLen = sizeof(signature);
      rc = QeDerDecodeSm2Signature(encDigest.value, encDigest.length, signature, &signatureLen);
      if (rc != QE_OK) return rc;
    } else {
      if (encDigest.length > sizeof(signature)) return QE_ERR_INVALID_PARAM;
      signatureLen = encDigest.length;
      if (signatureLen != 0) std::memcpy(signature, encDigest.value, signatureLen);
    }
  }

  u32 rc = QE_OK;
  if (hasContent) {
    if (contentLen != nullptr) rc = QeGetReturnData(octets.value, octets.length, content, contentLen);
  } else if (contentLen != nullptr) {
    *contentLen = 0;
  }
  // If the content buffer is refused, the remaining outputs are not touched.
  if (rc != QE_OK) return rc;
  // The certificates are written back to back without separators. This walks the set already
  // checked above, so the bytes written match certBytes, and the caller splits them by their own
  // headers.
  if (certs != nullptr && hasCerts) {
    Reader certReader(certSet);
    Element one;
    u32 at = 0;
    while (certReader.Next(one)) {
      std::memcpy(certs + at, one.whole, one.wholeLength);
      at += one.wholeLength;
    }
  }
  if (certCount != nullptr) *certCount = count;
  if (withSigner) {
    if (algClass != nullptr) *algClass = sigClass;
    if (hash != nullptr) *hash = h;
    // A signature buffer that is refused is reported last, when the other outputs have already
    // been written.
    if (sigLen != nullptr) rc = QeGetReturnData(signature, signatureLen, sig, sigLen);
  } else {
    if (algClass != nullptr) *algClass = 0;
    if (hash != nullptr) *hash = 0;
    if (sigLen != nullptr) *sigLen = 0;
  }
  return rc;
}

QE_API u32 QeP7DecodeData(const u8 *der, u32 len, u8 **out, u32 *outLen) {
  if (der == nullptr || len == 0 || out == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  *out = nullptr;
  Element oid, explicit0, octets;
  if (!ReadContentInfo(der, len, oid, explicit0)) return QE_ERR_INVALID_PARAM;
  // Other content types are told apart from malformed input by QE_ERR_INVALID_DATA.
  if (TypeOf(oid) != P7_TYPE_DATA) return QE_ERR_INVALID_DATA;
  if (!ReadOne(explicit0.value, explicit0.length, octets) || octets.tag != 0x04) return QE_ERR_INVALID_PARAM;
  return HandOut(octets.value, octets.length, out, outLen);
}

QE_API u32 QeP7Decode(const u8 *der, u32 len, u8 **out, u32 *outLen) { return QeP7DecodeData(der, len, out, outLen); }

// Derives the key and extracts the IV for PBES2. The input nests as OID and parameters; the
// parameters hold the PBKDF2 description, with salt, iteration count, optional key length and
// optional prf, and then the cipher OID with its IV.
QE_API u32 QePKCS5_v2_PBE_keyivgen(const BlkBerNodeTag *algId, const char *password, u32 *symm, u32 *mode, u8 *key,
                                   u32 *keyLen, u8 *iv, u32 *ivLen) {
  if (symm == nullptr || mode == nullptr || keyLen == nullptr || ivLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (algId == nullptr) return QE_ERR_INVALID_DATA;
  // The tree is flattened so that the bounded readers can walk it. The elements below point into
  // flat, which therefore has to live until the function ends.
  Bytes flat = FlatOf(algId);
  Element seq, oid, params;
  if (!ReadOne(flat.data(), u32(flat.size()), seq) || seq.tag != 0x30) return QE_ERR_INVALID_DATA;
  Reader ar(seq);
  if (!ar.Expect(0x06, oid)) return QE_ERR_INVALID_DATA;
  // PbeDecrypt tells schemes apart by QE_ERR_NOT_SUPPORTED, so a different scheme must not be
  // reported as invalid data.
  if (!IsOid(oid, kPbes2)) return QE_ERR_NOT_SUPPORTED;
  Element kdf, scheme, kdfOid, kdfParams, salt, iter, keyLength, prf, encOid, ivElement;
  if (!ar.Expect(0x30, params)) return QE_ERR_INVALID_DATA;
  Reader pr(params);
  if (!pr.Expect(0x30, kdf) || !pr.Expect(0x30, scheme)) return QE_ERR_INVALID_DATA;
  Reader kr(kdf);
  if (!kr.Expect(0x06, kdfOid) || !IsOid(kdfOid, kPbkdf2) || !kr.Expect(0x30, kdfParams)) return QE_ERR_INVALID_DATA;
  Reader kp(kdfParams);
  u32 iterations = 0, wantedKeyLen = 0;
  if (!kp.Expect(0x04, salt) || salt.length == 0 || !kp.Expect(0x02, iter) || !ReadU32(iter, iterations))
    return QE_ERR_INVALID_DATA;
  // The count comes from the message and sets how long the derivation runs, so it is capped before
  // any hashing starts.
  if (iterations > qecrypto::KdfIterationsMax()) return QE_ERR_INVALID_DATA;
  // The key length may be absent, which leaves 0 and selects the cipher's own length below. A
  // stated 0 is refused so that it cannot be mistaken for absence.
  if (kp.Expect(0x02, keyLength) && (!ReadU32(keyLength, wantedKeyLen) || wantedKeyLen == 0))
    return QE_ERR_INVALID_DATA;
  // prf is DEFAULT hmacWithSHA1, which DER leaves out.
  u32 prfHash = HASH_ALG_SHA1;
  // Whatever remains after the optional key length has to be the prf. A hash outside the table is
  // an error, because falling back to SHA-1 would derive a wrong key.
  if (!kp.AtEnd()) {
    Element prfOid;
    if (!kp.Expect(0x30, prf) || !Reader(prf).Expect(0x06, prfOid)) return QE_ERR_INVALID_DATA;
    prfHash = PrfHash(prfOid);
    if (prfHash == 0) return QE_ERR_INVALID_DATA;
  }
  Reader sr(scheme);
  if (!sr.Expect(0x06, encOid)) return QE_ERR_INVALID_DATA;
  u32 s = 0, m = 0;
  u32 rc = WithNode(encOid, [&](BlkBerNodeTag *n) { return QeDerOid2PBEQeAlgId(n, nullptr, &s, &m); });
  if (rc != QE_OK) return rc;
  if (!sr.Expect(0x04, ivElement)) return QE_ERR_INVALID_DATA;
  u32 cipherKeyLen = 0;
  if (QeSymmGetInfo(s, nullptr, &cipherKeyLen) != QE_OK) return QE_ERR_NOT_SUPPORTED;
  // The derived key is as long as the cipher's key (or the stated keyLength), over as many blocks as needed.
  const u32 dkLen = wantedKeyLen != 0 ? wantedKeyLen : cipherKeyLen;
  if (dkLen > kKeyAreaSize) return QE_ERR_INVALID_DATA;
  qecrypto::SecretBytes dk(dkLen);
  // A null password counts as an empty one here, whereas QeP7DecodeEncryptedData refuses both.
  const u32 pwLen = password == nullptr ? 0 : u32(std::strlen(password));
  rc = qecrypto::Pbkdf2Hmac(prfHash, reinterpret_cast<const u8 *>(password), pwLen, salt.value, salt.length,
                            iterations, dk.data(), dkLen);
  if (rc != QE_OK) return rc;
  *symm = s;
  *mode = m;
  // symm and mode are already set at this point, so they may have changed even if the key buffer
  // is refused.
  rc = QeGetReturnData(dk.data(), dkLen, key, keyLen);
  if (rc != QE_OK) return rc;
  // Takes at most 256 bytes, the size of the IV buffer in PbeDecrypt.
  u32 ivTake = ivElement.length > kKeyAreaSize ? kKeyAreaSize : ivElement.length;
  return QeGetReturnData(ivElement.value, ivTake, iv, ivLen);
}

namespace asn1 {

// Turns the AlgorithmIdentifier into key, IV and cipher, then hands over to DecryptWithKey. algId
// must be the complete element with its header, because it is parsed as a tree.
u32 PbeDecrypt(const u8 *algId, u32 algIdLen, const u8 *enc, u32 encLen, const char *password, u8 **out,
               u32 *outLen) {
  BlkBerNodeTag *node = nullptr;
  if (QeBerTreeDeflat(algId, algIdLen, &node) != QE_OK) return QE_ERR_INVALID_DATA;
  qecrypto::SecretBytes key(kKeyAreaSize), iv(kKeyAreaSize);
  u32 symm = 0, mode = 0, keyLen = kKeyAreaSize, ivLen = kKeyAreaSize;
  u32 rc = QePKCS12_PBE_keyivgen(node, password, &symm, &mode, key.data(), &keyLen, iv.data(), &ivLen);
  // The PKCS #12 schemes are tried first, and this one code means that the OID is not among them.
  // Other errors are final.
  if (rc == QE_ERR_NOT_SUPPORTED) {
    // The lengths are capacities on entry and results on return, so they are reset before the
    // second attempt.
    keyLen = ivLen = kKeyAreaSize;
    rc = QePKCS5_v2_PBE_keyivgen(node, password, &symm, &mode, key.data(), &keyLen, iv.data(), &ivLen);
  }
  QeBerTreeFree(node);
  if (rc != QE_OK) return rc;
  return DecryptWithKey(symm, mode, key.data(), keyLen, iv.data(), ivLen, enc, encLen, out, outLen);
}

// Decrypts with a key that is already derived, removes the padding and returns the plaintext in a
// new buffer. Mode 1 takes an IV, mode 0 does not, and higher modes are refused.
u32 DecryptWithKey(u32 symm, u32 mode, const u8 *key, u32 keyLen, const u8 *iv, u32 ivLen, const u8 *enc,
                   u32 encLen, u8 **out, u32 *outLen) {
  if (enc == nullptr || encLen == 0) return QE_ERR_INVALID_DATA;
  if (mode > 1) return QE_ERR_NOT_SUPPORTED;
  u32 block = 0, cipherKeyLen = 0;
  if (QeSymmGetInfo(symm, &block, &cipherKeyLen) != QE_OK || block == 0) return QE_ERR_NOT_SUPPORTED;
  // Stream ciphers (block 1) run without an IV and carry no padding; block ciphers unpad by their block size.
  const bool stream = block == 1;
  // A key longer than the cipher needs is accepted; a shorter key or IV would make the cipher read
  // past the supplied bytes.
  if (keyLen < cipherKeyLen || (mode == 1 && !stream && ivLen < block)) return QE_ERR_INVALID_DATA;
  // Padded block data has whole blocks. With a block of 8, 24 bytes pass and 20 are refused.
  if (!stream && encLen % block != 0) return QE_ERR_INVALID_DATA;
  qecrypto::SecretBytes plain(encLen);
  u32 plainLen = encLen;
  // Stream ciphers are run as mode 0 with a null IV, whatever mode was requested.
  u32 rc = _QeSymmEncDec(symm, stream ? 0 : mode, 1, key, mode == 1 && !stream ? iv : nullptr, enc, encLen,
                         plain.data(), &plainLen);
  // kSymmRefused is an internal code, translated here so that callers see a regular result.
  if (rc != QE_OK) return rc == kSymmRefused ? QE_ERR_NOT_SUPPORTED : rc;
  if (!stream) {
    u32 unpadded = plainLen;
    // Unpads in place: 24 bytes ending in eight bytes of 08 leave 16. A wrong password usually
    // shows up at this step, as random bytes seldom form valid padding.
    rc = QePaddingRemove(plain.data(), plainLen, PADDING_PKCS5, block, plain.data(), &unpadded);
    if (rc != QE_OK) return rc;
    plainLen = unpadded;
  }
  return HandOut(plain.data(), plainLen, out, outLen);
}

}  // namespace asn1

// Unpacks the layers of encryptedData down to the algorithm and the encrypted bytes, then lets
// PbeDecrypt do the rest. The password must not be empty.
QE_API u32 QeP7DecodeEncryptedData(const u8 *der, u32 len, const char *password, u8 **out, u32 *outLen) {
  if (der == nullptr || len == 0 || password == nullptr || password[0] == 0 || out == nullptr || outLen == nullptr)
    return QE_ERR_INVALID_PARAM;
  *out = nullptr;
  Element oid, explicit0, ed, version, eci, dataOid, algId, enc;
  if (!ReadContentInfo(der, len, oid, explicit0)) return QE_ERR_INVALID_PARAM;
  if (TypeOf(oid) != P7_TYPE_ENCRYPTED) return QE_ERR_INVALID_DATA;
  if (!ReadOne(explicit0.value, explicit0.length, ed) || ed.tag != 0x30) return QE_ERR_INVALID_PARAM;
  Reader r(ed);
  if (!r.Expect(0x02, version) || !r.Expect(0x30, eci)) return QE_ERR_INVALID_PARAM;
  Reader er(eci);
  if (!er.Expect(0x06, dataOid) || !er.Expect(0x30, algId)) return QE_ERR_INVALID_PARAM;
  if (!IsOid(dataOid, kTypeOids[0])) return QE_ERR_INVALID_DATA;
  // The encrypted bytes are [0] IMPLICIT OCTET STRING (primitive 0x80, or 0xA0 holding OCTET STRINGs).
  if (!er.Next(enc) || (enc.tag != 0x80 && enc.tag != 0xA0)) return QE_ERR_INVALID_DATA;
  // encBytes may point into this buffer, so it has to outlive the call at the end.
  Bytes joined;
  const u8 *encBytes = enc.value;
  u32 encLen = enc.length;
  if (enc.tag == 0xA0) {
    Reader pieces(enc);
    Element piece;
    while (pieces.Expect(0x04, piece)) joined.insert(joined.end(), piece.value, piece.value + piece.length);
    // The loop also stops at a piece that is not an OCTET STRING; leftover bytes reveal that. With
    // no pieces the length is 0, which DecryptWithKey refuses.
    if (!pieces.AtEnd()) return QE_ERR_INVALID_DATA;
    encBytes = joined.data();
    encLen = u32(joined.size());
  }
  return asn1::PbeDecrypt(algId.whole, algId.wholeLength, encBytes, encLen, password, out, outLen);
}
