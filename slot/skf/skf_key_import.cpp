// Enveloped key pairs imported as a container's exchange key pair. A GM token opens the envelope itself. A Fat
// token cannot: the token opens the symmetric key with the container's signature key, the host decrypts the
// key pair with it as a session key on the token and wraps it again in the card's own envelope form (a fresh
// three-key 3DES key for RSA, SM4 for SM2, under the signature public key). The key pair passes the host in
// the clear for that moment; every buffer that held it or a key is wiped on every path.
#include <cstring>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/qe_memory.h"
#include "token/shared/slot_key_records.h"
#include "slot/skf/skf_call.h"
#include "slot/skf/skf_convert.h"
#include "slot/skf/skf_crypto_api.h"
#include "slot/skf/skf_crypto_common.h"
#include "slot/skf/skf_hooks.h"
#include "slot/skf/skf_session_keys.h"
#include "slot/xslot/xslot.h"

using namespace qe::skf;

namespace {

constexpr u32 kOpDecrypt = 2, kOpImport = 8;
constexpr u32 kTokenFat = 1, kTokenGm = 2;
constexpr u32 kPlainRoom = 1420;
constexpr u32 kBlockRoom = 16;  // a final step refuses less room than a block
constexpr u32 kRsaLongPair = 872;
constexpr u32 kSlotAlg3Des3 = 4, kSlotAlgSm4 = 1024;
constexpr u32 kEnvelope3Des = 1, kEnvelopeSm4 = 8;

// A byte buffer that is wiped before it goes.
class Secret {
 public:
  explicit Secret(size_t n) : bytes_(n, 0) {}
  ~Secret() { QeMemSafeClear(bytes_.data(), static_cast<u32>(bytes_.size())); }
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  u8 *data() { return bytes_.data(); }
  u32 size() const { return static_cast<u32>(bytes_.size()); }

 private:
  std::vector<u8> bytes_;
};

// A plain session key on the token for the length of one import.
class TempKey {
 public:
  ~TempKey() {
    if (key_ != 0) XSlotSKeyDestroy(key_);
  }
  u32 Import(u32 slotCnt, u32 slotAlg, u32 slotMode, std::span<const u8> key) {
    return ImportPlainKey(slotCnt, slotAlg, slotMode, key, &key_);
  }
  // One whole operation without IV: update into out, final behind it; *outLen is the room, then the length.
  u32 Run(u32 slotAlg, u32 direction, u32 slotMode, u32 padding, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
    BlkSKeyOpParamTag op{};
    op.algorithm = slotAlg;
    op.direction = direction;
    op.mode = slotMode;
    op.padding = padding;
    if (u32 rc = XSlotSKeyOperationInit(key_, &op); rc != 0) return rc;
    u32 first = *outLen;
    if (u32 rc = XSlotSKeyOperationUpdate(key_, in, inLen, out, &first); rc != 0) return rc;
    u32 second = *outLen - first;
    if (u32 rc = XSlotSKeyOperationFinal(key_, out + first, &second); rc != 0) return rc;
    *outLen = first + second;
    return 0;
  }

