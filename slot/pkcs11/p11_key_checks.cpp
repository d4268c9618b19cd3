/*
 * Derives a default object id from a public key, compares public keys, and decides whether a
 * keyset on the token belongs to a given key. A private key object is matched against the
 * container's stored public key and then its certificate. A public key object is matched against
 * the certificate, then by letting the keyset sign a test text, or decrypt one if signing is
 * refused. Stored keys and certificates are judged by ComparePubKey, and 0 means a match
 * throughout. A separate function deletes an application's containers except one.
 */
#include "slot/pkcs11/p11_key_checks.h"

#include <cstring>
#include <memory>

#include "common/asn1/qe_cert.h"
#include "common/asn1/qe_der_key.h"
#include "common/crypto/qe_asym.h"
#include "common/crypto/qe_hash.h"
#include "common/crypto/qe_rand.h"
#include "common/runtime/qe_result.h"
#include "slot/pkcs11/p11_object_items.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

namespace {

constexpr u32 kBufferTooSmall = 0x150;   // CKR_BUFFER_TOO_SMALL
constexpr u32 kSha1Length = 20;
constexpr u32 kCardRoom = 512;           // signatures and plaintexts of the checks
constexpr u32 kContainerListRoom = 256;
constexpr u32 kPinNeeded = 0x6982, kMayNotSign = 0x6985;
// This is compared as a whole code, unlike the two statuses above, which CardStatus matches by
// their low 16 bits.
constexpr u32 kDecryptPinNeeded = 0xE0616982;
constexpr u32 kUserPin = 1;
constexpr u32 kSignPinOperation = 3, kDecryptPinOperation = 2;

// The test texts the keyset signs or decrypts to prove that it holds a key pair.
constexpr char kSignTestText[] = "PKCS11 KEY PAIR TEST";
constexpr char kEncTestText[] = "ENCDECTEST";
// The terminating null is not part of either text, hence the subtraction wherever their sizes are
// used.
static_assert(sizeof kSignTestText - 1 == 20 && sizeof kEncTestText - 1 == 10);

// Any keySpec other than 1 selects the signature block.
const BlkCntAttrTag &KeyBlock(const BlkCntInfoTag &info, u32 keySpec) {
  return keySpec == 1 ? info.exchange : info.sign;
}

u32 ReadInfo(u32 cnt, BlkCntInfoTag *info) {
  *info = BlkCntInfoTag{};
  return XSlotCntGetInfo(cnt, info);
}

// Only the low half of the code is compared, so 0xE0616982 matches 0x6982 whatever its upper half
// says.
bool CardStatus(u32 rc, u32 status) { return rc != 0 && (rc & 0xFFFFu) == status; }

// Leading zero bytes do not change an exponent's value.
bool SameExponent(const BlkRsaKeyTag &a, const BlkRsaKeyTag &b) {
  // The lengths bound the loops and the comparison below, so they are checked against the arrays
  // first.
  if (a.eLen > sizeof a.e || b.eLen > sizeof b.e) return false;
  u32 i = 0, j = 0;
  while (i < a.eLen && a.e[i] == 0) ++i;
  while (j < b.eLen && b.e[j] == 0) ++j;
  // Bytes 00 01 00 01 with length 4 and 01 00 01 with length 3 both leave three equal bytes, so
  // they match.
  return a.eLen - i == b.eLen - j && std::memcmp(a.e + i, b.e + j, a.eLen - i) == 0;
}

// The slot hash stays open until the check is done with it.
class SlotHash {
 public:
  ~SlotHash() {
    if (open_) XSlotHashRelease(handle_);
  }
  // Call this once per object: a second call would overwrite the handle that the destructor has to
  // release. After a failed init there is nothing to release.
  u32 Open(u32 slot, u32 hashId) {
    const u32 rc = XSlotHashInit(slot, hashId, &handle_);
    open_ = rc == 0;
    return rc;
  }
  u32 handle() const { return handle_; }

 private:
  u32 handle_ = 0;
  bool open_ = false;
};

}  // namespace

