// Key pairs and certificates of a GM container: generation on the card, plain and enveloped import,
// certificates through the container cache, and public keys served from the container record. Every change
// updates the shared record and raises event 0x10, so other processes re-read what they hold.
#include <cstring>
#include <vector>

#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"
#include "token/gm/gm_apps.h"
#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_cos.h"
#include "token/gm/gm_keys.h"
#include "token/gm/gm_nodes.h"
#include "token/gm/gm_result.h"
#include "token/gm/gm_target.h"

using namespace qe::gm;

namespace {

// Each exported call resolves its container to a CntTarget first, and those that change the card
// edit the shared record only after the card command has succeeded. The three calls that put a key
// on the card check the algorithm against the container record beforehand and finish alike:
// MarkKey, StorePublicKey, then Finish, which prepares the SM2 context and raises the event.
// Certificates go through RecordCert, which keeps the record and the container cache in step.
constexpr u32 kAlgRsa = 1, kAlgSm2 = 2;
constexpr u32 kEventContainers = 0x10;
constexpr u32 kKeyTypeSm2 = 128;
constexpr u32 kCertRoom = 4096;

// The card counts SM2 as 1 and RSA as 0. Any other value would also come out as 0, so GMCntGenKey
// checks the algorithm before it gets here.
u8 CardAlgorithm(u32 algorithm) { return algorithm == kAlgSm2 ? 1 : 0; }

// Only the key fields are written; certPresent and certLen stay as they are. keyBytes is the
// modulus or coordinate length, at most 512 for RSA 4096, so it fits the u16.
void MarkKey(BlkGMTokenCntInfoTag &r, u32 keySpec, u8 cardAlg, u32 keyBytes, bool withPrivate) {
  BlkGMTokenKeyInfoTag &info = KeyInfo(r, keySpec);
  info.present = 1;
  info.privatePresent = withPrivate ? 1 : 0;
  info.algorithm = cardAlg;
  info.keyBytes = static_cast<u16>(keyBytes);
}

// Must come last, once the record is complete, because the event tells other processes to read it
// again. For RSA there is no context to prepare and only the event is raised.
u32 Finish(const CntTarget &t, u32 keySpec, u8 cardAlg) {
  if (cardAlg == 1) {
    BlkGMSm2CtxNodeTag *node = nullptr;
    if (u32 rc = Sm2Context(t, keySpec, true, &node); rc != 0) return rc;
  }
  return gmSetEvent(t.ctx, kEventContainers);
}

// Every keySpec other than 2 maps to 1. Adding, finding and deleting all go through this mapping,
// so they meet the same cache entry.
u32 CertType(u32 keySpec) { return keySpec == 2 ? 2 : 1; }

// The result of the cache call is dropped on purpose of no loss: a certificate missing from the
// cache is read from the card by GMCntReadCert.
void RecordCert(const CntTarget &t, u32 keySpec, const u8 *cert, u32 len) {
  BlkGMTokenKeyInfoTag &info = KeyInfo(*t.cntRecord, keySpec);
  info.certPresent = 1;
  info.certLen = len;
  t.cntRecord->flags |= CertFlag(keySpec);
  gmCntCacheCertAdd(t.ctx, t.AppId(), t.CntId(), CertType(keySpec), cert, len);
}

// The EnSymmAlgId of a wrapping-cipher index 1..8 of an enveloped key.
u32 EnvelopeCipher(u32 index) {
  static constexpr u32 kCiphers[] = {SYMM_ALG_3DES_3KEY, SYMM_ALG_3DES_2KEY, SYMM_ALG_SSF33,  SYMM_ALG_SM1,
                                     SYMM_ALG_AES128,    SYMM_ALG_AES192,    SYMM_ALG_AES256, SYMM_ALG_SM4};
  // Index 1 gives SYMM_ALG_3DES_3KEY and 8 gives SYMM_ALG_SM4. Index 0 or 9 gives 0, which
  // GMCntEnvImportAsymKey refuses.
  return index >= 1 && index <= 8 ? kCiphers[index - 1] : 0;
}

// Coordinates of the ENVELOPEDKEYBLOB are right-aligned in 64-byte fields.
void PutRight(u8 *field64, const u8 *value, u32 len) { std::memcpy(field64 + 64 - len, value, len); }

// Repacks the caller's envelope into the fixed-size blob the card commands take. All lengths are
// checked before the first copy, since the fields cannot grow.
u32 ImportSm2Envelope(const CntTarget &t, u32 keySpec, u32 wrappingKeySpec, u32 cipher, const BlkGMEnvImportTag &e,
                      const BlkAsymKeyTag &pub) {
  // The wrapped key: X (32) || Y (32) || HASH (32) || C; the private key: 32 bytes enciphered.
  const u32 code = SlotAlgIdAndAlgModeConvertCosAlgId(cipher, 0);
  if (code == 0 || pub.type != ASYM_ALG_SM2 || pub.length != 32 || e.wrappedKey == nullptr ||
      e.wrappedKeyLen <= 96 || e.encryptedPrivateKey == nullptr || e.encryptedPrivateKeyLen == 0 ||
      e.encryptedPrivateKeyLen > 64)
    return GM_ERR_PARAM;
  BlkGMEnvelopedKeyTag blob{};
  // The length is known to exceed 96 here, so the subtraction cannot wrap. A wrapped key of 112
  // bytes leaves 16 bytes of C.
  if (e.wrappedKeyLen - 96 > sizeof blob.cipher) return GM_ERR_PARAM;
  blob.version = 0;
  blob.symmAlgId = code;
  blob.bits = pub.length * 8;
  // The enciphered private key leads its field; the card command takes the field's first 32 bytes.
  std::memcpy(blob.encryptedPriKey, e.encryptedPrivateKey, e.encryptedPrivateKeyLen);
  blob.pubBitLen = pub.length * 8;
  // A 32-byte coordinate lands in bytes 32 to 63 of its field; the first 32 stay zero from the
  // initialisation of blob.
  PutRight(blob.pubX, pub.body.sm2.x, 32);
  PutRight(blob.pubY, pub.body.sm2.y, 32);
  PutRight(blob.cipherX, e.wrappedKey, 32);
  PutRight(blob.cipherY, e.wrappedKey + 32, 32);
  std::memcpy(blob.hash, e.wrappedKey + 64, 32);
  blob.cipherLen = e.wrappedKeyLen - 96;
  std::memcpy(blob.cipher, e.wrappedKey + 96, blob.cipherLen);
  u32 rc;
  if (keySpec == 2) {
    rc = GMCos_Ex_ImportECCKeyPair(t.slot, t.AppId(), t.CntId(), 2, wrappingKeySpec == 2 ? 2 : 1, &blob);
  } else {
    // The other command depends on the hardware version in the shared token information. Event
    // 0x10 of an earlier key change marks that information invalid, so it is refreshed before use.
    if (rc = RefreshTokenInfo(t.ctx); rc != 0) return rc;
    rc = GMCosImportECCKeyPair(t.slot, t.AppId(), t.CntId(), 0x20100, &blob, TokenInfo(t.ctx)->hwVersion[0]);
  }
  QeMemSafeClear(&blob, sizeof blob);
  return rc;
}

}  // namespace

