// Outside data that the crypto layer takes apart: padded blocks from a card, padded ciphertexts and SM2
// ciphertexts. None of it may overrun a buffer or be accepted with a wrong length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/crypto/qe_rand.h"
#include "common/crypto/qe_sm2.h"
#include "common/crypto/qe_symm.h"
#include "common/runtime/lib_init.h"
#include "common/runtime/qe_result.h"

namespace {

struct Sm2Key {
  u8 d[32], x[32], y[32];
  Sm2Key() {
    QeCommonLibInit();
    QeSm2GenKey(d, x, y);
  }
};

void Unframe(const u8 *data, u32 size, u32 mode, u32 block) {
  std::vector<u8> out(size);
  u32 n = u32(out.size() / 2);
  u32 rc = QePaddingRemove(data, size, mode, block, out.data(), &n);
  if (rc == QE_OK && n > out.size() / 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Sm2Key key;
  if (size < 2) return 0;
  const u32 modes[] = {PADDING_ZERO, PADDING_PKCS1_TYPE1, PADDING_PKCS1_TYPE2, PADDING_PKCS5, PADDING_TYPE9,
                       PADDING_ISO7816};
  u32 mode = modes[data[0] % 6], block = data[1];
  const u8 *body = data + 2;
  u32 len = u32(size - 2);
  Unframe(body, len, mode, mode <= PADDING_PKCS1_TYPE2 || mode == PADDING_TYPE9 ? len : block);

  BlkSymmCipherTag *ctx = nullptr;
  const u8 aesKey[16] = {1, 2, 3, 4};
  if (QeSymmCipherInit(0, SYMM_ALG_AES128, 16, aesKey, 16, nullptr, 0, data[0] & 1, 1, &ctx) == QE_OK) {
    std::vector<u8> out(len + 16);
    u32 n = u32(out.size());
    QeSymmCipherOperation(ctx, 0, out.data(), &n, body, len);
    QeSymmCipherRelease(ctx);
  }

  std::vector<u8> plain(len);
  u32 n = len;
  QeSm2Dec(key.d, body, len, plain.data(), &n);
  return 0;
}
