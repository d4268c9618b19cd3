// Key envelopes: writing for RSA and SM2 recipients, and splitting received envelopes into their parts.
// Triple DES in ECB mode for the wrapped key is fixed by the envelope format.
#include "common/asn1/qe_kspa.h"

#include <cstdlib>
#include <cstring>

#include "common/asn1/alg_numbers.h"
#include "common/asn1/der_io.h"
#include "common/asn1/qe_der_key.h"
#include "common/asn1/qe_oid.h"
#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"

using namespace asn1::der;
using qecrypto::SecretBytes;

namespace {

// Upper limit for the DER form of the private key in an RSA envelope. The padded copy gets 8 bytes
// more, because PKCS #5 adds 1 to 8 bytes for an 8-byte block.
constexpr u32 kWorkArea = 4096;
constexpr const char *kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char *kTripleDesOid = "1.3.6.1.4.1.4929.1.7";
// Size of the ciphertext buffer that QeKspaSm2EnvelopDataDecode hands out, whatever the real
// length.
constexpr u32 kSm2CipherArea = 512;

// One byte is allocated for empty input because malloc(0) may return null, which would look like a
// lack of memory. The caller frees the result.
u32 Copy(const u8 *data, u32 len, u8 **out) {
  *out = static_cast<u8 *>(std::malloc(len == 0 ? 1 : len));
  if (*out == nullptr) return QE_ERR_NO_MEMORY;
  if (len != 0) std::memcpy(*out, data, len);
  return QE_OK;
}

// Class of an OID element through the library's mapping (curve classes reported as SM2 by the caller).
u32 MapOid(const Element &oid, u32 *algClass) {
  // The mapping works on tree nodes, so the element is turned into a temporary node that is freed
  // whatever the mapping returns.
  BlkBerNodeTag *node = NodeOf(oid);
  if (node == nullptr) return QE_ERR_INVALID_DATA;
  u32 rc = QeDerOid2QeAlgId(node, algClass, nullptr);
  QeBerTreeFree(node);
  return rc;
}

// The envelope is one OCTET STRING holding the SM2 encryption of the key pair. It has no inner
// structure, and QeKspaEnvelopDataDecode recognises it by its primitive tag.
u32 EnvelopForSm2(const BlkAsymKeyTag &recipient, const BlkAsymKeyTag &key, Bytes &out) {
  // Only an SM2 key has the X || Y || d layout of 32-byte fields that the recipient's token imports.
  if (key.type != ASYM_ALG_SM2 || key.length != 32 || recipient.length != 32) return QE_ERR_INVALID_PARAM;
  SecretBytes plain(96);
  std::memcpy(plain.data(), key.body.sm2.x, 32);
  std::memcpy(plain.data() + 32, key.body.sm2.y, 32);
  std::memcpy(plain.data() + 64, key.body.sm2.d, 32);
  // SM2 ciphertext is 96 bytes longer than its plaintext: a 64-byte point and a 32-byte hash.
  u8 cipher[96 + 96];
  u32 cipherLen = sizeof(cipher);
  u32 rc = QeSm2Enc(recipient.body.sm2.x, recipient.body.sm2.y, plain.data(), 96, cipher, &cipherLen);
  if (rc != QE_OK) return rc;
  out = Tlv(0x04, cipher, cipherLen);
  return QE_OK;
}

// Encrypts the private key under a fresh random triple DES key and that key under the recipient's
// RSA key.
u32 EnvelopForRsa(const BlkAsymKeyTag &recipient, u32 symm, const BlkAsymKeyTag &key, Bytes &out) {
  // Only triple DES has an identifier in this envelope.
  if (symm != SYMM_ALG_3DES_3KEY) return QE_ERR_INVALID_PARAM;
  u32 block = 0, keyLen = 0;
  u32 rc = QeSymmGetInfo(symm, &block, &keyLen);
  if (rc != QE_OK) return rc;
  SecretBytes symmKey(keyLen), framed(recipient.length), keyDer(kWorkArea), padded(kWorkArea + 8);
  rc = QeGetRand(symmKey.data(), keyLen);
  if (rc != QE_OK) return rc;
  u32 framedLen = recipient.length;
  // The symmetric key is padded to the full recipient length before QeAsymEnc is called on the
  // framed block.
  rc = QePadding(symmKey.data(), keyLen, PADDING_PKCS1_TYPE2, recipient.length, framed.data(), &framedLen);
  if (rc != QE_OK) return rc;
  Bytes encKey(recipient.length);
  u32 encKeyLen = recipient.length;
  rc = QeAsymEnc(&recipient, framed.data(), framedLen, encKey.data(), &encKeyLen);
  if (rc != QE_OK) return rc;
  u32 derLen = 0;
  // The first call asks for the size, so the limit is checked before the second call writes into
  // keyDer.
  QeDerEncodePriKey(&key, nullptr, &derLen);
  if (derLen == 0 || derLen > kWorkArea) return QE_ERR_INVALID_PARAM;
  QeDerEncodePriKey(&key, keyDer.data(), &derLen);
  u32 paddedLen = kWorkArea + 8;
  // Padding is added even when the length is already a multiple of the block: 1200 bytes become
  // 1208, and the largest accepted key of 4096 bytes becomes 4104, exactly the size of padded.
  rc = QePadding(keyDer.data(), derLen, PADDING_PKCS5, block, padded.data(), &paddedLen);
  if (rc != QE_OK) return rc;
  Bytes encData(paddedLen);
  u32 encDataLen = paddedLen;
  rc = QeSymmEncEcb(symm, symmKey.data(), padded.data(), paddedLen, encData.data(), &encDataLen);
  if (rc != QE_OK) return rc;
  Bytes version = Uint(1), asym = Oid(kRsaEncryption), sym = Oid(kTripleDesOid);
  Bytes keyEl = Tlv(0x04, encKey.data(), encKeyLen), dataEl = Tlv(0x04, encData.data(), encDataLen);
  // QeKspaEnvelopDataDecode reads the fields in this same order.
  out = Seq({&version, &asym, &sym, &keyEl, &dataEl});
  return QE_OK;
}

// Right-aligns a 32-byte field from a value of 1..32 bytes, or of 33 bytes with a leading 00.
bool Field32(const Element &e, u8 *out) {
  const u8 *v = e.value;
  u32 n = e.length;
  // A DER INTEGER with its top bit set carries a 00 in front, so 33 bytes can still be a 32-byte
  // number. A 33-byte value that starts otherwise fails the range check below.
  if (n == 33 && v[0] == 0) {
    ++v;
    --n;
  }
  if (n == 0 || n > 32) return false;
  std::memset(out, 0, 32 - n);
  std::memcpy(out + 32 - n, v, n);
  return true;
}

}  // namespace

