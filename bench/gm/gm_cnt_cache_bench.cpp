// The GM container cache with 30 certificates of 1.5 KB cached (the load the cache is meant for): one find,
// one replacement and one delete-and-add each parse and rewrite the whole area. Target: well under 1 ms per
// operation.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "token/gm/gm_cnt_cache.h"
#include "token/gm/gm_context.h"

namespace {

constexpr u32 kCerts = 30, kCertSize = 1536;

struct Cache {
  std::vector<u8> block = std::vector<u8>(qe::gm::shm::kBlockSize);
  std::unique_ptr<BlkGMTokenMngInfoTag> ctx = std::make_unique<BlkGMTokenMngInfoTag>();
  std::vector<u8> cert = std::vector<u8>(kCertSize, 0x30);
  Cache() {
    std::memset(ctx.get(), 0, sizeof *ctx);
    ctx->block = block.data();
    ctx->secondArea = block.data() + qe::gm::shm::kSecondArea;
    ctx->blockSize = qe::gm::shm::kBlockSize;
    for (u32 i = 0; i < kCerts; ++i) gmCntCacheCertAdd(ctx.get(), 1 + i % 3, i, 2, cert.data(), kCertSize);
  }
};

void CacheFind(benchmark::State &state) {
  Cache c;
  std::vector<u8> out(kCertSize);
  for (auto _ : state) {
    u32 len = kCertSize;
    benchmark::DoNotOptimize(gmCntCacheCertFind(c.ctx.get(), 2, 28, 2, out.data(), &len));
  }
}
BENCHMARK(CacheFind);

void CacheReplace(benchmark::State &state) {
  Cache c;
  for (auto _ : state) benchmark::DoNotOptimize(gmCntCacheCertAdd(c.ctx.get(), 2, 28, 2, c.cert.data(), kCertSize));
}
BENCHMARK(CacheReplace);

void CacheDeleteAndAdd(benchmark::State &state) {
  Cache c;
  for (auto _ : state) {
    gmCntCacheCertDel(c.ctx.get(), 1, 0, 2);
    benchmark::DoNotOptimize(gmCntCacheCertAdd(c.ctx.get(), 1, 0, 2, c.cert.data(), kCertSize));
  }
}
BENCHMARK(CacheDeleteAndAdd);

}  // namespace
