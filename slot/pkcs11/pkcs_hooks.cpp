#include "slot/pkcs11/pkcs_hooks.h"

#include <atomic>


// The entries of this build; the empty ones select the built-in path or fail with 0xE0600003, as each
// consulting function says.
const BlkCustFunPkcsTag gc_blkCustFunPkcs = {
    sizeof(BlkCustFunPkcsTag),
    nullptr,  // [1]
    nullptr,  // [2]
    nullptr,  // [3]
    nullptr,  // [4]
    nullptr,  // [5]
    nullptr,  // [6]
    nullptr,  // [7]
    nullptr,  // [8]
    nullptr,  // [9]
    nullptr,  // [10]
    nullptr,  // [11]
    nullptr,  // [12]
    nullptr,  // [13]
    nullptr,  // [14]
    nullptr,  // [15]
    nullptr,  // [16]
    nullptr,  // [17]
    nullptr,  // [18]
    nullptr,  // [19]
    nullptr,  // [20]
    nullptr,  // [21]
    nullptr,  // [22]
    nullptr,  // [23]
    nullptr,  // [24]
    nullptr,  // [25]
};

namespace qe::pkcs11 {

namespace {
std::atomic<const BlkCustFunPkcsTag *> g_table{nullptr};
}  // namespace

const BlkCustFunPkcsTag &PkcsHooks() {
  const BlkCustFunPkcsTag *t = g_table.load(std::memory_order_acquire);
  return t != nullptr ? *t : gc_blkCustFunPkcs;
}

void SetPkcsHooksForTesting(const BlkCustFunPkcsTag *table) { g_table.store(table, std::memory_order_release); }

}  // namespace qe::pkcs11
