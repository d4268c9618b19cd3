/*
 * Finds a vendor by key-type code and wraps the dynamic loader so that the null handle of a failed
 * open can go through lookup and close harmlessly.
 */
#include "app/core/key_library.h"

#include <dlfcn.h>

namespace orvessa {

const KeyVendor* keyVendor(int code) {
  for (const KeyVendor& vendor : kKeyVendors) {
    if (vendor.code == code) return &vendor;
  }
  return nullptr;
}

void* openKeyLibrary(const std::filesystem::path& file) { return dlopen(file.c_str(), RTLD_LAZY); }

void* keyLibraryFunction(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

void closeKeyLibrary(void* library) {
  if (library) dlclose(library);
}

}  // namespace orvessa
