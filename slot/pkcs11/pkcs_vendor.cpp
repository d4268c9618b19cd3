/*
 * Defines the vendor constants as exported variables and answers queries about the extended
 * mechanism table. The lookups and the count walk the same table up to g_ulExMechListLen and pass
 * over entries whose mechanism is 0, so an entry can be emptied in place without moving the
 * others. Validity and information requests share one linear search, while enumeration packs the
 * non-empty entries into the caller's array. A nonzero g_ulExMechCount replaces the counted total
 * that callers are told, but does not limit the search.
 */
#include "slot/pkcs11/pkcs_vendor.h"

#include "slot/pkcs11/pkcs_types.h"

using namespace qe::pkcs11;

#define TALV_PKCS_DEFINE_CONSTANT(name, value) u64 name = value;
TALV_PKCS_VENDOR_CONSTANTS(TALV_PKCS_DEFINE_CONSTANT)
#undef TALV_PKCS_DEFINE_CONSTANT

namespace {
constexpr u64 kHwGenerate = 0x8001, kHwCipher = 0x60301, kHwDigest = 0x401, kHwGenerateKeyPair = 0x10001;
constexpr u64 kHwSignVerify = 0x2801;
}  // namespace

BlkPkcsExMechTag g_pblkExMechList[] = {
    {0x80000000, 0, 0, kHwGenerate},          {0x80000001, 16, 16, kHwCipher},
    {0x80000002, 16, 16, kHwCipher},          {0x8FFFFFFF, 16, 16, kHwCipher},
    {0x80000003, 16, 16, kHwCipher},          {0x80000010, 32, 32, kHwGenerate},
    {0x80000011, 32, 32, kHwCipher},          {0x80000012, 32, 32, kHwCipher},
    {0x80000013, 32, 32, kHwCipher},          {0x10005, 0, 0, kHwDigest},
    {0x10009, 0, 0, kHwGenerateKeyPair},      {0x10004, 256, 256, kHwSignVerify},
    {0x10002, 256, 256, kHwSignVerify},       {0x10001, 256, 256, kHwCipher},
    {0x10003, 256, 256, kHwCipher},
};
u64 g_ulExMechListLen = sizeof g_pblkExMechList / sizeof g_pblkExMechList[0];
u64 g_ulExMechCount = 0;

namespace {
const BlkPkcsExMechTag *FindMechanism(u64 mechanism) {
  // Zero marks an empty entry and is also the value of constants such as g_ulCkmSm4EcbPad, so
  // without this test a search for it could match an emptied entry.
  if (mechanism == 0) return nullptr;
  for (u64 i = 0; i < g_ulExMechListLen; ++i)
    if (g_pblkExMechList[i].mechanism == mechanism) return &g_pblkExMechList[i];
  return nullptr;
}
u64 NonEmptyEntries() {
  u64 n = 0;
  for (u64 i = 0; i < g_ulExMechListLen; ++i) n += g_pblkExMechList[i].mechanism != 0;
  return n;
}
}  // namespace

QE_API u32 P11IsValidExMechanism(u64 mechanism) { return FindMechanism(mechanism) != nullptr ? 1 : 0; }

QE_API u64 P11GetExMechanismCount() { return g_ulExMechCount != 0 ? g_ulExMechCount : NonEmptyEntries(); }

QE_API u32 P11EnumExMechanism(u64 *mechanisms, u64 *count) {
  if (count == nullptr) return kRvArgumentsBad;
  if (NonEmptyEntries() == 0) {
    *count = 0;
    return kRvOk;
  }
  // The room must hold every entry written, whatever the configured count says: mechanisms are packed, so
  // an empty entry in the middle of the table never moves a write past the caller's array.
  const u64 needed = P11GetExMechanismCount() > NonEmptyEntries() ? P11GetExMechanismCount() : NonEmptyEntries();
  // On entry *count is the array's room in entries; the table as defined, with no configured
  // count, needs 15. Too little room leaves *count unchanged, and a null array is refused, so this
  // function cannot be used to ask for the size.
  if (*count < needed) return kRvBufferTooSmall;
  if (mechanisms == nullptr) return kRvArgumentsBad;
  u64 n = 0;
  for (u64 i = 0; i < g_ulExMechListLen; ++i)
    if (g_pblkExMechList[i].mechanism != 0) mechanisms[n++] = g_pblkExMechList[i].mechanism;
  *count = P11GetExMechanismCount();
  return kRvOk;
}

QE_API u32 P11GetExMechanismInfo(u64 mechanism, u64 info[3]) {
  const BlkPkcsExMechTag *entry = FindMechanism(mechanism);
  if (entry == nullptr) return kRvMechanismInvalid;
  if (info == nullptr) return kRvArgumentsBad;
  info[0] = entry->minKeySize;
  info[1] = entry->maxKeySize;
  info[2] = entry->flags;
  return kRvOk;
}