// Generates the pair on the card, so the private key never passes through here; only the public
// half comes back in pub.
QE_API u32 GMCntGenKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 algorithm, u32 bits, u32) {
  if ((keySpec != 1 && keySpec != 2) || (algorithm != kAlgRsa && algorithm != kAlgSm2)) return GM_ERR_PARAM;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  const u8 cardAlg = CardAlgorithm(algorithm);
  if (u32 rc = gmtokenCheckCntAlgType(t.cntRecord, cardAlg, keySpec); rc != 0) return rc;
  BlkAsymKeyTag pub{};
  u32 rc;
  // The two plain commands take no keySpec, so they serve keySpec 2 alone. keySpec 1, and any key
  // while extApduMode is 1, needs the command that names it.
  if (t.ctx->extApduMode == 1 || keySpec == 1)
    rc = GMCos_Ex_GenKeyPair(slot, t.AppId(), t.CntId(), keySpec, bits, &pub);
  else if (algorithm == kAlgSm2)
    rc = GMCosGenECCKeyPair(slot, t.AppId(), t.CntId(), bits, &pub);
  else
    rc = GMCosGenRSAKeyPair(slot, t.AppId(), t.CntId(), bits, &pub);
  if (rc != 0) return rc;
  MarkKey(*t.cntRecord, keySpec, cardAlg, bits / 8, true);
  if (pub.length != 0) StorePublicKey(*t.cntRecord, keySpec, pub);
  return Finish(t, keySpec, cardAlg);
}

// The card is written first, so the record and the cache never describe a certificate the card
// refused.
QE_API u32 GMCntWriteCert(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *cert, u32 len) {
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  if (u32 rc = GMCosCntWriteCert(slot, t.AppId(), t.CntId(), keySpec, cert, len); rc != 0) {
    // What the cache held may no longer be what the card holds.
    gmCntCacheCertDel(t.ctx, t.AppId(), t.CntId(), CertType(keySpec));
    return rc;
  }
  RecordCert(t, keySpec, cert, len);
  return 0;
}

