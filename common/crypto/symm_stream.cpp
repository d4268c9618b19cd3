// Streaming cipher context: whole blocks of held and new bytes per update, PKCS#5 padding at the final step.
#include <cstdlib>
#include <cstring>

#include "common/crypto/qe_symm.h"
#include "common/crypto/wipe.h"
#include "common/runtime/qe_result.h"
#include "common/runtime/size_query.h"

using qecrypto::SecretBytes;

// A context serves one stream: chain, held and heldLen move from update to update, while the other
// fields stay as init set them. The 64-byte arrays are the reason init refuses larger keys, IVs
// and blocks.
struct BlkSymmCipherTag {
  u32 owner;  // stored for the caller, never interpreted
  u32 alg;
  u32 block;
  u32 mode;     // 0 ECB, 1 CBC
  u32 padding;  // 1 = PKCS#5 at the final step
  u8 key[64];
  u8 iv[64];     // as given at init, for the one-shot operation
  u8 chain[64];  // moves with every CBC update
  u8 held[64];
  // Less than block after an encrypting or unpadded update, but 1..block after a padded decrypting
  // one, which may keep a full block.
  u32 heldLen;
};

namespace {

// The cipher gets whole blocks only, so output length equals len and the length reported in n is
// dropped. Padding is handled by the callers, and iv is const here, so moving the chain is their
// job too.
u32 QeIntegrateBlockCipher(const BlkSymmCipherTag *c, bool decrypt, const u8 *iv, const u8 *in, u32 len, u8 *out) {
  u32 n = len;
  return _QeSymmEncDec(c->alg, c->mode, decrypt ? 1 : 0, c->key, iv, in, len, out, &n);
}

// The size-query rule: out NULL reports the needed length, a short *outLen is refused with it.
// Returns true with *rc set when the call ends here.
bool AnswersSize(const u8 *out, u32 *outLen, u32 needed, u32 *rc) {
  // On entry *outLen is the room in out. Callers ask this before changing the context, so a size
  // query or a refused call can be repeated with the same input.
  if (out != nullptr && *outLen >= needed) return false;
  *rc = out == nullptr ? QE_OK : QE_ERR_BUFFER_TOO_SMALL;
  *outLen = needed;
  return true;
}

// Any decrypted block may turn out to be the last one, whose padding must not reach the caller, so
// the newest block waits for the final step.
bool DecryptHoldsBack(const BlkSymmCipherTag *c, bool encrypt) { return !encrypt && c->padding != 0; }

// The pad must be 1..block bytes, every one of them equal to the pad length.
u32 CheckPkcs5(const u8 *data, u32 len, u32 block, u32 *padLen) {
  // Reads the last byte first, so len must be at least 1. A last byte of 3 asks for three trailing
  // bytes of value 3.
  u32 pad = data[len - 1];
  u32 bad = (pad == 0) | (pad > block) | (pad > len);
  if (bad) return QE_ERR_DATA_LENGTH;
  u8 diff = 0;
  // Differences are gathered over the whole pad instead of stopping at the first wrong byte.
  for (u32 i = 0; i < pad; ++i) diff |= u8(data[len - 1 - i] ^ pad);
  if (diff != 0) return QE_ERR_DATA_LENGTH;
  *padLen = pad;
  return QE_OK;
}

// Runs held bytes followed by the first (count - held) input bytes through the cipher.
u32 ProcessJoined(BlkSymmCipherTag *c, bool encrypt, const u8 *in, u32 count, u8 *out) {
  // count is a non-zero multiple of block and at least heldLen, otherwise count - heldLen would
  // wrap. Joining the pieces gives the cipher one contiguous run.
  SecretBytes work(count);
  std::memcpy(work.data(), c->held, c->heldLen);
  std::memcpy(work.data() + c->heldLen, in, count - c->heldLen);
  u32 rc = QeIntegrateBlockCipher(c, !encrypt, c->chain, work.data(), count, out);
  // The next CBC block chains on the last ciphertext block, which is the output when encrypting
  // and the input when decrypting. A failed call leaves the chain where it was.
  if (rc == QE_OK && c->mode == 1)
    std::memcpy(c->chain, encrypt ? out + count - c->block : work.data() + count - c->block, c->block);
  return rc;
}

}  // namespace

