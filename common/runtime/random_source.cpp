#include "common/runtime/random_source.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

#include "common/runtime/qe_result.h"

// The library's own generator. Declared weak so that the runtime does not depend on the crypto layer: in
// libtalvHelper it is always there; a program that links only the runtime falls back to the kernel.
extern "C" u32 tinyRandBytesEx(u8 *out, u32 len) __attribute__((weak));

namespace qe {
namespace {

u32 SystemRandomBytes(void *out, size_t len) {
  u8 *p = static_cast<u8 *>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return QE_ERR_RANDOM;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return QE_OK;
}

u32 LibraryRandomBytes(void *out, size_t len) {
  u8 *p = static_cast<u8 *>(out);
  while (len > 0) {
    const u32 piece = len > 0x10000 ? 0x10000u : static_cast<u32>(len);
    if (tinyRandBytesEx(p, piece) != QE_OK) return QE_ERR_RANDOM;
    p += piece;
    len -= piece;
  }
  return QE_OK;
}

std::atomic<RandomSourceFn> g_source{nullptr};

}  // namespace

u32 DrawRandomBytes(void *out, size_t len) {
  if (out == nullptr && len != 0) return QE_ERR_INVALID_PARAM;
  RandomSourceFn source = g_source.load(std::memory_order_acquire);
  if (source != nullptr) return source(out, len);
  return tinyRandBytesEx != nullptr ? LibraryRandomBytes(out, len) : SystemRandomBytes(out, len);
}

RandomSourceFn InstallRandomSource(RandomSourceFn source) { return g_source.exchange(source); }

}  // namespace qe