QE_API u32 GMCntReadCert(u32 slot, u32 app, u32 cnt, u32 keySpec, u8 *out, u32 *len) {
  if (len == nullptr) return GM_ERR_PARAM;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  const u32 cached = gmCntCacheCertFind(t.ctx, t.AppId(), t.CntId(), CertType(keySpec), out, len);
  // Any answer other than not found is final, including an error about the caller's buffer; only a
  // miss goes on to the card.
  if (cached != GM_ERR_NOT_FOUND) return cached;
  // The card is read into a buffer of our own, so the whole certificate can be cached even when
  // the caller only asks for the length or brings too little room.
  std::vector<u8> cert(kCertRoom);
  u32 certLen = kCertRoom;
  if (u32 rc = GMCosCntReadCert(slot, t.AppId(), t.CntId(), keySpec, cert.data(), &certLen); rc != 0) return rc;
  RecordCert(t, keySpec, cert.data(), certLen);
  return QeGetReturnData(cert.data(), certLen, out, len);
}

QE_API u32 GMCntReadPubKey(u32 slot, u32 app, u32 cnt, u32 keySpec, BlkAsymKeyTag *out) {
  if (out == nullptr) return GM_ERR_PARAM;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  // The key comes from the shared record. For SM2 the call also depends on the context below, so
  // it can still fail after out has been filled.
  if (u32 rc = RecordPublicKey(*t.cntRecord, keySpec, out); rc != 0) return rc;
  if (out->type != ASYM_ALG_SM2) return 0;
  BlkGMSm2CtxNodeTag *node = nullptr;
  return Sm2Context(t, keySpec, false, &node);
}

// Imports a plain key, for keySpec 1 only. With an SM2 private key just d is sent, while x and y
// go into the record as given, so the caller must pass a point that belongs to d.
QE_API u32 GMCntWriteAsymKey(u32 slot, u32 app, u32 cnt, u32 keySpec, const BlkAsymKeyTag *key, u32 withPrivate) {
  if (keySpec != 1 || withPrivate > 1 || key == nullptr) return GM_ERR_PARAM;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  if (key->type != ASYM_ALG_RSA && key->type != ASYM_ALG_SM2) return GM_ERR_PARAM;
  const u8 cardAlg = key->type == ASYM_ALG_SM2 ? 1 : 0;
  if (u32 rc = gmtokenCheckCntAlgType(t.cntRecord, cardAlg, keySpec); rc != 0) return rc;
  const u32 kl = key->length;
  std::vector<u8> data;
  auto put = [&](const u8 *p, u32 n) { data.insert(data.end(), p, p + n); };
  const u32 bits = kl * 8;
  // The data opens with the key size in bits, low byte first: 2048 becomes 00 08 00 00. An RSA
  // 2048 key then takes 264 bytes in all without its private part and 1160 with it.
  const u8 head[4] = {static_cast<u8>(bits), static_cast<u8>(bits >> 8), static_cast<u8>(bits >> 16),
                      static_cast<u8>(bits >> 24)};
  put(head, 4);
  if (key->type == ASYM_ALG_SM2) {
    if (kl != 32) return GM_ERR_PARAM;
    if (withPrivate) put(key->body.sm2.d, kl);
    else put(key->body.sm2.x, kl), put(key->body.sm2.y, kl);
  } else {
    const auto &r = key->body.rsa;
    if ((kl != 128 && kl != 256 && kl != 512) || r.eLen == 0 || r.eLen > 4) return GM_ERR_PARAM;
    u8 e[4] = {};
    // The exponent is right-aligned in four bytes: 01 00 01 with eLen 3 is sent as 00 01 00 01.
    std::memcpy(e + 4 - r.eLen, r.e, r.eLen);
    put(r.n, kl);
    put(e, 4);
    if (withPrivate) {
      put(r.d, kl);
      for (const u8 *part : {r.p, r.q, r.dp, r.dq, r.qinv}) put(part, kl / 2);
    }
  }
  // Bit 0 announces a private key and 0x80 an SM2 key, so an SM2 private key gives 0x81.
  const u32 flags = (withPrivate ? 1u : 0u) | (cardAlg == 1 ? 0x80u : 0u);
  const u32 rc = GMCos_Ex_ImportAsymKey(slot, t.AppId(), t.CntId(), flags, data.data(), static_cast<u32>(data.size()));
  QeMemSafeClear(data.data(), static_cast<u32>(data.size()));
  if (rc != 0) return rc;
  MarkKey(*t.cntRecord, keySpec, cardAlg, kl, withPrivate == 1);
  // Only public members are copied, so no private value can reach the shared record through pub.
  BlkAsymKeyTag pub{};
  pub.type = key->type, pub.length = kl;
  if (key->type == ASYM_ALG_SM2) {
    std::memcpy(pub.body.sm2.x, key->body.sm2.x, kl);
    std::memcpy(pub.body.sm2.y, key->body.sm2.y, kl);
  } else {
    pub.body.rsa.eLen = key->body.rsa.eLen;
    std::memcpy(pub.body.rsa.e, key->body.rsa.e, sizeof pub.body.rsa.e);
    std::memcpy(pub.body.rsa.n, key->body.rsa.n, sizeof pub.body.rsa.n);
  }
  StorePublicKey(*t.cntRecord, keySpec, pub);
  return Finish(t, keySpec, cardAlg);
}