QE_API u32 QeSymmCipherInit(u32 owner, u32 alg, u32 blockSize, const u8 *key, u32 keyLen, const u8 *iv, u32 ivLen,
                            u32 mode, u32 padding, BlkSymmCipherTag **ctx) {
  // RC4 is a stream cipher without blocks, and everything here counts in blocks.
  if (alg == SYMM_ALG_RC4) return QE_ERR_NOT_SUPPORTED;
  u32 block, expectedKey;
  u32 rc = QeSymmGetInfo(alg, &block, &expectedKey);
  if (rc != QE_OK) return rc;
  if (key == nullptr || ctx == nullptr || blockSize != block || keyLen != expectedKey || keyLen > 64 || block > 64 ||
      ivLen > 64 || mode > 1 || (iv == nullptr && ivLen != 0))
    return QE_ERR_INVALID_PARAM;
  // The zeroed memory sets heldLen to 0 and fills up an IV shorter than its array.
  auto *c = static_cast<BlkSymmCipherTag *>(std::calloc(1, sizeof(BlkSymmCipherTag)));
  if (c == nullptr) return QE_ERR_NO_MEMORY;
  c->owner = owner;
  c->alg = alg;
  c->block = block;
  c->mode = mode;
  c->padding = padding;
  std::memcpy(c->key, key, keyLen);
  if (ivLen != 0) std::memcpy(c->iv, iv, ivLen);
  // Streaming starts from the IV but moves only this copy; iv itself stays intact for
  // QeSymmCipherOperation.
  std::memcpy(c->chain, c->iv, sizeof(c->chain));
  *ctx = c;
  return QE_OK;
}

QE_API u32 QeSymmCipherUpdate(BlkSymmCipherTag *ctx, u32 encrypt, u8 *out, u32 *outLen, const u8 *in, u32 inLen) {
  if (ctx == nullptr || outLen == nullptr || in == nullptr || inLen == 0) return QE_ERR_INVALID_PARAM;
  bool enc = encrypt != 0;
  // Added in 64 bits, since two u32 lengths could wrap past the check below.
  u64 total = u64(ctx->heldLen) + inLen;
  if (total > 0xFFFFFFFFu) return QE_ERR_DATA_LENGTH;
  u32 produce, keep;
  if (DecryptHoldsBack(ctx, enc)) {
    if (total <= ctx->block) {
      *outLen = 0;
      // A size query must not absorb the input, or the real call that follows would count it
      // twice.
      if (out != nullptr) {
        std::memcpy(ctx->held + ctx->heldLen, in, inLen);
        ctx->heldLen = u32(total);
      }
      return QE_OK;
    }
    keep = u32(total % ctx->block);
    // With block 16, nothing held and 32 bytes of padded ciphertext, the remainder is 0, so 16
    // bytes are kept and 16 produced.
    if (keep == 0) keep = ctx->block;
  } else {
    keep = u32(total % ctx->block);
  }
  produce = u32(total - keep);
  u32 rc;
  if (AnswersSize(out, outLen, produce, &rc)) return rc;
  if (produce == 0) {
    std::memcpy(ctx->held + ctx->heldLen, in, inLen);
    ctx->heldLen = u32(total);
    *outLen = 0;
    return QE_OK;
  }
  rc = ProcessJoined(ctx, enc, in, produce, out);
  if (rc != QE_OK) return rc;
  // The kept bytes all come from the new input, because produce is at least heldLen. held is
  // replaced only after the cipher succeeded, as ProcessJoined still reads the old bytes.
  std::memcpy(ctx->held, in + inLen - keep, keep);
  ctx->heldLen = keep;
  *outLen = produce;
  return QE_OK;
}

