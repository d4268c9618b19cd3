// Symmetric ciphers: DES, triple DES, AES, SM4, RC2 and RC4 in ECB and CBC by algorithm id, the CBC-MAC /
// retail MAC, hooks for outside block ciphers and a streaming context with optional PKCS#5 padding.
#pragma once

#include "common/runtime/qe_types.h"

// Declares the cipher calls at three levels. One-shot calls take an algorithm id and a raw key,
// block-level calls work on an expanded key that a key-setting call must have filled first, and
// streaming calls share a context that runs from QeSymmCipherInit through update and final to
// QeSymmCipherRelease. Calls that take outLen report the produced length through it, while the
// return value is kept for the status. The direction flag and the order of in and out differ
// between the groups, so check each prototype before moving a call from one to another.
enum EnSymmAlgId : u32 {
  SYMM_ALG_DES = 1,
  SYMM_ALG_3DES_2KEY = 2,
  SYMM_ALG_3DES_3KEY = 4,
  SYMM_ALG_AES128 = 8,
  SYMM_ALG_AES192 = 16,
  SYMM_ALG_AES256 = 32,
  SYMM_ALG_SSF33 = 256,
  SYMM_ALG_SM1 = 512,
  SYMM_ALG_SM4 = 1024,
  SYMM_ALG_RC4 = 2048,
  SYMM_ALG_SIZES_ONLY = 4096,  // sizes only; every operation refuses it
  SYMM_ALG_RC2_128 = 8192,
  SYMM_ALG_RC2_64 = 16384,
  SYMM_ALG_RC2_40 = 32768,
};

// Result of the RC4 and AES-MAC entry points for a request they cannot serve.
constexpr u32 kSymmRefused = 0xFFFFFFFFu;

// The third flag is named encrypt here but decrypt in _QeSymmEncDec, AesEncDec and DesEncDec;
// passing it through unchanged between the two would swap the directions.
typedef u32 (*QeSymmExternRoutine)(u32 alg, u32 cbc, u32 encrypt, const u8 *key, const u8 *iv, const u8 *in,
                                   u32 inLen, u8 *out, u32 *outLen);

// AES-256 needs the most room: 14 rounds plus one give 15 round keys of four words, so 60. AES-128
// needs 44 and AES-192 needs 52. The contents are as secret as the key.
struct AesKeyTag {
  u32 roundKeys[60];
  u32 rounds;
};

// Each entry carries a 16-bit value in its low half. Sixteen mixing rounds use four entries each,
// which makes 64, and the same schedule serves both directions.
struct Rc2KeyTag {
  u32 words[64];
};

// Only the name is declared, so callers can hold a pointer but cannot size, copy or build a
// context themselves.
typedef struct BlkSymmCipherTag BlkSymmCipherTag;

