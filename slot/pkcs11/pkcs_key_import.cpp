#include "slot/pkcs11/pkcs_key_import.h"

#include <cstring>
#include <memory>

#include "common/asn1/qe_der_key.h"
#include "common/crypto/qe_asym_key.h"
#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_rsa.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "token/shared/slot_key_records.h"
#include "slot/pkcs11/pkcs_key_attrs.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"
#include "token/funclist/container_info.h"

namespace qe::pkcs11 {

namespace {

using qecrypto::SecretBytes;

constexpr u32 kSelectorFatSm2 = 0, kSelectorFatRsa = 1, kSelectorGm = 8;
constexpr u32 kImportWithTemporaryKey = 0, kImportWithSignatureKey = 2;
constexpr u32 kPinTypeUser = 1, kPolicyKeyImport = 8;

// Size code of an RSA key of 128, 256 or 512 bytes.
bool RsaSizeCode(u32 bytes, u32 *code) {
  switch (bytes) {
    case 128: *code = 0; return true;
    case 256: *code = 1; return true;
    case 512: *code = 2; return true;
    default: return false;
  }
}

// The envelope and the buffers its pointers refer to.
struct Envelope {
  BlkCntEnvelopeTag record{};
  SecretBytes wrappedKey{1024};
  SecretBytes keyPair{4096};
};

// Encrypts `plain` with a fresh session key of `keyLength` bytes (alg: slot symmetric id) into env.keyPair;
// the session key stays in `session` for the caller to wrap.
u32 EncryptUnderSessionKey(u32 alg, const u8 *plain, u32 plainLength, SecretBytes *session, Envelope *env) {
  if (u32 rc = QeGetRand(session->data(), static_cast<u32>(session->size())); rc != 0) return rc;
  u32 outLength = static_cast<u32>(env->keyPair.size());
  if (u32 rc = QeSymmEncEcb(alg, session->data(), plain, plainLength, env->keyPair.data(), &outLength); rc != 0)
    return rc;
  env->record.keyPair = env->keyPair.data();
  env->record.keyPairLen = outLength;
  return 0;
}

// PKCS#1 v1.5 block type 2 around the session key, then the raw RSA public operation with the wrapping
// key's own exponent.
u32 RsaWrap(const BlkAsymKeyTag &wrapping, const SecretBytes &session, Envelope *env) {
  const u32 modulus = wrapping.length;
  if (modulus == 0 || modulus > sizeof wrapping.body.rsa.n || modulus > env->wrappedKey.size() ||
      wrapping.body.rsa.eLen == 0 || wrapping.body.rsa.eLen > sizeof wrapping.body.rsa.e)
    return kRvFunctionFailed;
  SecretBytes block(modulus);
  u32 blockLength = modulus;
  if (u32 rc = QePadding(session.data(), static_cast<u32>(session.size()), PADDING_PKCS1_TYPE2, modulus, block.data(),
                         &blockLength);
      rc != 0)
    return rc;
  if (u32 rc = QeRsaEnc(static_cast<u16>(modulus), wrapping.body.rsa.n, wrapping.body.rsa.e, wrapping.body.rsa.eLen,
                        block.data(), env->wrappedKey.data());
      rc != 0)
    return rc;
  env->record.wrappedKey = env->wrappedKey.data();
  env->record.wrappedKeyLen = modulus;
  return 0;
}

u32 Sm2Encrypt(const BlkAsymKeyTag &wrapping, const u8 *plain, u32 plainLength, u8 *out, u32 room, u32 *outLength) {
  *outLength = room;
  return QeSm2Enc(wrapping.body.sm2.x, wrapping.body.sm2.y, plain, plainLength, out, outLength);
}

// The RSA private key as DER + PKCS#5 padding to `block`, encrypted under a fresh session key of the
// session buffer's size.
u32 EncryptRsaKey(const BlkAsymKeyTag &key, u32 alg, u32 block, SecretBytes *session,
                  Envelope *env) {
  SecretBytes der(4096);
  u32 length = 0;
  QeDerEncodePriKey(&key, nullptr, &length);
  if (length == 0 || length > der.size() - block) return kRvFunctionFailed;
  QeDerEncodePriKey(&key, der.data(), &length);
  const u32 pad = block - length % block;
  std::memset(der.data() + length, static_cast<int>(pad), pad);
  return EncryptUnderSessionKey(alg, der.data(), length + pad, session, env);
}

// GM tokens: the container's signature key wraps. An empty signature slot gets a key pair of the imported
// key's algorithm; one of the other algorithm is refused, so that no existing key pair is replaced.
u32 WrapForGm(u32 cnt, const BlkAsymKeyTag &key, Envelope *env) {
  BlkCntInfoTag info{};
  if (u32 rc = XSlotCntGetInfo(cnt, &info); rc != 0) return rc;
  const bool sm2 = key.type == ASYM_ALG_SM2;
  u32 code = kEnvelopeSm2Wrap;
  if (!sm2 && !RsaSizeCode(key.length, &code)) return kRvMechanismInvalid;
  const bool hasSignatureKey = (info.sign.flags & 0x1) != 0;
  if (hasSignatureKey && (info.sign.algorithm == 1) != sm2) return kRvTemplateInconsistent;
  if (!hasSignatureKey) {
    if (u32 rc = XSlotCntGenKey(cnt, kKeySpecSignature, sm2 ? ASYM_ALG_SM2 : ASYM_ALG_RSA, sm2 ? 256 : 1024, 7);
        rc != 0)
      return rc;
  }
  auto wrapping = std::make_unique<BlkAsymKeyTag>();
  if (u32 rc = XSlotCntReadPubKey2(cnt, kKeySpecSignature, wrapping.get()); rc != 0) return rc;
  SecretBytes session(16);
  if (sm2) {
    if (u32 rc = EncryptUnderSessionKey(SYMM_ALG_SM4, key.body.sm2.d, 32, &session, env); rc != 0) return rc;
    u32 wrappedLength = 0;
    if (u32 rc = Sm2Encrypt(*wrapping, session.data(), 16, env->wrappedKey.data(),
                            static_cast<u32>(env->wrappedKey.size()), &wrappedLength);
        rc != 0)
      return rc;
    env->record.wrappedKey = env->wrappedKey.data();
    env->record.wrappedKeyLen = wrappedLength;
  } else {
    if (u32 rc = EncryptRsaKey(key, SYMM_ALG_SM4, 16, &session, env); rc != 0) return rc;
    if (u32 rc = RsaWrap(*wrapping, session, env); rc != 0) return rc;
  }
  env->record.selector = kSelectorGm;
  env->record.wrapAlgorithm = code;
  return 0;
}

// Fat tokens: a temporary key pair of the token wraps.
u32 WrapForFat(u32 slot, const BlkAsymKeyTag &key, Envelope *env) {
  const bool sm2 = key.type == ASYM_ALG_SM2;
  auto temporary = std::make_unique<BlkAsymKeyTag>();
  if (sm2) {
    if (u32 rc = XSlotGenTempAsymKey2(slot, ASYM_ALG_SM2, 256, temporary.get()); rc != 0) return rc;
    SecretBytes plain(96);
    std::memcpy(plain.data(), key.body.sm2.x, 32);
    std::memcpy(plain.data() + 32, key.body.sm2.y, 32);
    std::memcpy(plain.data() + 64, key.body.sm2.d, 32);
    u32 length = 0;
    if (u32 rc = Sm2Encrypt(*temporary, plain.data(), 96, env->keyPair.data(), static_cast<u32>(env->keyPair.size()),
                            &length);
        rc != 0)
      return rc;
    env->record = {kSelectorFatSm2, kEnvelopeSm2Wrap, nullptr, 0, env->keyPair.data(), length};
    return 0;
  }
  u32 code = 0;
  if (!RsaSizeCode(key.length, &code)) return kRvMechanismInvalid;
  if (u32 rc = XSlotGenTempAsymKey2(slot, ASYM_ALG_RSA, 1024, temporary.get()); rc != 0) return rc;
  SecretBytes session(24);
  if (u32 rc = EncryptRsaKey(key, SYMM_ALG_3DES_3KEY, 8, &session, env); rc != 0) return rc;
  if (u32 rc = RsaWrap(*temporary, session, env); rc != 0) return rc;
  env->record.selector = kSelectorFatRsa;
  env->record.wrapAlgorithm = code;
  return 0;
}

}  // namespace

u32 ImportPrivateKeyFromAttrs(u32 slot, u32 app, u32 cnt, u32 keySpec, const u8 *list, u32 length) {
  auto key = std::make_unique<BlkAsymKeyTag>();
  struct Wiper {
    BlkAsymKeyTag *key;
    ~Wiper() { qecrypto::WipeObject(*key); }
  } wiper{key.get()};
  if (GetCosPriKeyFromAttrs(list, length, key.get()) != 0 || key->length == 0) return kRvMechanismInvalid;
  u32 tokenType = 0;
  if (u32 rc = ReadTokenType(slot, &tokenType); rc != 0) return rc;
  Envelope env;
  u32 mode = kImportWithTemporaryKey;
  std::unique_ptr<BlkAsymKeyTag> publicPart;
  if (tokenType == kTokenTypeGm) {
    if (u32 rc = WrapForGm(cnt, *key, &env); rc != 0) return rc;
    mode = kImportWithSignatureKey;
    // The card receives the public part of the key with the envelope.
    publicPart = std::make_unique<BlkAsymKeyTag>();
    if (key->type == ASYM_ALG_SM2) {
      publicPart->type = key->type;
      publicPart->length = key->length;
      std::memcpy(publicPart->body.sm2.x, key->body.sm2.x, 32);
      std::memcpy(publicPart->body.sm2.y, key->body.sm2.y, 32);
    } else {
      std::memcpy(publicPart.get(), key.get(), kAsymKeyPublicPrefix);
    }
  } else {
    if (u32 rc = WrapForFat(slot, *key, &env); rc != 0) return rc;
  }
  if (u32 rc = XSlotUiVerifyPinDefaultMode(app, kPinTypeUser, kPolicyKeyImport); rc != 0) return rc;
  return XSlotCntEnvImportAsymKey2(cnt, keySpec, mode, &env.record, publicPart.get());
}

}  // namespace qe::pkcs11
