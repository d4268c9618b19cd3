// How far this process's peak resident memory rose while a call ran: what a test sees of a large buffer that
// the code under test should never have allocated and filled. ctest runs every test case in a process of its
// own, so the peak before the call is the fixture's.
#pragma once

#include <sys/resource.h>

namespace talv::testing {

template <class Call>
long PeakMemoryGrowthKiB(Call call) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  call();
  getrusage(RUSAGE_SELF, &after);
  return after.ru_maxrss - before.ru_maxrss;
}

// Growth below this is ordinary work; a certificate room sized by a hostile length of 128 MiB is far above it.
constexpr long kOrdinaryGrowthKiB = 32 * 1024;

}  // namespace talv::testing