 private:
  u64 key_ = 0;
};

// The length of a DER SEQUENCE with its header; 0 for anything else.
u32 DerSequenceLength(const u8 *p, u32 n) {
  if (n < 2 || p[0] != 0x30) return 0;
  if (p[1] < 0x80) return 2 + p[1];
  const u32 lengthBytes = p[1] & 0x7F;
  if (lengthBytes == 0 || lengthBytes > 3 || n < 2 + lengthBytes) return 0;
  u32 v = 0;
  for (u32 i = 0; i < lengthBytes; ++i) v = v << 8 | p[2 + i];
  return 2 + lengthBytes + v;
}

u32 ReadTokenType(u32 slot, u32 *type) {
  *type = SkfTokenType(slot);
  return *type == 0 ? SAR_FAIL : 0;
}

// The symmetric key of an envelope, opened on the token with the container's signature key; it must have the
// algorithm's key length.
u32 OpenSymmetricKey(const BlkSkfCntNodeTag &cnt, u32 skfAlg, const u8 *wrapped, u32 wrappedLen, Secret &key,
                     u32 *keyLen) {
  u32 qeAlg = 0, block = 0, expected = 0;
  if (u32 rc = SkfAlg2QeAlg(skfAlg, &qeAlg, nullptr); rc != 0) return rc;
  if (QeSymmGetInfo(qeAlg, &block, &expected) != 0) return SAR_NOTSUPPORTYETERR;
  if (u32 rc = SkfCachePinVerify(cnt.slot, cnt.slotApp, kOpDecrypt); rc != 0) return rc;
  *keyLen = key.size();
  if (u32 rc = XSlotCntDec(cnt.slotCnt, kKeySpecSign, 1, wrapped, wrappedLen, key.data(), keyLen); rc != 0) return rc;
  return *keyLen == expected ? 0 : SAR_INVALIDPARAMERR;
}

u32 FatRewrapRsa(const BlkSkfCntNodeTag &cnt, u32 skfAlg, const u8 *wrapped, u32 wrappedLen, const u8 *data,
                 u32 dataLen, Secret &newKeyWrapped, u32 *newKeyWrappedLen, Secret &rewrapped, u32 *rewrappedLen) {
  u32 slotAlg = 0, slotMode = 0;
  if (u32 rc = SkfAlg2SlotAlg(skfAlg, &slotAlg, &slotMode); rc != 0) return rc;
  // Only whole key pairs the card can hold: the plaintext and its re-encryption both fit their buffers.
  if (dataLen > kPlainRoom - kBlockRoom) return SAR_INVALIDPARAMERR;
  Secret key(32);
  u32 keyLen = 0;
  if (u32 rc = OpenSymmetricKey(cnt, skfAlg, wrapped, wrappedLen, key, &keyLen); rc != 0) return rc;
  Secret plain(kPlainRoom + kBlockRoom);
  u32 plainLen = plain.size();
  {
    TempKey opened;
    if (u32 rc = opened.Import(cnt.slotCnt, slotAlg, slotMode, {key.data(), keyLen}); rc != 0) return rc;
    if (u32 rc = opened.Run(slotAlg, 0, slotMode, 0, data, dataLen, plain.data(), &plainLen); rc != 0) return rc;
  }
  const u32 derLen = DerSequenceLength(plain.data(), plainLen);
  if (derLen == 0 || derLen > plainLen) return SAR_INVALIDPARAMERR;
  Secret fresh(24);
  if (u32 rc = QeGetRand(fresh.data(), fresh.size()); rc != 0) return rc;
  *newKeyWrappedLen = wrappedLen;
  if (u32 rc = XSlotCntEnc(cnt.slotCnt, kKeySpecSign, 1, fresh.data(), fresh.size(), newKeyWrapped.data(),
                           newKeyWrappedLen);
      rc != 0)
    return rc;
  TempKey wrapping;
  if (u32 rc = wrapping.Import(cnt.slotCnt, kSlotAlg3Des3, 0, {fresh.data(), fresh.size()}); rc != 0) return rc;
  *rewrappedLen = rewrapped.size();
  return wrapping.Run(kSlotAlg3Des3, 1, 0, 1, plain.data(), derLen, rewrapped.data(), rewrappedLen);
}

u32 ImportEnvelope(const BlkSkfCntNodeTag &cnt, BlkCntEnvelopeTag &envelope, const BlkAsymKeyTag *pub) {
  if (u32 rc = SkfCachePinVerify(cnt.slot, cnt.slotApp, kOpImport); rc != 0) return rc;
  return XSlotCntEnvImportAsymKey2(cnt.slotCnt, kKeySpecExchange, 2, &envelope, pub);
}

}  // namespace

extern "C" {

QE_API ULONG QeSKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                    BYTE *pbEncryptedData, ULONG ulEncryptedDataLen) {
  return SkfRun("QeSKF_ImportRSAKeyPair", [&](SkfCall &call) -> u32 {
    if (pbWrappedKey == nullptr || (ulWrappedKeyLen != 128 && ulWrappedKeyLen != 256) || pbEncryptedData == nullptr ||
        ulEncryptedDataLen == 0)
      return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    u32 type = 0;
    if (u32 rc = ReadTokenType(cnt->slot, &type); rc != 0) return rc;
    if (type == kTokenGm) {
      u32 code = 0;
      if (u32 rc = SkfAlg2EnvAlg(ulSymAlgId, &code); rc != 0) return rc;
      BlkCntEnvelopeTag envelope{code, ulEncryptedDataLen > kRsaLongPair ? 1u : 0u, pbWrappedKey, ulWrappedKeyLen,
                                 pbEncryptedData, ulEncryptedDataLen};
      return ImportEnvelope(*cnt, envelope, nullptr);
    }
    if (type != kTokenFat) return SAR_INVALIDPARAMERR;
    Secret newKey(ulWrappedKeyLen), rewrapped(kPlainRoom + kBlockRoom);
    u32 newKeyLen = 0, rewrappedLen = 0;
    if (u32 rc = FatRewrapRsa(*cnt, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData, ulEncryptedDataLen,
                              newKey, &newKeyLen, rewrapped, &rewrappedLen);
        rc != 0)
      return rc;
    BlkCntEnvelopeTag envelope{kEnvelope3Des, rewrappedLen > kRsaLongPair ? 1u : 0u, newKey.data(), newKeyLen,
                               rewrapped.data(), rewrappedLen};
    return ImportEnvelope(*cnt, envelope, nullptr);
  });
}

