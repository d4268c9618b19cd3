// Symmetric encryption and decryption with a key given in clear: SSF33 on the token through a session key,
// DES, triple DES and AES on the host; and the extended mechanism definitions of Pkcs hook 23.
#include <cstring>

#include "common/crypto/qe_symm.h"
#include "token/shared/slot_key_records.h"
#include "slot/pkcs11/p11_crypto.h"
#include "slot/pkcs11/pkcs_hooks.h"
#include "slot/pkcs11/pklib_state.h"
#include "slot/xslot/xslot.h"

using namespace qe::pkcs11;

namespace {

// ChangeAlgId maps these kinds, together with the key length, to the host's algorithm ids.
constexpr u32 kKindDes = 16, kKindSsf33 = 17, kKindAes = 19;
// Any other mode value runs as ECB; none is refused.
constexpr u32 kModeCbc = 2;
constexpr u32 kMechanismParamInvalid = CKR_MECHANISM_PARAM_INVALID;
constexpr u32 kImportInClear = 1;
constexpr u32 kExMechDefinitionSize = 128;

// The session key imported for an SSF33 operation is destroyed on every path.
class SessionKey {
 public:
  // A failed import that leaves the handle at 0 gives nothing to destroy. Otherwise the key goes
  // when TokenCipher returns, whichever step failed.
  ~SessionKey() {
    if (key_ != 0) XSlotSKeyDestroy(key_);
  }
  // Hand this to one import per object: a second import would overwrite the handle and the first
  // key would never be destroyed.
  u64 *out() { return &key_; }
  u64 get() const { return key_; }

 private:
  u64 key_ = 0;
};

// Runs import, init, update and final in that order on one session key and stops at the first
// error. ivLength must fit param.iv, which Cipher checks beforehand, and written is set only when
// all steps succeed.
u32 TokenCipher(u32 slot, u32 alg, bool encrypt, bool cbc, const u8 *key, u32 keyLength, const u8 *iv, u32 ivLength,
                u8 *out, u32 room, const u8 *in, u32 inLength, u32 *written) {
  BlkSKeyImportInfoTag import{};
  import.word0 = 1;
  import.recordLen = kSKeyImportInfoMax;
  import.method = kImportInClear;
  import.algorithm = alg;
  import.usage = cbc ? 1 : 0;
  SessionKey session;
  if (u32 rc = XSlotSKeyImport(slot, &import, key, keyLength, session.out()); rc != 0) return rc;
  BlkSKeyOpParamTag param{};
  param.algorithm = alg;
  param.direction = encrypt ? 1 : 0;
  param.mode = cbc ? 1 : 0;
  param.ivLen = ivLength;
  if (ivLength != 0) std::memcpy(param.iv, iv, ivLength);
  if (u32 rc = XSlotSKeyOperationInit(session.get(), &param); rc != 0) return rc;
  // n goes in as the room and comes back as the bytes produced. With room 32 and 16 bytes from the
  // update, the final step gets out + 16 and a room of 16.
  u32 n = room;
  if (u32 rc = XSlotSKeyOperationUpdate(session.get(), in, inLength, out, &n); rc != 0) return rc;
  // Without this check a count above the room would make room - n wrap to a huge value and move
  // out + n past the buffer.
  if (n > room) return kRvGeneralError;
  u32 m = room - n;
  if (u32 rc = XSlotSKeyOperationFinal(session.get(), out + n, &m); rc != 0) return rc;
  *written = n + m;
  return 0;
}

// Expects out to have room for inLength bytes, which Cipher has checked, and starts the count at
// that length.
u32 HostCipher(u32 alg, bool encrypt, bool cbc, const u8 *key, const u8 *iv, u8 *out, const u8 *in, u32 inLength,
               u32 *written) {
  *written = inLength;
  if (cbc)
    return encrypt ? QeSymmEncCbc(alg, key, iv, in, inLength, out, written)
                   : QeSymmDecCbc(alg, key, iv, in, inLength, out, written);
  return encrypt ? QeSymmEncEcb(alg, key, in, inLength, out, written) : QeSymmDecEcb(alg, key, in, inLength, out, written);
}

// The caller's length is the output's room: the cipher writes as many bytes as it reads.
u32 Cipher(bool encrypt, u64 slot, u8 kind, u8 mode, const u8 *key, u64 keyLength, const u8 *iv, u64 ivLength, u8 *out,
           u64 *outLength, const u8 *in, u64 inLength) {
  // The key is required even for a size query, while a null input passes if its length is 0.
  if (outLength == nullptr || key == nullptr || (in == nullptr && inLength != 0)) return kRvArgumentsBad;
  // Both lengths are narrowed to 32 bits further down; a length of 0x100000010 would otherwise be
  // handled as 16.
  if (keyLength > 0xFFFFFFFFu || inLength > 0xFFFFFFFFu) return kRvArgumentsBad;
  const u32 alg = ChangeAlgId(kind, keyLength);
  const bool cbc = mode == kModeCbc;
  // The size query is answered before the algorithm is examined, so it succeeds even for a kind or
  // key length that maps to 0.
  if (out == nullptr) {
    *outLength = inLength;
    return 0;
  }
  if (*outLength < inLength) {
    *outLength = inLength;
    return kRvBufferTooSmall;
  }
  u32 block = 0, written = 0;
  if (alg == SYMM_ALG_SSF33) {
    // The token takes an IV of at most its 64-byte field; ECB uses none.
    if (cbc && (ivLength > sizeof BlkSKeyOpParamTag{}.iv || (ivLength != 0 && iv == nullptr)))
      return kMechanismParamInvalid;
    // The caller's length is replaced only on success; after an error it still holds the room
    // passed in.
    return Locked(Low32(slot), [&]() -> u32 {
      const u32 rc = TokenCipher(Low32(slot), alg, encrypt, cbc, key, static_cast<u32>(keyLength), iv,
                                 cbc ? static_cast<u32>(ivLength) : 0, out, static_cast<u32>(inLength), in,
                                 static_cast<u32>(inLength), &written);
      if (rc == 0) *outLength = written;
      return rc;
    });
  }
  // A CBC IV is exactly one block, so the cipher never reads past the caller's IV.
  if (cbc && alg != 0 && (QeSymmGetInfo(alg, &block, nullptr) != 0 || ivLength != block || iv == nullptr))
    return kMechanismParamInvalid;
  // An algorithm id of 0 skips the IV check above and reaches the host cipher call, whose return
  // code becomes the answer.
  return Locked(Low32(slot), [&]() -> u32 {
    const u32 rc = HostCipher(alg, encrypt, cbc, key, iv, out, in, static_cast<u32>(inLength), &written);
    if (rc == 0) *outLength = written;
    return rc;
  });
}

}  // namespace

