// Basic types and the export marker of libVEMOUkeyAPI. The library is delivered alone, so it keeps its own
// small set of definitions instead of sharing another library's headers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vemora {
using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i32 = int32_t;
}  // namespace vemora

// Marks a C function that the library exports under its own, unmangled name. The name must also appear in
// vemora/exports*.txt, which feeds the library's version script.
#define VM_API extern "C" __attribute__((visibility("default")))
// Marks a C++ function or class that the library exports under its mangled name.
#define VM_EXPORT __attribute__((visibility("default")))
