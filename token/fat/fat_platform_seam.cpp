#include "token/fat/fat_platform_seam.h"

#include <atomic>

#include "common/runtime/qe_result.h"

namespace qe::fat {

namespace {
std::atomic<ProductConfigSource> g_source{nullptr};
}

void SetProductConfigSource(ProductConfigSource source) { g_source = source; }

u32 GetProductConfig(BlkFatProductCfgTag *out) {
  ProductConfigSource s = g_source.load();
  if (s == nullptr) return QE_ERR_INVALID_DATA;
  if (out == nullptr) return QE_ERR_INVALID_PARAM;
  *out = BlkFatProductCfgTag{};
  return s(out);
}

}  // namespace qe::fat
