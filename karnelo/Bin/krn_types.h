// Fixed-width types and the export marker of KRN_TALV_Dll.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tokra {
using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using i32 = int32_t;
using i64 = int64_t;
}  // namespace Tokra

// Marks a function that KRN_TALV_Dll exports under its own, unmangled name. The name must also appear in
// karnelo/exports*.txt, which feeds the library's version script.
#define KRN_API extern "C" __attribute__((visibility("default")))
// Marks a C++ name (a class's members, a variable) that KRN_TALV_Dll exports under its mangled name, which
// must also appear in karnelo/exports-cxx.txt.
#define KRN_CXX_API __attribute__((visibility("default")))
