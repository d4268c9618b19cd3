// The published tables of function pointers: a 64-bit version word, the entries, a null end.
#pragma once

#include "karnelo/Bin/krn_types.h"

namespace Tokra {

using TableEntry = void (*)();

template <u32 Count>
struct FunctionTable {
  u64 version;
  TableEntry functions[Count + 1];
};

template <class F>
constexpr TableEntry Entry(F* function) {
  return reinterpret_cast<TableEntry>(function);
}

}  // namespace Tokra
