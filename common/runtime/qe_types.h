// Basic types and the export marker shared by every layer of libtalvHelper.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t i32;
typedef int64_t i64;

// Marks a function or datum that libtalvHelper exports under its own, unmangled name. The name must also
// appear in an exports*.txt list of its folder, which feeds the library's version script.
#define QE_API extern "C" __attribute__((visibility("default")))
// Marks a C++ function, or a class whose members are exported, that libtalvHelper exports under its C++ name
// (in its namespace and class). The mangled name goes into an exports*.txt list as above.
#define QE_CXX_API __attribute__((visibility("default")))
