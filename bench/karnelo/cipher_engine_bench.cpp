// The cipher engine's token path: encrypting with the token's chained family 0x80110001 through the provider
// entries and the fake daemon. The token takes at most 400 bytes a command and every command is one token
// operation on a connection of its own, so 1 MB costs 2,622 connections; the counters give the token
// commands per encryption and the time of one.
#include <benchmark/benchmark.h>

#include <vector>

#include "karnelo/P11ObjectList.h"
#include "karnelo/P11TokenObjects.h"
#include "bench/karnelo/bench_daemon.h"

namespace {

constexpr Tokra::u32 kSlot = 1;
constexpr CK_MECHANISM_TYPE kChainedFamily = 0x80110001;

void TokenFamilyEncrypt(benchmark::State& state) {
  karnelo_bench::BenchDaemon served(kSlot);
  talv::sim::FakeTokraDaemon& daemon = served.daemon();
  {
    Tokra::ObjectPtr key = Tokra::NewObject();
    key->slot = kSlot;
    const CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    const std::vector<Tokra::u8> value(16, 0x3C);
    key->SetValue(CKA_KEY_TYPE, &type, sizeof type, true);
    key->SetValue(CKA_VALUE, value.data(), value.size(), true);
    const CK_OBJECT_HANDLE handle = Tokra::ObjectList().Add(key);

    const auto length = static_cast<Tokra::u32>(state.range(0));
    const std::vector<Tokra::u8> data(length, 0xA5);
    std::vector<Tokra::u8> cipher(length + 16);
    std::vector<Tokra::u8> iv(16, 0x11);
    CK_MECHANISM mechanism = {kChainedFamily, iv.data(), iv.size()};
    const size_t before = daemon.Requests(kSlot).size();
    for (auto _ : state) {
      Tokra::CK_DEVALG_DATA context{};
      P11_TOKEN_EncryptInit(&context, &mechanism, handle);
      context.slot = kSlot;
      Tokra::u32 written = static_cast<Tokra::u32>(cipher.size());
      if (P11_TOKEN_EncryptUpdate(&context, data.data(), length, cipher.data(), &written) != 0) {
        state.SkipWithError("the token refused a piece");
        break;
      }
      Tokra::u32 tail = static_cast<Tokra::u32>(cipher.size()) - written;
      P11_TOKEN_EncryptFinal(&context, cipher.data() + written, &tail);
      benchmark::DoNotOptimize(cipher.data());
    }
    state.counters["token_commands"] =
        static_cast<double>(daemon.Requests(kSlot).size() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    Tokra::ObjectList().Remove(handle);
  }
}
BENCHMARK(TokenFamilyEncrypt)->Arg(400)->Arg(16 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
