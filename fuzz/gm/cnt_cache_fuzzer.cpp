// The GM container cache over an area another process could have written: the input becomes the area's
// length word and records, then a find, an add, a delete and a private-object sweep run over it. Whatever
// the area claims, every operation must end with a result code, never read or write past the area, and
// leave a length word the area can hold.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  namespace shm = qe::gm::shm;
  static std::vector<u8> block(shm::kBlockSize);
  static auto ctx = std::make_unique<BlkGMTokenMngInfoTag>();
  std::memset(ctx.get(), 0, sizeof *ctx);
  std::memset(block.data() + shm::kSecondArea, 0, shm::kBlockSize - shm::kSecondArea);
  ctx->block = block.data();
  ctx->secondArea = block.data() + shm::kSecondArea;
  ctx->blockSize = shm::kBlockSize;
  const size_t n = size < shm::kBlockSize - shm::kSecondArea ? size : shm::kBlockSize - shm::kSecondArea;
  if (n != 0) std::memcpy(ctx->secondArea, data, n);
  u8 out[64];
  u32 len = sizeof out;
  gmCntCacheCertFind(ctx.get(), 1, 1, 2, out, &len);
  const u8 value[3] = {1, 2, 3};
  gmCntCacheCertAdd(ctx.get(), 1, 2, 2, value, sizeof value);
  gmCntCacheCntObjDel(ctx.get(), 1, 1, 2, 1);
  gmCntCacheDeletePrivate(ctx.get());
  u32 l;
  std::memcpy(&l, ctx->secondArea, 4);
  if (l > kGMCntCacheLimit) __builtin_trap();
  return 0;
}