QE_API u32 QeSymmGetInfo(u32 alg, u32 *block, u32 *keyLen);
QE_API u32 QeSymmEncEcb(u32 alg, const u8 *key, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 QeSymmDecEcb(u32 alg, const u8 *key, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 QeSymmEncCbc(u32 alg, const u8 *key, const u8 *iv, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 QeSymmDecCbc(u32 alg, const u8 *key, const u8 *iv, const u8 *in, u32 inLen, u8 *out, u32 *outLen);
QE_API u32 _QeSymmEncDec(u32 alg, u32 cbc, u32 decrypt, const u8 *key, const u8 *iv, const u8 *in, u32 inLen,
                         u8 *out, u32 *outLen);
QE_API u32 QeSymmMac(u32 alg, const u8 *key, const u8 *iv, const u8 *data, u32 len, u8 *mac, u32 *macLen);
QE_API u32 QeSymmSetExternImpl(u32 alg, u32 flags, QeSymmExternRoutine routine);
// Encryption and decryption are the same XOR. Each call restarts the keystream from the key, so a
// message cannot be continued in a second call. Keys run from 1 to 256 bytes and empty input is
// refused.
QE_API u32 QeRc4EncDec(const u8 *key, u32 keyLen, const u8 *in, u32 inLen, u8 *out);

QE_API u32 DesEncDec(u32 alg, u32 cbc, u32 decrypt, const u8 *key, const u8 *iv, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen);
QE_API u32 AesEncDec(u32 alg, u32 cbc, u32 decrypt, const u8 *key, const u8 *iv, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen);
QE_API u32 SM4EncDec(u32 cbc, u32 decrypt, const u8 *key, const u8 *iv, const u8 *in, u32 inLen, u8 *out,
                     u32 *outLen);

QE_API void AesSetEncryptKey(const u8 *key, u32 bits, AesKeyTag *schedule);
QE_API void AesSetDecryptKey(const u8 *key, u32 bits, AesKeyTag *schedule);
QE_API void AesEncrypt(const u8 *in, u8 *out, const AesKeyTag *schedule);
QE_API void AesDecrypt(const u8 *in, u8 *out, const AesKeyTag *schedule);
QE_API void vAesSetKey(const u8 *key, AesKeyTag *schedule, u32 bits, u32 decrypt);
QE_API void vAesEncDec(u8 *out, const u8 *in, const AesKeyTag *schedule, u32 decrypt);
// These take out before in, the reverse of AesEncrypt and AesDecrypt. Both are byte pointers, so
// the compiler catches a swap only when the source is const.
QE_API void AesEncEcb(u8 *out, const u8 *in, u32 len, const u8 *key, u32 bits);
QE_API void AesDecEcb(u8 *out, const u8 *in, u32 len, const u8 *key, u32 bits);
// Unlike the const iv of the other CBC calls, chain is writable; pass a private copy rather than a
// shared IV.
QE_API void AesEncCbc(u8 *out, const u8 *in, u32 len, u8 *chain, const u8 *key, u32 bits);
QE_API void AesDecCbc(u8 *out, const u8 *in, u32 len, u8 *chain, const u8 *key, u32 bits);
QE_API void AesMac(u8 *chain, const u8 *data, u32 len, const u8 *key, u32 final, u32 bits);
QE_API u32 AesMacExtend(u8 *chain, const u8 *data, u32 len, const u8 *key, u32 bits, u32 mode);

QE_API u32 QeRC2SetKey(const u8 *key, u32 keyLen, Rc2KeyTag *schedule);
QE_API u32 QeRC2EncEcb(const Rc2KeyTag *schedule, u8 *data, u32 len, u8 *out);
QE_API u32 QeRC2DecEcb(const Rc2KeyTag *schedule, u8 *data, u32 len, u8 *out);
QE_API u32 QeRC2EncCbc(const Rc2KeyTag *schedule, u8 *data, u32 len, const u8 *iv, u8 *out);
QE_API u32 QeRC2DecCbc(const Rc2KeyTag *schedule, u8 *data, u32 len, const u8 *iv, u8 *out);

// The context comes back through ctx and is the handle that the later streaming calls take.
QE_API u32 QeSymmCipherInit(u32 owner, u32 alg, u32 blockSize, const u8 *key, u32 keyLen, const u8 *iv, u32 ivLen,
                            u32 mode, u32 padding, BlkSymmCipherTag **ctx);
QE_API u32 QeSymmCipherUpdate(BlkSymmCipherTag *ctx, u32 encrypt, u8 *out, u32 *outLen, const u8 *in, u32 inLen);
QE_API u32 QeSymmCipherFinal(BlkSymmCipherTag *ctx, u32 encrypt, u8 *out, u32 *outLen);
QE_API u32 QeSymCipherEncryptFinal(BlkSymmCipherTag *ctx, u8 *out, u32 *outLen);
QE_API u32 QeSymCipherDecryptFinal(BlkSymmCipherTag *ctx, u8 *out, u32 *outLen);
QE_API u32 QeSymCipherEncryptGetOutLen(BlkSymmCipherTag *ctx, u32 *outLen, u32 inLen, u32 final);
QE_API u32 QeSymCipherDecryptGetOutLen(BlkSymmCipherTag *ctx, u32 *outLen, u32 inLen, u32 final);
QE_API u32 QeSymmCipherOperation(BlkSymmCipherTag *ctx, u32 encrypt, u8 *out, u32 *outLen, const u8 *in, u32 inLen);
QE_API u32 QeSymmCipherRelease(BlkSymmCipherTag *ctx);
QE_API u32 CipherPaddingPkcs5(u32 block, const u8 *in, u32 len, u8 *out, u32 *outLen);

namespace qecrypto {

// One block cipher behind a common shape: whole blocks in ECB or CBC (iv NULL means zero), in may equal out.
void DesBlocks(u32 alg, bool cbc, bool decrypt, const u8 *key, const u8 *iv, const u8 *in, u32 len, u8 *out);
// Wipes the DES subkeys the calling thread keeps for its last keys.
void ClearDesScheduleCache();
// Nothing is returned, so a bad length cannot be reported; callers check for whole blocks of 16
// bytes first.
void AesBlocks(const u8 *key, u32 keyLen, bool cbc, bool decrypt, const u8 *iv, const u8 *in, u32 len, u8 *out);
void Sm4Blocks(const u8 *key, bool cbc, bool decrypt, const u8 *iv, const u8 *in, u32 len, u8 *out);

}  // namespace qecrypto
