// Flat attribute lists from front ends and from attribute objects on tokens: every helper that walks a list
// (lookups, removal, the stored copy, the key readers) on arbitrary bytes, with the list in a buffer of
// exactly its size so that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/crypto/qe_asym_key.h"
#include "slot/pkcs11/pkcs_attributes.h"
#include "slot/pkcs11/pkcs_key_attrs.h"
#include "slot/pkcs11/pkcs_vendor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) return 0;
  std::vector<u8> list(data, data + size);
  const u32 n = static_cast<u32>(size);
  const u32 types[] = {CKA_CLASS, CKA_LABEL, CKA_ID, CKA_VALUE, CKA_MODULUS, static_cast<u32>(g_ulCkaSm2X)};
  for (u32 type : types) {
    const u8 *value = nullptr;
    u32 length = 0;
    if (PkcsFindAttrPtr(list.data(), n, type, &value, &length) == 0 && length != 0) {
      volatile u8 sink = value[length - 1];
      (void)sink;
    }
    u8 room[256];
    length = sizeof room;
    PkcsFindAttrData(list.data(), n, type, room, &length);
  }
  IsObjectPrivate(list.data(), n);

  auto key = std::make_unique<BlkAsymKeyTag>();
  PkcsGetPubKeyFromAttr(list.data(), n, key.get());
  GetCosPriKeyFromAttrs(list.data(), n, key.get());

  for (u32 objectClass : {2u, 3u}) {
    std::vector<u8> out(size);
    u32 length = n;
    const u32 rc = CopyObjectAttrExceptValue(out.data(), &length, list.data(), n, objectClass);
    if (rc == 0 && length > n) __builtin_trap();
  }
  u32 newLength = 0;
  if (RemoveAttr(CKA_LABEL, list.data(), n, &newLength) == 0 && newLength > n) __builtin_trap();
  return 0;
}
