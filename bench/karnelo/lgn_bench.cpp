// Hash-map inserts and lookups (the object cache's workload), buffer growth and the cost of a traced command.
#include <benchmark/benchmark.h>

#include "karnelo/Bin/LGN30/lgnbuffer.h"
#include "karnelo/Bin/LGN30/lgncoll.h"
#include "karnelo/Bin/LGN30/lgntrace.h"

namespace {

// Times the map, the byte buffer and the trace object in three independent loops. Map and buffer
// are built anew in every iteration, so growth from empty is part of the figure, while the trace
// loop changes global trace settings and puts them back.
void MapInsertAndLookup(benchmark::State& state) {
  const auto n = static_cast<Tokra::u32>(state.range(0));
  for (auto _ : state) {
    LGN::CLgnMap<Tokra::u32, Tokra::u32> map;
    // The odd multiplier keeps the wrapped 32-bit keys distinct but scattered: 1 gives 2654435761
    // and 2 gives 1013904226.
    for (Tokra::u32 k = 0; k < n; ++k) map.SetAt(k * 2654435761u, k);
    Tokra::u32 found = 0, value = 0;
    for (Tokra::u32 k = 0; k < n; ++k) found += map.Lookup(k * 2654435761u, value);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * n * 2);
}
BENCHMARK(MapInsertAndLookup)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BufferAppendGrowth(benchmark::State& state) {
  const unsigned char chunk[64] = {};
  for (auto _ : state) {
    LGN::CByteBuffer buffer;
    // Appends 64 KB in 64-byte pieces with no size announced beforehand.
    for (int i = 0; i < 1024; ++i) buffer.Append(chunk, sizeof chunk);
    benchmark::DoNotOptimize(buffer.GetData());
  }
}
BENCHMARK(BufferAppendGrowth);

void Discard(const char*, size_t) {}

void TracedCommandDump(benchmark::State& state) {
  LGN::SetTraceSink(Discard);
  LGN::SetTraceEnabled(state.range(0) != 0);
  unsigned char command[261] = {};
  for (auto _ : state) {
    LGN::CTrace trace(__FILE__, __LINE__, LGN::g_TokenTrace, 3, 0, "Execute");
    trace.WriteHex(3, "Send Data to Slot id :1", command, sizeof command);
  }
  // The switch and the sink outlive this function, so both are reset for later benchmarks.
  LGN::SetTraceEnabled(false);
  LGN::SetTraceSink(nullptr);
}
BENCHMARK(TracedCommandDump)->Arg(0)->Arg(1);

}  // namespace
