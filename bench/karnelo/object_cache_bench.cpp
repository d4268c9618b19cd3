// Lookups in the object cache: a template search over 64 session public keys (each with its names object),
// and a lookup by handle.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "karnelo/P11ObjectList.h"

namespace {

// Fills a cache with 64 public keys and times two ways of reaching them: a search by attributes
// and a fetch by handle. FilledCache does the filling in its constructor, before the timed loop,
// and keeps the handles for the second benchmark. Creation and search must use the same slot.
constexpr CK_SLOT_ID kSlot = 1;

struct FilledCache {
  Tokra::CP11ObjectList cache;
  std::vector<CK_OBJECT_HANDLE> handles;
  FilledCache() {
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    std::vector<Tokra::u8> modulus(128, 0xA5);
    Tokra::u8 exponent[] = {1, 0, 1};
    for (int i = 0; i < 64; ++i) {
      // Only this byte tells the keys apart; the other 127 stay 0xA5.
      modulus[0] = static_cast<Tokra::u8>(i);
      CK_ATTRIBUTE templ[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                              {CKA_MODULUS, modulus.data(), modulus.size()},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
      CK_OBJECT_HANDLE handle = 0;
      cache.CreateObject(kSlot, 1, templ, 3, &handle);
      handles.push_back(handle);
    }
  }
};

void FindByTemplate(benchmark::State& state) {
  FilledCache filled;
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  std::vector<Tokra::u8> modulus(128, 0xA5);
  // Matches the key created last, the one with i = 63.
  modulus[0] = 63;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_MODULUS, modulus.data(), modulus.size()}};
  CK_OBJECT_HANDLE found[4];
  for (auto _ : state) benchmark::DoNotOptimize(filled.cache.Find(kSlot, templ, 2, found, 4));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FindByTemplate);

void LookupByHandle(benchmark::State& state) {
  FilledCache filled;
  size_t i = 0;
  // Walks the handles in turn and wraps around: i = 64 fetches handle 0 again.
  for (auto _ : state) benchmark::DoNotOptimize(filled.cache.GetObject(filled.handles[i++ % filled.handles.size()]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LookupByHandle);

}  // namespace