// The id is the SHA-1 digest of the DER-encoded public key, so equal keys get equal ids; label and
// key pair kind do not enter into it. A room below 20 bytes reports the needed 20, but a null out
// is an error, not a length query.
QE_API u32 GetDefaultCkaIdByPubKey(const BlkAsymKeyTag *key, const char *, u32, u8 *out, u32 *len) {
  if (key == nullptr || out == nullptr || len == nullptr) return QE_ERR_INVALID_PARAM;
  if (*len < kSha1Length) {
    *len = kSha1Length;
    return kBufferTooSmall;
  }
  u8 der[2048];
  u32 derLen = key->type == ASYM_ALG_RSA ? 2048 : 1000;
  QeDerEncodePubKey(key, der, &derLen);
  // The encoder's outcome is judged by the length it leaves, before anything is hashed.
  if (derLen == 0 || derLen > sizeof der) return QE_ERR_UNEXPECTED_RESULT;
  // The hash answers the digest's length.
  if (QeHashData(HASH_ALG_SHA1, der, derLen, out) != kSha1Length) return QE_ERR_UNEXPECTED_RESULT;
  *len = kSha1Length;
  return 0;
}

// Only the first length bytes of each field are compared, so whatever follows them in the arrays
// does not matter. A null key counts as different rather than as a bad argument.
QE_API u32 ComparePubKey(const BlkAsymKeyTag *first, const BlkAsymKeyTag *second) {
  if (first == nullptr || second == nullptr || first->type != second->type || first->length != second->length)
    return kP11KeysDiffer;
  const u32 n = first->length;
  if (first->type == ASYM_ALG_SM2) {
    const bool same = n <= sizeof first->body.sm2.x && std::memcmp(first->body.sm2.x, second->body.sm2.x, n) == 0 &&
                      std::memcmp(first->body.sm2.y, second->body.sm2.y, n) == 0;
    return same ? 0 : kP11KeysDiffer;
  }
  if (first->type == ASYM_ALG_RSA) {
    const bool same = n <= sizeof first->body.rsa.n && std::memcmp(first->body.rsa.n, second->body.rsa.n, n) == 0 &&
                      SameExponent(first->body.rsa, second->body.rsa);
    return same ? 0 : kP11KeysDiffer;
  }
  // Keys of other algorithms never compare as equal, even when their bytes are the same.
  return kP11KeysDiffer;
}

QE_API u32 PlatformPkcsGetDefaultCkaIdByPubKey(const BlkAsymKeyTag *key, const char *label, u32 keySpec, u8 *out,
                                               u32 *len) {
  return GetDefaultCkaIdByPubKey(key, label, keySpec, out, len);
}

QE_API u32 CheckPubKeyForCert(const BlkAsymKeyTag *key, const u8 *cert, u32 certLen) {
  if (key == nullptr || cert == nullptr || certLen == 0) return QE_ERR_INVALID_PARAM;
  auto parsed = std::make_unique<BlkCertInfoTag>();
  parsed->level = 2;
  if (u32 rc = QeCertParse(cert, certLen, nullptr, 0, parsed.get()); rc != 0) return rc;
  return ComparePubKey(&parsed->key, key);
}

// The certificate flag is not tested here; both callers in the keyset checks test it first.
QE_API u32 CheckPubKeyForContainerCert(u32, u32, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key) {
  BlkCntInfoTag info;
  if (u32 rc = ReadInfo(cnt, &info); rc != 0) return rc;
  qe::pkcs11::ContainerCert cert;
  if (u32 rc = qe::pkcs11::ReadContainerCert(cnt, keySpec, KeyBlock(info, keySpec).certLen, &cert); rc != 0)
    return rc;
  return CheckPubKeyForCert(key, cert.bytes.get(), cert.length);
}

QE_API u32 PkcsCheckKeySetForPriKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key) {
  BlkCntInfoTag info;
  if (u32 rc = ReadInfo(cnt, &info); rc != 0) return rc;
  const BlkCntAttrTag &block = KeyBlock(info, keySpec);
  if (block.flags & 0x1) {
    auto held = std::make_unique<BlkAsymKeyTag>();
    if (u32 rc = XSlotCntReadPubKey2(cnt, keySpec, held.get()); rc != 0) return rc;
    // A stored key that differs does not settle the matter: the certificate is still tried.
    if (ComparePubKey(held.get(), key) == 0) return 0;
  }
  if (!(block.flags & CNT_ATTR_CERTIFICATE)) return kP11NoMatch;
  // Every certificate failure, a read or parse error included, becomes kP11NoMatch here.
  return CheckPubKeyForContainerCert(slot, app, cnt, keySpec, key) == 0 ? 0 : kP11NoMatch;
}

QE_API u32 PkcsCheckKeySetForPubKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key) {
  BlkCntInfoTag info;
  if (u32 rc = ReadInfo(cnt, &info); rc != 0) return rc;
  const BlkCntAttrTag &block = KeyBlock(info, keySpec);
  // The certificate goes first because comparing it needs neither a signature nor a PIN.
  if ((block.flags & CNT_ATTR_CERTIFICATE) && CheckPubKeyForContainerCert(slot, app, cnt, keySpec, key) == 0) return 0;
  // Without this flag the keyset is not asked to sign, so no PIN prompt can appear.
  if (!(block.flags & 0x2)) return kP11NoMatch;
  const u32 rc = CheckKeySetForPubKeyBySignVerify(slot, app, cnt, keySpec, key);
  // Only status 0x6985 leads on to the decryption test; a failed verification or a failed PIN
  // entry is returned as it is.
  return CardStatus(rc, kMayNotSign) ? CheckKeySetForPubKeyByEncDec(slot, app, cnt, keySpec, key) : rc;
}

// The keyset signs, but the given key verifies, so success shows that the two belong together. A
// mismatch comes back as the verifier's own code.
QE_API u32 CheckKeySetForPubKeyBySignVerify(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key) {
  if (key == nullptr) return QE_ERR_INVALID_PARAM;
  SlotHash hash;
  if (u32 rc = hash.Open(slot, key->type == ASYM_ALG_SM2 ? HASH_ALG_SM3 : HASH_ALG_SHA1); rc != 0) return rc;
  if (u32 rc = XSlotHashData(hash.handle(), reinterpret_cast<const u8 *>(kSignTestText), sizeof kSignTestText - 1, 1);
      rc != 0)
    return rc;
  u8 signature[kCardRoom];
  u32 sigLen = sizeof signature;
  u32 rc = XSlotCntSignHash(cnt, keySpec, hash.handle(), signature, &sigLen);
  if (CardStatus(rc, kPinNeeded)) {
    if (rc = XSlotUiVerifyPinDefaultMode(app, kUserPin, kSignPinOperation); rc != 0) return rc;
    // The refused call may have changed the length, so the full room is set again. The finished
    // hash is reused, and there is only one retry.
    sigLen = sizeof signature;
    rc = XSlotCntSignHash(cnt, keySpec, hash.handle(), signature, &sigLen);
  }
  if (rc != 0) return rc;
  return XSlotVerifySignHash2(slot, key, hash.handle(), signature, sigLen);
}

// The test text is encrypted with the given key and decrypted by the keyset, so only the matching
// private key brings it back.
QE_API u32 CheckKeySetForPubKeyByEncDec(u32, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key) {
  if (key == nullptr) return QE_ERR_INVALID_PARAM;
  u8 padded[kCardRoom], cipher[kCardRoom + 128];
  u32 paddedLen = sizeof padded, cipherLen = sizeof cipher;
  if (u32 rc = QePadding(reinterpret_cast<const u8 *>(kEncTestText), sizeof kEncTestText - 1, PADDING_PKCS1_TYPE2,
                         key->length, padded, &paddedLen);
      rc != 0)
    return rc;
  if (u32 rc = QeAsymEnc(key, padded, paddedLen, cipher, &cipherLen); rc != 0) return rc;
  u8 plain[kCardRoom];
  u32 plainLen = sizeof plain;
  u32 rc = XSlotCntDec(cnt, keySpec, 1, cipher, cipherLen, plain, &plainLen);
  if (rc == kDecryptPinNeeded) {
    if (rc = XSlotUiVerifyPinDefaultMode(app, kUserPin, kDecryptPinOperation); rc != 0) return rc;
    plainLen = sizeof plain;
    rc = XSlotCntDec(cnt, keySpec, 1, cipher, cipherLen, plain, &plainLen);
  }
  if (rc != 0) return rc;
  // The token has to return the bare 10 bytes with the padding removed; a plaintext of any other
  // length is no match.
  const bool same = plainLen == sizeof kEncTestText - 1 && std::memcmp(plain, kEncTestText, plainLen) == 0;
  return same ? 0 : kP11NoMatch;
}

// With fewer than two containers nothing is deleted, even if the only one is not the one to keep.
// With two or more, a keep handle that is not in the list spares none of them.
QE_API u32 PlatformPkcsDeleteOtherCnt(u32, u32 app, u32 keep) {
  u32 cnts[kContainerListRoom];
  u32 count = kContainerListRoom;
  if (u32 rc = XSlotCntList(app, cnts, &count); rc != 0) return rc;
  if (count < 2) return 0;
  for (u32 i = 0; i < count && i < kContainerListRoom; ++i) {
    if (cnts[i] == keep) continue;
    // The first failure ends the loop, and containers deleted before it stay deleted.
    if (u32 rc = XSlotCntDelete(cnts[i], CNT_DELETE_WHOLE); rc != 0) return rc;
  }
  return 0;
}
