/*
 * Builds two constant tables from the one function list: a versioned record of typed pointers and
 * an array of address and name pairs. SlotGetFunctionList copies the first out through
 * CopyVersionedTable; SlotGetFunction walks the second until its null row.
 */
#include "slot/lib/slot_function_list.h"

#include <cstring>

#include "slot/lib/versioned_table.h"
#include "token/shared/slot_result.h"

namespace {

constexpr u32 kNameRoom = 72;
constexpr size_t kLongestName = 64;

struct NamedEntry {
  void *function;
  char name[kNameRoom];
};

const BlkSlotFunListTag kTable = {
    kSlotFunListSize,
    kSlotFunListVersion,
#define TALV_SLOT_ENTRY(index, name, params, args, xslot) &::name,
    TALV_SLOT_FUNCTIONS(TALV_SLOT_ENTRY)
#undef TALV_SLOT_ENTRY
    {nullptr, nullptr, nullptr},
};

// The name table, ended by a null row.
const NamedEntry sg_pblkFunTable[] = {
#define TALV_SLOT_NAMED(index, name, params, args, xslot) {reinterpret_cast<void *>(&::name), #name},
    TALV_SLOT_FUNCTIONS(TALV_SLOT_NAMED)
#undef TALV_SLOT_NAMED
    {nullptr, ""},
};

}  // namespace

QE_API u32 SlotGetFunctionList(BlkSlotFunListTag *list) {
  if (list == nullptr) return SLOT_ERR_INVALID_ARG;
  return qe::slot::CopyVersionedTable(&kTable, sizeof kTable, kSlotFunListVersion, list);
}

QE_API void *SlotGetFunction(const char *name) {
  // At most 65 bytes are scanned: a 64-byte name passes, while a longer or unterminated one is
  // refused before strcmp runs.
  if (name == nullptr || name[0] == 0 || strnlen(name, kLongestName + 1) > kLongestName) return nullptr;
  for (const NamedEntry *row = sg_pblkFunTable; row->function != nullptr || row->name[0] != 0; ++row)
    if (std::strcmp(row->name, name) == 0) return row->function;
  return nullptr;
}
