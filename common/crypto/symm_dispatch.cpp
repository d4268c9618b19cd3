// ECB/CBC dispatch by algorithm id, the outside-routine hooks and the CBC-MAC / retail MAC.
#include <cstring>
#include <vector>

#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"

namespace {

// block and key are sizes in bytes. Callers use block to check input lengths and key as the length
// of the key buffer to read.
struct SymmInfo {
  u32 alg, block, key;
};
// RC4 has block size 1, so any length passes the multiple-of-block check. SYMM_ALG_SIZES_ONLY can
// be looked up here but has no case in _QeSymmEncDec, which rejects it.
constexpr SymmInfo kInfo[] = {
    {SYMM_ALG_DES, 8, 8},      {SYMM_ALG_3DES_2KEY, 8, 16}, {SYMM_ALG_3DES_3KEY, 8, 24}, {SYMM_ALG_AES128, 16, 16},
    {SYMM_ALG_AES192, 16, 24}, {SYMM_ALG_AES256, 16, 32},   {SYMM_ALG_SSF33, 16, 16},    {SYMM_ALG_SM1, 16, 16},
    {SYMM_ALG_SM4, 16, 16},    {SYMM_ALG_RC4, 1, 16},       {SYMM_ALG_SIZES_ONLY, 1, 5}, {SYMM_ALG_RC2_128, 8, 16},
    {SYMM_ALG_RC2_64, 8, 8},   {SYMM_ALG_RC2_40, 8, 5},
};

struct ExternImpl {
  // Bit 0 says the routine can do CBC; without it RunExtern refuses CBC and allows ECB only.
  u32 flags = 0;
  QeSymmExternRoutine routine = nullptr;
};
// One slot per algorithm for the whole process, written without a lock. Install routines before
// other threads start using the cipher.
ExternImpl gs_blkSm1ExtImpl;
ExternImpl gs_blkSsf33ExtImpl;

u32 RunRc2(u32 alg, bool cbc, bool decrypt, const u8 *key, u32 keyLen, const u8 *iv, const u8 *in, u32 inLen, u8 *out) {
  Rc2KeyTag schedule;
  u32 rc = QeRC2SetKey(key, keyLen, &schedule);
  if (rc == QE_OK) {
    // The data is moved to out first and then processed in place, so in and out may overlap.
    std::memmove(out, in, inLen);
    if (cbc) rc = decrypt ? QeRC2DecCbc(&schedule, out, inLen, iv, out) : QeRC2EncCbc(&schedule, out, inLen, iv, out);
    else rc = decrypt ? QeRC2DecEcb(&schedule, out, inLen, out) : QeRC2EncEcb(&schedule, out, inLen, out);
  }
  // Runs even if setting the key failed, so no part of the key schedule is left on the stack.
  qecrypto::WipeObject(schedule);
  return rc;
}

u32 RunExtern(const ExternImpl &impl, u32 alg, bool cbc, bool decrypt, const u8 *key, const u8 *iv, const u8 *in,
              u32 inLen, u8 *out, u32 *outLen) {
  if (impl.routine == nullptr) return QE_ERR_NOT_SUPPORTED;
  if (cbc && (impl.flags & 1) == 0) return QE_ERR_NOT_SUPPORTED;
  // The routine's third argument is 1 for encryption, the reverse of the decrypt flag used here.
  // Its return code and its handling of outLen reach the caller unchanged.
  return impl.routine(alg, cbc ? 1 : 0, decrypt ? 0 : 1, key, iv, in, inLen, out, outLen);
}

}  // namespace

QE_API u32 QeSymmGetInfo(u32 alg, u32 *block, u32 *keyLen) {
  for (const auto &row : kInfo) {
    if (row.alg != alg) continue;
    if (block != nullptr) *block = row.block;
    if (keyLen != nullptr) *keyLen = row.key;
    return QE_OK;
  }
  // An unknown id sets the outputs to 0, so they are never left uninitialised. Either pointer may
  // be null if that size is not wanted.
  if (block != nullptr) *block = 0;
  if (keyLen != nullptr) *keyLen = 0;
  return QE_ERR_INVALID_PARAM;
}

