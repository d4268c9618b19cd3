// Finding, replacing and deleting items of the GM context's lists by a compare callback of the caller's
// choice (an item matches when the callback answers 0).
#pragma once

#include "common/runtime/qe_list.h"
#include "common/runtime/qe_result.h"

namespace qe::gm {

template <typename Item>
Item *FindItem(BlkListTag *list, Item *key, QeListFunCompare compare) {
  if (list == nullptr) return nullptr;
  QeListSetFunCompare(list, compare);
  void *found = nullptr;
  return QeListFind(list, key, &found) == 0 ? static_cast<Item *>(found) : nullptr;
}

// Replaces the matching item with a copy of key, or adds one at the tail.
inline u32 UpdateItem(BlkListTag *list, void *key, QeListFunCompare compare) {
  if (list == nullptr) return QE_ERR_INVALID_DATA;
  QeListSetFunCompare(list, compare);
  return QeListUpdate(list, key);
}

// The list's 0xE0600008 when nothing matches.
inline u32 DeleteItem(BlkListTag *list, void *key, QeListFunCompare compare) {
  if (list == nullptr) return QE_ERR_NOT_FOUND;
  QeListSetFunCompare(list, compare);
  return QeListDelete(list, key);
}

}  // namespace qe::gm