// The recipient's key type picks the format. symm matters for RSA alone, and the SM2 form ignores
// it. *out is null if building the envelope fails.
QE_API u32 QeKspaEnvelopData(const BlkAsymKeyTag *recipient, u32 symm, const BlkAsymKeyTag *key, u8 **out,
                             u32 *outLen) {
  if (recipient == nullptr || key == nullptr || out == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  *out = nullptr;
  Bytes envelope;
  u32 rc;
  if (recipient->type == ASYM_ALG_SM2) rc = EnvelopForSm2(*recipient, *key, envelope);
  else if (recipient->type == ASYM_ALG_RSA) rc = EnvelopForRsa(*recipient, symm, *key, envelope);
  else rc = QE_ERR_INVALID_PARAM;
  if (rc != QE_OK) return rc;
  return HandOut(envelope.data(), envelope.size(), out, outLen);
}

// Splits both envelope forms without decrypting them. The outputs are assigned after the last step
// that can fail, so an error leaves the caller's variables untouched. On success the caller owns
// the returned buffers.
QE_API u32 QeKspaEnvelopDataDecode(const u8 *der, u32 len, u32 *asymAlg, u32 *symmAlg, u8 **encKey, u32 *encKeyLen,
                                   u8 **encData, u32 *encDataLen) {
  if (der == nullptr || len == 0 || asymAlg == nullptr || symmAlg == nullptr || encKey == nullptr ||
      encKeyLen == nullptr || encData == nullptr || encDataLen == nullptr)
    return QE_ERR_INVALID_PARAM;
  Element top;
  Reader whole(der, len);
  if (!whole.Next(top)) return QE_ERR_INVALID_DATA;
  // A primitive element is the SM2 form. Its whole value is returned as the data, with no
  // encrypted key and a symmetric algorithm of 0.
  if (!top.constructed()) {
    if (!whole.AtEnd()) return QE_ERR_INVALID_PARAM;
    u8 *data = nullptr;
    u32 rc = Copy(top.value, top.length, &data);
    if (rc != QE_OK) return rc;
    *asymAlg = ASYM_ALG_SM2;
    *symmAlg = 0;
    *encKey = nullptr;
    *encKeyLen = 0;
    *encData = data;
    *encDataLen = top.length;
    return QE_OK;
  }
  Reader r(top);
  Element first, asymOid, symmOid, keyEl, dataEl;
  // The first element is the version; it is stepped over and its value is not used.
  if (!r.Next(first) || !r.Expect(0x06, asymOid) || !r.Expect(0x06, symmOid) || !r.Expect(0x04, keyEl) ||
      !r.Expect(0x04, dataEl))
    return QE_ERR_INVALID_PARAM;
  u32 asym = 0, sym = 0;
  u32 rc = MapOid(asymOid, &asym);
  if (rc != QE_OK) return rc;
  // The OID of a generic EC key does not name the curve, and these envelopes use SM2 for it.
  if (asym == ALG_CLASS_EC_GENERIC) asym = ASYM_ALG_SM2;
  rc = MapOid(symmOid, &sym);
  if (rc != QE_OK) return rc;
  u8 *k = nullptr, *d = nullptr;
  rc = Copy(keyEl.value, keyEl.length, &k);
  if (rc == QE_OK) rc = Copy(dataEl.value, dataEl.length, &d);
  if (rc != QE_OK) {
    // If the second copy failed, k holds the first one; if the first failed, k is null and free
    // does nothing.
    std::free(k);
    return rc;
  }
  *asymAlg = asym;
  *symmAlg = sym;
  *encKey = k;
  *encKeyLen = keyEl.length;
  *encData = d;
  *encDataLen = dataEl.length;
  return QE_OK;
}

// Reads seven elements that stand one after another without an outer SEQUENCE, and identifies them
// by position. They are rearranged into one flat ciphertext, a 64-byte public key and a 32-byte
// encrypted private key.
QE_API u32 QeKspaSm2EnvelopDataDecode(const u8 *data, u32 len, u32 *asymAlg, u8 **cipher, u32 *cipherLen,
                                      u8 **pubKey, u32 *pubKeyLen, u8 **encPriv, u32 *encPrivLen) {
  if (data == nullptr || len == 0 || asymAlg == nullptr || cipher == nullptr || cipherLen == nullptr ||
      pubKey == nullptr || pubKeyLen == nullptr || encPriv == nullptr || encPrivLen == nullptr)
    return QE_ERR_INVALID_PARAM;
  Reader r(data, len);
  Element e[7];
  for (Element &one : e)
    if (!r.Next(one)) return QE_ERR_INVALID_DATA;
  u32 asym = 0;
  u32 rc = MapOid(e[0], &asym);
  if (rc != QE_OK) return rc;
  // C2: an odd length carries a leading byte that is not data.
  const u8 *c2 = e[4].value;
  u32 c2Len = e[4].length;
  if (c2Len % 2 == 1) {
    ++c2;
    --c2Len;
  }
  // This has to come before the fields are placed, because c2Len decides where e[3] is written in
  // area.
  if (c2Len > kKspaSm2C2Max) return QE_ERR_INVALID_PARAM;
  // The public key is a BIT STRING value 00 04 X Y.
  if (e[5].length != 66 || e[5].value[0] != 0 || e[5].value[1] != 4) return QE_ERR_INVALID_PARAM;
  u8 area[kSm2CipherArea] = {};
  u8 priv[32];
  // e[3] precedes C2 in the input but follows it in the result. With a C2 of 16 bytes, the two
  // point fields take offsets 0 and 32, C2 starts at 64, e[3] at 80, and the reported length is
  // 112.
  if (!Field32(e[1], area) || !Field32(e[2], area + 32) || !Field32(e[3], area + 64 + c2Len) || !Field32(e[6], priv))
    return QE_ERR_INVALID_PARAM;
  if (c2Len != 0) std::memcpy(area + 64, c2, c2Len);
  u8 *c = nullptr, *p = nullptr, *d = nullptr;
  // The full area is handed out with zeros behind the ciphertext; *cipherLen gives the part that
  // counts.
  rc = Copy(area, kSm2CipherArea, &c);
  // Skips the unused-bits count and the 04 marker, leaving X || Y.
  if (rc == QE_OK) rc = Copy(e[5].value + 2, 64, &p);
  if (rc == QE_OK) rc = Copy(priv, 32, &d);
  // Copies that were not reached are still null, so freeing all three is correct at whichever step
  // the failure came.
  if (rc != QE_OK) {
    std::free(c);
    std::free(p);
    std::free(d);
    return rc;
  }
  *asymAlg = asym;
  *cipher = c;
  *cipherLen = 64 + c2Len + 32;
  *pubKey = p;
  *pubKeyLen = 64;
  *encPriv = d;
  *encPrivLen = 32;
  return QE_OK;
}