QE_API ULONG QeSKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB *pEnvelopedKeyBlob) {
  return SkfRun("QeSKF_ImportECCKeyPair", [&](SkfCall &call) -> u32 {
    if (pEnvelopedKeyBlob == nullptr) return SAR_INVALIDPARAMERR;
    std::shared_ptr<BlkSkfCntNodeTag> cnt;
    if (u32 rc = call.Resolve(hContainer, &cnt); rc != 0) return rc;
    u32 type = 0;
    if (u32 rc = ReadTokenType(cnt->slot, &type); rc != 0) return rc;
    const ENVELOPEDKEYBLOB &env = *pEnvelopedKeyBlob;
    // An SM2 private value is 256 bits: any other size would be read from outside its 64-byte field.
    if (env.ulBits != 256) return SAR_INVALIDPARAMERR;
    const ECCCIPHERBLOB &cipher = env.ECCCipherBlob;
    const u32 cipherLen = cipher.CipherLen;
    const u64 blobLen = u64{164} + cipherLen;
    const u8 *encryptedPrivate = env.cbEncryptedPriKey + sizeof env.cbEncryptedPriKey - kSm2Bytes;
    Secret tokenCipher(u64{cipherLen} + 96);
    u32 tokenCipherLen = tokenCipher.size();
    if (type != kTokenFat && type != kTokenGm) return SAR_INVALIDPARAMERR;
    if (type == kTokenFat && env.ulSymmAlgID == 0) {
      // The SM2 ciphertext carries the private value itself, in the card's order X, Y, cipher, HASH.
      u8 *p = tokenCipher.data();
      std::memcpy(p, cipher.XCoordinate + 32, 32);
      std::memcpy(p + 32, cipher.YCoordinate + 32, 32);
      std::memcpy(p + 64, cipher.Cipher, cipherLen);
      std::memcpy(p + 64 + cipherLen, cipher.HASH, 32);
      BlkCntEnvelopeTag envelope{0, kEnvelopeSm2Wrap, nullptr, 0, tokenCipher.data(), tokenCipherLen};
      return ImportEnvelope(*cnt, envelope, nullptr);
    }
    if (u32 rc = SkfEccCipher2SlotSm2Cipher(&cipher, blobLen, tokenCipher.data(), &tokenCipherLen); rc != 0) return rc;
    BlkAsymKeyTag pub{};
    if (u32 rc = SkfAsymmKey2SlotAsymmKey(&env.PubKey, kSkfFamilySm2, 0, &pub); rc != 0) return rc;
    if (type == kTokenGm) {
      u32 code = 0;
      if (u32 rc = SkfAlg2EnvAlg(env.ulSymmAlgID, &code); rc != 0) return rc;
      BlkCntEnvelopeTag envelope{code, kEnvelopeSm2Wrap, tokenCipher.data(), tokenCipherLen, encryptedPrivate,
                                 kSm2Bytes};
      return ImportEnvelope(*cnt, envelope, &pub);
    }
    u32 slotAlg = 0, slotMode = 0;
    if (u32 rc = SkfAlg2SlotAlg(env.ulSymmAlgID, &slotAlg, &slotMode); rc != 0) return rc;
    Secret key(32), plain(256), fresh(16), rewrapped(2 * kSm2Bytes), freshWrapped(u64{cipherLen} + 128);
    u32 keyLen = 0;
    if (u32 rc = OpenSymmetricKey(*cnt, env.ulSymmAlgID, tokenCipher.data(), tokenCipherLen, key, &keyLen); rc != 0)
      return rc;
    u32 plainLen = plain.size();
    {
      TempKey opened;
      if (u32 rc = opened.Import(cnt->slotCnt, slotAlg, slotMode, {key.data(), keyLen}); rc != 0) return rc;
      if (u32 rc = opened.Run(slotAlg, 0, slotMode, 0, encryptedPrivate, kSm2Bytes, plain.data(), &plainLen); rc != 0)
        return rc;
    }
    if (plainLen != kSm2Bytes) return SAR_INVALIDPARAMERR;
    if (u32 rc = QeGetRand(fresh.data(), fresh.size()); rc != 0) return rc;
    u32 rewrappedLen = rewrapped.size();
    {
      TempKey wrapping;
      if (u32 rc = wrapping.Import(cnt->slotCnt, kSlotAlgSm4, 0, {fresh.data(), fresh.size()}); rc != 0) return rc;
      if (u32 rc = wrapping.Run(kSlotAlgSm4, 1, 0, 0, plain.data(), kSm2Bytes, rewrapped.data(), &rewrappedLen);
          rc != 0)
        return rc;
    }
    u32 freshWrappedLen = freshWrapped.size();
    if (u32 rc = XSlotCntEnc(cnt->slotCnt, kKeySpecSign, 1, fresh.data(), fresh.size(), freshWrapped.data(),
                             &freshWrappedLen);
        rc != 0)
      return rc;
    BlkCntEnvelopeTag envelope{kEnvelopeSm4, kEnvelopeSm2Wrap, freshWrapped.data(), freshWrappedLen, rewrapped.data(),
                               rewrappedLen};
    return ImportEnvelope(*cnt, envelope, &pub);
  });
}

}  // extern "C"
