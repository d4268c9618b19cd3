// Marks around code that grows a std::vector. GCC 12 at -O3 reads the copy of the old elements on a
// reallocation as an access out of bounds when it knows the old size (-Warray-bounds, -Wstringop-overflow,
// -Wstringop-overread), a false positive of that compiler; the marks silence exactly these, only there, only
// for GCC. GCC applies them wherever the marked code is inlined.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define TALV_GCC_GROWTH_WARNINGS_OFF                          \
  _Pragma("GCC diagnostic push")                              \
  _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")        \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")   \
  _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")
#define TALV_GCC_GROWTH_WARNINGS_ON _Pragma("GCC diagnostic pop")
#else
#define TALV_GCC_GROWTH_WARNINGS_OFF
#define TALV_GCC_GROWTH_WARNINGS_ON
#endif
