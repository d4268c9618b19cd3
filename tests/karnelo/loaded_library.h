// KRN_TALV_Dll loaded once per test suite with dlopen, as an outside caller loads it, and its exports found
// by name.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace karnelo_test {

class LoadedLibrary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle = dlopen(KRN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  static void TearDownTestSuite() { dlclose(handle); }

  template <class Fn>
  static Fn Export(const char* name) {
    void* symbol = dlsym(handle, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<Fn>(symbol);
  }

  static inline void* handle = nullptr;
};

}  // namespace karnelo_test
