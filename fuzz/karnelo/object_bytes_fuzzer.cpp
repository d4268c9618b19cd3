// Objects as the on-card store hands them back: the byte form of attribute records is parsed into an object
// (defaults, certificate fields) and written out again; nothing may be read outside the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "karnelo/Bin/LGN30/lgnexcept.h"
#include "karnelo/P11Object.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const std::vector<uint8_t> bytes(data, data + size);  // exactly the object, nothing beyond
  Tokra::ObjectPtr object = Tokra::NewObject();
  try {
    object->CreateFromTLV(1, 1, bytes.data(), static_cast<Tokra::u32>(bytes.size()));
    const std::vector<uint8_t> again = object->GetBytesFilter();
    Tokra::ObjectPtr copy = Tokra::NewObject();
    copy->CreateFromTLV(1, 1, again.data(), static_cast<Tokra::u32>(again.size()));
  } catch (const LGN::CLgnException&) {
  }
  return 0;
}