QE_API u32 QeSymCipherEncryptFinal(BlkSymmCipherTag *ctx, u8 *out, u32 *outLen) {
  if (ctx == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (ctx->padding == 0) {
    if (ctx->heldLen != 0) return QE_ERR_DATA_LENGTH;
    *outLen = 0;
    return QE_OK;
  }
  u32 rc;
  if (AnswersSize(out, outLen, ctx->block, &rc)) return rc;
  // Encryption holds less than a block, so pad is 1..block: with block 16, 5 held bytes get 11
  // bytes of value 11, and none held gives a full block of 16s.
  u8 pad = u8(ctx->block - ctx->heldLen);
  std::memset(ctx->held + ctx->heldLen, pad, pad);
  rc = QeIntegrateBlockCipher(ctx, false, ctx->chain, ctx->held, ctx->block, out);
  if (rc != QE_OK) return rc;
  // Reset only on success; after a failure heldLen still marks where the padding starts.
  ctx->heldLen = 0;
  *outLen = ctx->block;
  return QE_OK;
}

QE_API u32 QeSymCipherDecryptFinal(BlkSymmCipherTag *ctx, u8 *out, u32 *outLen) {
  if (ctx == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  if (ctx->padding == 0) {
    if (ctx->heldLen != 0) return QE_ERR_DATA_LENGTH;
    *outLen = 0;
    return QE_OK;
  }
  // Padded ciphertext has at least one block and the updates keep the last one back, so any other
  // amount means a truncated or empty message.
  if (ctx->heldLen != ctx->block) return QE_ERR_DATA_LENGTH;
  u32 rc;
  // The pad length is unknown before decryption, so room for a full block is required although at
  // least one byte less is written.
  if (AnswersSize(out, outLen, ctx->block, &rc)) return rc;
  // Decrypted aside, so a bad pad leaves out untouched; the wipe below runs on success and failure
  // alike.
  u8 plain[64];
  rc = QeIntegrateBlockCipher(ctx, true, ctx->chain, ctx->held, ctx->block, plain);
  u32 pad = 0;
  if (rc == QE_OK) rc = CheckPkcs5(plain, ctx->block, ctx->block, &pad);
  if (rc == QE_OK) {
    std::memcpy(out, plain, ctx->block - pad);
    *outLen = ctx->block - pad;
    ctx->heldLen = 0;
  }
  qecrypto::Wipe(plain, sizeof(plain));
  return rc;
}

QE_API u32 QeSymmCipherFinal(BlkSymmCipherTag *ctx, u32 encrypt, u8 *out, u32 *outLen) {
  return encrypt ? QeSymCipherEncryptFinal(ctx, out, outLen) : QeSymCipherDecryptFinal(ctx, out, outLen);
}

QE_API u32 QeSymCipherEncryptGetOutLen(BlkSymmCipherTag *ctx, u32 *outLen, u32 inLen, u32 final) {
  if (ctx == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u64 total = u64(ctx->heldLen) + inLen;
  u64 whole = total - total % ctx->block;
  if (final) {
    // Padding always adds bytes: with block 16, 5 held and 27 new bytes make 32, and the final
    // step brings it to 48.
    if (ctx->padding) whole += ctx->block;
    else if (total % ctx->block != 0) return QE_ERR_DATA_LENGTH;
  }
  if (whole > 0xFFFFFFFFu) return QE_ERR_DATA_LENGTH;
  *outLen = u32(whole);
  return QE_OK;
}

QE_API u32 QeSymCipherDecryptGetOutLen(BlkSymmCipherTag *ctx, u32 *outLen, u32 inLen, u32 final) {
  if (ctx == nullptr || outLen == nullptr) return QE_ERR_INVALID_PARAM;
  u64 total = u64(ctx->heldLen) + inLen;
  u64 whole = total - total % ctx->block;
  if (final) {
    // For the final step the answer is an upper bound, since the padding is still counted in it.
    if (total % ctx->block != 0) return QE_ERR_DATA_LENGTH;
  } else if (ctx->padding && total % ctx->block == 0 && total > ctx->block) {
    whole -= ctx->block;
  }
  if (whole > 0xFFFFFFFFu) return QE_ERR_DATA_LENGTH;
  *outLen = u32(whole);
  return QE_OK;
}

// One-shot over a complete message: it starts from iv and touches neither chain nor held, so a
// stream in progress on the same context is not disturbed.
QE_API u32 QeSymmCipherOperation(BlkSymmCipherTag *ctx, u32 encrypt, u8 *out, u32 *outLen, const u8 *in, u32 inLen) {
  if (ctx == nullptr || outLen == nullptr || in == nullptr || inLen == 0) return QE_ERR_INVALID_PARAM;
  u32 block = ctx->block;
  if (encrypt && ctx->padding) {
    // Always one block more than the full ones: with block 16, both 16 and 20 bytes need 32.
    u64 needed = (u64(inLen) / block + 1) * block;
    if (needed > 0xFFFFFFFFu) return QE_ERR_DATA_LENGTH;
    u32 n = u32(needed), rc;
    if (AnswersSize(out, outLen, n, &rc)) return rc;
    SecretBytes work(n);
    u32 padded = n;
    rc = CipherPaddingPkcs5(block, in, inLen, work.data(), &padded);
    if (rc == QE_OK) rc = QeIntegrateBlockCipher(ctx, false, ctx->iv, work.data(), n, out);
    if (rc == QE_OK) *outLen = n;
    return rc;
  }
  if (inLen % block != 0) return QE_ERR_DATA_LENGTH;
  u32 rc;
  if (AnswersSize(out, outLen, inLen, &rc)) return rc;
  if (encrypt || !ctx->padding) {
    rc = QeIntegrateBlockCipher(ctx, !encrypt, ctx->iv, in, inLen, out);
    if (rc == QE_OK) *outLen = inLen;
    return rc;
  }
  // Plaintext goes to out only once its padding has been checked, so a failure leaves both out and
  // *outLen as they were.
  SecretBytes work(inLen);
  rc = QeIntegrateBlockCipher(ctx, true, ctx->iv, in, inLen, work.data());
  u32 pad = 0;
  if (rc == QE_OK) rc = CheckPkcs5(work.data(), inLen, block, &pad);
  if (rc == QE_OK) {
    std::memcpy(out, work.data(), inLen - pad);
    *outLen = inLen - pad;
  }
  return rc;
}

QE_API u32 QeSymmCipherRelease(BlkSymmCipherTag *ctx) {
  if (ctx == nullptr) return QE_OK;
  // The context holds the key and possibly held plaintext, so it is wiped before the memory goes
  // back to the heap.
  qecrypto::WipeObject(*ctx);
  std::free(ctx);
  return QE_OK;
}

QE_API u32 CipherPaddingPkcs5(u32 block, const u8 *in, u32 len, u8 *out, u32 *outLen) {
  // The pad length must fit in one byte, hence the limit of 255.
  if (block == 0 || block > 255 || outLen == nullptr || (in == nullptr && len != 0)) return QE_ERR_INVALID_PARAM;
  u32 pad = block - len % block;
  u64 total = u64(len) + pad;
  if (total > 0xFFFFFFFFu) return QE_ERR_DATA_LENGTH;
  if (out == nullptr) {
    *outLen = u32(total);
    return QE_OK;
  }
  if (*outLen < total) {
    *outLen = u32(total);
    return QE_ERR_BUFFER_TOO_SMALL;
  }
  // memmove allows out and in to overlap, so a buffer with enough room can be padded in place.
  if (len != 0) std::memmove(out, in, len);
  std::memset(out + len, int(pad), pad);
  *outLen = u32(total);
  return QE_OK;
}