QE_API u32 GMCntEnvImportAsymKey(u32 slot, u32 app, u32 cnt, u32 keySpec, u32 wrappingKeySpec, const void *envelope,
                                 const void *pubArg) {
  if ((keySpec != 1 && keySpec != 2) || envelope == nullptr) return GM_ERR_PARAM;
  CntTarget t;
  if (u32 rc = ResolveCnt(slot, app, cnt, &t); rc != 0) return rc;
  BlkGMEnvImportTag e;
  // The envelope is copied out, so it needs no alignment, but it must be at least sizeof e bytes
  // long.
  std::memcpy(&e, envelope, sizeof e);
  // The top bit of symmWord is a separate flag and the rest is the cipher index: 0x80000005 means
  // SYMM_ALG_AES128 with flag 1.
  const u32 cipher = EnvelopeCipher(e.symmWord & 0x7FFFFFFFu);
  const u32 flag = e.symmWord >> 31;
  static constexpr u32 kRsaBits[] = {1024, 2048, 4096};
  // Key types 0, 1 and 2 index kRsaBits and 128 means SM2. This check keeps the index inside the
  // table.
  if (cipher == 0 || (e.keyType > 2 && e.keyType != kKeyTypeSm2)) return GM_ERR_PARAM;
  const u8 cardAlg = e.keyType == kKeyTypeSm2 ? 1 : 0;
  if (u32 rc = gmtokenCheckCntAlgType(t.cntRecord, cardAlg, keySpec); rc != 0) return rc;
  const auto *pub = static_cast<const BlkAsymKeyTag *>(pubArg);
  u32 rc, keyBytes;
  if (cardAlg == 0) {
    const u32 bits = kRsaBits[e.keyType];
    keyBytes = bits / 8;
    if (e.wrappedKey == nullptr || e.encryptedPrivateKey == nullptr) return GM_ERR_PARAM;
    // The plain RSA command has no place for keySpec or the wrapping key, so 4096-bit keys and
    // keySpec 2 take the extended one.
    if (e.keyType == 2 || keySpec == 2)
      rc = GMCos_Ex_ImportRSAKeyPair(slot, t.AppId(), t.CntId(), keySpec, wrappingKeySpec == 2 ? 2 : 1, cipher, flag,
                                     e.wrappedKey, e.wrappedKeyLen, bits, e.encryptedPrivateKey,
                                     e.encryptedPrivateKeyLen);
    else
      rc = GMCosImportRSAKeyPair(slot, t.AppId(), t.CntId(), cipher, flag, e.wrappedKey, e.wrappedKeyLen, bits,
                                 e.encryptedPrivateKey, e.encryptedPrivateKeyLen);
  } else {
    if (pub == nullptr) return GM_ERR_PARAM;
    keyBytes = 32;
    rc = ImportSm2Envelope(t, keySpec, wrappingKeySpec, cipher, e, *pub);
  }
  if (rc != 0) return rc;
  BlkGMTokenCntInfoTag &r = *t.cntRecord;
  // The card now holds a new pair, so the old public key is withdrawn before the read below, which
  // may fail; otherwise the record would go on serving it.
  r.flags &= ~PubKeyFlag(keySpec);
  MarkKey(r, keySpec, cardAlg, keyBytes, true);
  std::memset(PubKeyField(r, keySpec), 0, kGMPubKeySize);
  BlkAsymKeyTag key{};
  // An RSA caller may leave the public key out, as null or with length 0, and it is then read back
  // from the card.
  if (pub != nullptr && pub->length != 0) {
    key = *pub;
  } else if (rc = GMCosReadPubKey(slot, t.AppId(), t.CntId(), keySpec, &key); rc != 0) {
    return rc;
  }
  StorePublicKey(r, keySpec, key);
  QeMemSafeClear(&key, sizeof key);
  return Finish(t, keySpec, cardAlg);
}
