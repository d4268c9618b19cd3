/*
 * Picks a bin count for a hash table from a list of primes and traces rehashes.
 */
#include "karnelo/Bin/LGN30/lgncoll.h"

#include <cmath>

#include "karnelo/Bin/LGN30/lgntrace.h"

namespace LGN {

namespace {
constexpr Tokra::u32 kPrimes[] = {
    17,      23,      29,      37,      41,      53,      67,       83,       103,      131,      163,     211,
    257,     331,     409,     521,     647,     821,      1031,     1291,     1627,     2053,     2591,    3251,
    4099,    5167,    6521,    8209,    10331,   13007,    16411,    20663,    26017,    32771,    41299,   52021,
    65537,   82571,   104033,  131101,  165161,  208067,   262147,   330287,   416147,   524309,   660563,  832291,
    1048583, 1321139, 1664543, 2097169, 2642257, 3329023, 4194319, 5284493, 6658049, 8388617, 10568993, 13316089};
}  // namespace

// Answers the first prime not below x, which relies on the list ascending: 100 gives 103, and 17
// or less gives 17. Above 13316089 x is merely rounded up, and from 4294967295 on the result is
// capped to stay within u32.
Tokra::u32 PickHashTableSize(double x) {
  for (Tokra::u32 prime : kPrimes) {
    if (prime >= x) return prime;
  }
  if (x >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<Tokra::u32>(std::ceil(x));
}

void TraceRehash(Tokra::u32 bins) {
  CTraceFileAndLineInfo(__FILE__, __LINE__)(lgnTraceGeneral, 7, "CLgnMap::Rehash: %u bins\n", bins);
}

}  // namespace LGN