namespace qe::pkcs11 {

// Returns 0 for an unknown kind or an unfitting key length. Kind 16 with 24 bytes gives three-key
// triple DES, kind 19 with 24 bytes gives AES-192, and kind 19 with 20 bytes gives 0.
u32 ChangeAlgId(u32 kind, u64 keyLength) {
  switch (kind) {
    case kKindDes:
      if (keyLength == 8) return SYMM_ALG_DES;
      if (keyLength == 16) return SYMM_ALG_3DES_2KEY;
      return keyLength == 24 ? u32{SYMM_ALG_3DES_3KEY} : 0u;
    // The key length is not looked at here; the import on the token receives it unchanged.
    case kKindSsf33: return SYMM_ALG_SSF33;
    case kKindAes:
      if (keyLength == 16) return SYMM_ALG_AES128;
      if (keyLength == 24) return SYMM_ALG_AES192;
      return keyLength == 32 ? u32{SYMM_ALG_AES256} : 0u;
    default: return 0;
  }
}

}  // namespace qe::pkcs11

QE_API u32 PKLib_Encrypt(u64 slot, u64, u8 kind, u8 mode, const u8 *key, u64 keyLength, const u8 *iv, u64 ivLength,
                         u8 *out, u64 *outLength, const u8 *in, u64 inLength) {
  return Cipher(true, slot, kind, mode, key, keyLength, iv, ivLength, out, outLength, in, inLength);
}

QE_API u32 PKLib_Decrypt(u64 slot, u64, u8 kind, u8 mode, const u8 *key, u64 keyLength, const u8 *iv, u64 ivLength,
                         u8 *out, u64 *outLength, const u8 *in, u64 inLength) {
  return Cipher(false, slot, kind, mode, key, keyLength, iv, ivLength, out, outLength, in, inLength);
}

// Without a hook the call answers 0 and leaves definition untouched, even a null one.
QE_API u32 PKLib_GetPkcs11ExMechDef(u32 *definition, void *arg1, void *arg2, void *arg3) {
  const PFN_PkcsHook hook = PkcsHooks().ExMechDef;
  if (hook == nullptr) return 0;
  if (definition == nullptr) return kRvArgumentsBad;
  // The second word tells the hook the size in advance and is set back to 0 if the hook fails.
  definition[1] = kExMechDefinitionSize;
  using Definition = u32 (*)(u32 *, void *, void *, void *);
  // The hook is stored under a general function type, so it must really have the Definition
  // signature; calling it through any other is undefined.
  const u32 rc = reinterpret_cast<Definition>(reinterpret_cast<void (*)()>(hook))(definition, arg1, arg2, arg3);
  if (rc != 0) definition[1] = 0;
  return rc;
}
