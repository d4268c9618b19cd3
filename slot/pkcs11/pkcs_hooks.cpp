/*
 * Holds the constant hook table and the pointer that decides which table is in force. PkcsHooks
 * returns the installed table, or gc_blkCustFunPkcs while the pointer is null, so callers always
 * get a table, though single entries in it may be null. Entries are positional and must stay in
 * the order of BlkCustFunPkcsTag.
 */
#include "slot/pkcs11/pkcs_hooks.h"

#include <atomic>

#include "slot/pkcs11/pkcs_platform_hooks.h"


// The entries of this build; the empty ones select the built-in path or fail with 0xE0600003, as each
// consulting function says.
const BlkCustFunPkcsTag gc_blkCustFunPkcs = {
    sizeof(BlkCustFunPkcsTag),
    PlatformPkcsGetDefaultCkaIdByLabel,  // [1]
    PlatformPkcsGenKeyPairBefore,  // [2]
    PlatformPkcsDecBefore,  // [3]
    PlatformPkcsImportKeyBefore,  // [4]
    PlatformPkcsSignBefore,  // [5]
    nullptr,  // [6]
    PlatformPkcsInitTokenBeforeV1,  // [7]
    PlatformPkcsFindKeysetForGenKeyPairByLabel,  // [8]
    PlatformPkcsFindKeysetForCreateCntObjByLabel,  // [9]
    PlatformPkcsFindKeysetForUnwrapByLabel,  // [10]
    nullptr,  // [11]
    PlatformPkcsCheckKeyPairLabelAndId,  // [12]
    nullptr,  // [13]
    nullptr,  // [14]
    nullptr,  // [15]
    nullptr,  // [16]
    nullptr,  // [17]
    nullptr,  // [18]
    nullptr,  // [19]
    PlatformPkcsVerifyPinStdWithFp,  // [20]
    PlatformPkcsImportKeyPairStd,  // [21]
    PlatformPkcsCntSignStd,  // [22]
    nullptr,  // [23]
    nullptr,  // [24]
    nullptr,  // [25]
};

namespace qe::pkcs11 {

namespace {
std::atomic<const BlkCustFunPkcsTag *> g_table{nullptr};
}  // namespace

const BlkCustFunPkcsTag &PkcsHooks() {
  // Acquire pairs with the release store in SetPkcsHooksForTesting: a thread that sees a new
  // pointer also sees the entries written before it was installed.
  const BlkCustFunPkcsTag *t = g_table.load(std::memory_order_acquire);
  return t != nullptr ? *t : gc_blkCustFunPkcs;
}

// Only the pointer is kept, so the table must outlive its use.
void SetPkcsHooksForTesting(const BlkCustFunPkcsTag *table) { g_table.store(table, std::memory_order_release); }

}  // namespace qe::pkcs11
