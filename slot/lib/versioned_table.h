// The copy rule of versioned tables of entry points ({u32 size, u32 version, pointers...}): the caller
// presets the size it knows; the provider zeroes that much of the caller's table, copies the smaller of the
// two sizes, stores that size, and stores its own version only when the caller declared at least the whole
// table (else the caller's version word stays).
#pragma once

#include "common/runtime/qe_types.h"

namespace qe::slot {

// A declared size below the two header words answers 0xE0603004 and writes nothing: the header itself
// would lie beyond what the caller declared.
u32 CopyVersionedTable(const void *table, u32 tableSize, u32 version, void *caller);

}  // namespace qe::slot