QE_API u32 _QeSymmEncDec(u32 alg, u32 cbc, u32 decrypt, const u8 *key, const u8 *iv, const u8 *in, u32 inLen,
                         u8 *out, u32 *outLen) {
  u32 block, keyLen;
  if (QeSymmGetInfo(alg, &block, &keyLen) != QE_OK) return QE_ERR_INVALID_PARAM;
  if (key == nullptr || in == nullptr || outLen == nullptr || inLen == 0) return QE_ERR_INVALID_PARAM;
  // No padding is added or removed here; the caller must supply whole blocks. For AES, 32 bytes
  // pass and 20 are refused.
  if (inLen % block != 0) return QE_ERR_DATA_LENGTH;
  // Size query. It comes after the argument checks, so key and in must be non-null even when only
  // the length is asked for.
  if (out == nullptr) {
    *outLen = inLen;
    return QE_OK;
  }
  if (*outLen < inLen) {
    *outLen = inLen;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  u32 rc = QE_OK;
  bool c = cbc != 0, d = decrypt != 0;
  switch (alg) {
    case SYMM_ALG_DES:
    case SYMM_ALG_3DES_2KEY:
    case SYMM_ALG_3DES_3KEY:
      qecrypto::DesBlocks(alg, c, d, key, c ? iv : nullptr, in, inLen, out);
      break;
    case SYMM_ALG_AES128:
    case SYMM_ALG_AES192:
    case SYMM_ALG_AES256:
      qecrypto::AesBlocks(key, keyLen, c, d, c ? iv : nullptr, in, inLen, out);
      break;
    case SYMM_ALG_SM4:
      qecrypto::Sm4Blocks(key, c, d, c ? iv : nullptr, in, inLen, out);
      break;
    case SYMM_ALG_RC2_128:
    case SYMM_ALG_RC2_64:
    case SYMM_ALG_RC2_40:
      rc = RunRc2(alg, c, d, key, keyLen, iv, in, inLen, out);
      break;
    case SYMM_ALG_RC4:
      // RC4 has no IV, so passing one is refused rather than ignored.
      if (iv != nullptr) return kSymmRefused;
      rc = QeRc4EncDec(key, keyLen, in, inLen, out);
      break;
    case SYMM_ALG_SM1:
      // Returns directly instead of breaking, because the shared ending would overwrite the
      // *outLen set by the outside routine.
      return RunExtern(gs_blkSm1ExtImpl, alg, c, d, key, iv, in, inLen, out, outLen);
    case SYMM_ALG_SSF33:
      return RunExtern(gs_blkSsf33ExtImpl, alg, c, d, key, iv, in, inLen, out, outLen);
    default:
      return QE_ERR_INVALID_PARAM;
  }
  if (rc == QE_OK) *outLen = inLen;
  return rc;
}

QE_API u32 QeSymmEncEcb(u32 alg, const u8 *key, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return _QeSymmEncDec(alg, 0, 0, key, nullptr, in, inLen, out, outLen);
}
QE_API u32 QeSymmDecEcb(u32 alg, const u8 *key, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return _QeSymmEncDec(alg, 0, 1, key, nullptr, in, inLen, out, outLen);
}
QE_API u32 QeSymmEncCbc(u32 alg, const u8 *key, const u8 *iv, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return _QeSymmEncDec(alg, 1, 0, key, iv, in, inLen, out, outLen);
}
QE_API u32 QeSymmDecCbc(u32 alg, const u8 *key, const u8 *iv, const u8 *in, u32 inLen, u8 *out, u32 *outLen) {
  return _QeSymmEncDec(alg, 1, 1, key, iv, in, inLen, out, outLen);
}

// Passing a null routine removes the current one, after which the algorithm reports
// QE_ERR_NOT_SUPPORTED.
QE_API u32 QeSymmSetExternImpl(u32 alg, u32 flags, QeSymmExternRoutine routine) {
  ExternImpl *slot = alg == SYMM_ALG_SM1 ? &gs_blkSm1ExtImpl : alg == SYMM_ALG_SSF33 ? &gs_blkSsf33ExtImpl : nullptr;
  if (slot == nullptr) return QE_ERR_INVALID_PARAM;
  slot->flags = flags;
  slot->routine = routine;
  return QE_OK;
}

// CBC-MAC cut to the first 4 bytes. Whole blocks are chained from iv, then a padded last block is
// encrypted separately.
QE_API u32 QeSymmMac(u32 alg, const u8 *key, const u8 *iv, const u8 *data, u32 len, u8 *mac, u32 *macLen) {
  u32 block, keyLen;
  if (QeSymmGetInfo(alg, &block, &keyLen) != QE_OK) return QE_ERR_INVALID_PARAM;
  if (key == nullptr || iv == nullptr || data == nullptr || len == 0 || mac == nullptr || macLen == nullptr)
    return QE_ERR_INVALID_PARAM;
  if (*macLen < 4) {
    *macLen = 4;
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  // Leaves out the entries with block size 1, which could not supply a 4-byte MAC.
  if (block < 4) return QE_ERR_INVALID_PARAM;
  // Triple DES runs its body in single DES under K1 and only the last block in triple DES (retail MAC).
  bool retail = alg == SYMM_ALG_3DES_2KEY || alg == SYMM_ALG_3DES_3KEY;
  u32 bodyAlg = retail ? SYMM_ALG_DES : alg;
  // Holds the ciphertext of the body, or the single block of the last step when the message is
  // shorter than a block.
  qecrypto::SecretBytes work(len + 16);
  u8 chain[16];
  std::memcpy(chain, iv, block);
  // With len = 20 and an 8-byte block, whole is 16 and the tail is 4 bytes. If len is below one
  // block, the body is skipped and chain is still iv.
  u32 whole = len - len % block;
  u32 rc = QE_OK;
  if (whole != 0) {
    u32 n = whole;
    rc = _QeSymmEncDec(bodyAlg, 1, 0, key, chain, data, whole, work.data(), &n);
    if (rc == QE_OK) std::memcpy(chain, work.data() + whole - block, block);
  }
  if (rc == QE_OK) {
    u32 tail = len - whole;
    for (u32 i = 0; i < tail; ++i) chain[i] ^= data[whole + i];
    // Padding is always added. A 4-byte tail puts 0x80 at chain[4]; with no tail it goes to
    // chain[0], forming an extra block. The zeros after it need no code, as XOR with 0 changes
    // nothing.
    chain[tail] ^= 0x80;
    u32 n = block;
    // The chaining XOR is already done, so one ECB block equals the last CBC step. This uses alg,
    // not bodyAlg, which brings in triple DES for the retail MAC.
    rc = _QeSymmEncDec(alg, 0, 0, key, nullptr, chain, block, work.data(), &n);
  }
  if (rc == QE_OK) {
    std::memcpy(mac, work.data(), 4);
    *macLen = 4;
  }
  qecrypto::Wipe(chain, sizeof(chain));
  return rc;
}
