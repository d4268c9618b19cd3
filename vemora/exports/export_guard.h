// The boundary of every export: no exception crosses the C interface; any escaping one gives the export's
// failure result.
#pragma once

#include "vemora/vm_types.h"

namespace vemora {

template <typename Body>
int guarded(int failure, Body &&body) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace vemora
