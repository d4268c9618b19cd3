/*
 * Keeps items in a chain of nodes and reaches a node through the pointer that leads to it, either
 * list->first or the previous node's next, so the head needs no special case. Adding calls pick
 * such a link and pass it to ListNewNode, which stores the item by way of fnNew. Removing calls
 * pass theirs to ListDeleteNode, which hands the item to fnFree. Only these two change count.
 * Lookups by key run from the head through FindLink and stop at the first match.
 */
#include "common/runtime/qe_list.h"

#include <cstdlib>
#include <cstring>

#include "common/runtime/qe_result.h"
#include "common/runtime/random_source.h"

namespace {

constexpr u32 kIdMask = 0xFFFFFF;
constexpr u32 kMaxIdDraws = 0xF00000;

// A comparison passed by the caller wins over the list's own; with neither, the pointers
// themselves must be equal. The stored item is the first argument, the key the second.
bool Matches(const BlkListTag *list, QeListFunCompare compare, void *stored, void *key) {
  if (compare == nullptr) compare = list->fnCompare;
  return compare != nullptr ? compare(stored, key) == 0 : stored == key;
}

// The stored form of item: a copy-in through fnNew, or the pointer itself.
u32 StoredItem(const BlkListTag *list, void *item, void **stored) {
  *stored = list->fnNew != nullptr ? list->fnNew(item) : item;
  // NULL means failure only when fnNew made it; without fnNew a NULL item is stored as it is.
  return list->fnNew != nullptr && *stored == nullptr ? QE_ERR_NO_MEMORY : QE_OK;
}

// Makes a node holding the stored form of item and links it behind *link.
u32 ListNewNode(BlkListTag *list, BlkListNodeTag **link, void *item) {
  void *stored = nullptr;
  u32 rc = StoredItem(list, item, &stored);
  if (rc != QE_OK) return rc;
  auto *node = static_cast<BlkListNodeTag *>(std::calloc(1, sizeof(BlkListNodeTag)));
  if (node == nullptr) {
    // Only a copy made above is released; without fnNew the pointer still belongs to the caller,
    // and the list is unchanged.
    if (list->fnNew != nullptr) std::free(stored);
    return QE_ERR_NO_MEMORY;
  }
  node->item = stored;
  node->next = *link;
  *link = node;
  list->count++;
  return QE_OK;
}

// Unlinks the node at *link, frees its item through fnFree and frees the node.
void ListDeleteNode(BlkListTag *list, BlkListNodeTag **link) {
  // After the unlink, *link already leads to the following node, so a caller that loops must not
  // advance after a deletion.
  BlkListNodeTag *node = *link;
  *link = node->next;
  list->count--;
  if (list->fnFree != nullptr) list->fnFree(node->item);
  std::free(node);
}

// Returns the address of the pointer to the matching node, which lets the caller unlink it without
// knowing its predecessor; NULL when nothing matches.
BlkListNodeTag **FindLink(BlkListTag *list, void *key, QeListFunCompare compare) {
  for (BlkListNodeTag **link = &list->first; *link != nullptr; link = &(*link)->next) {
    if (Matches(list, compare, (*link)->item, key)) return link;
  }
  return nullptr;
}

// For an empty list this is &list->first. The walk covers the whole list, so each tail insert
// costs time linear in its length.
BlkListNodeTag **TailLink(BlkListTag *list) {
  BlkListNodeTag **link = &list->first;
  while (*link != nullptr) link = &(*link)->next;
  return link;
}

bool IdInUse(const BlkListTag *list, u32 id) {
  for (const BlkListNodeTag *node = list->first; node != nullptr; node = node->next) {
    u32 first = 0;
    if (node->item == nullptr) continue;
    // Every non-NULL item must have at least four readable bytes; memcpy avoids any demand on
    // their alignment. The top byte is ignored, so an item starting with 0x01000005 occupies id 5.
    std::memcpy(&first, node->item, sizeof first);
    if ((first & kIdMask) == id) return true;
  }
  return false;
}

}  // namespace

QE_API u32 QeListInit(BlkListTag **list, QeListFunNew fnNew, QeListFunFree fnFree, QeListFunCompare fnCompare) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  *list = static_cast<BlkListTag *>(std::calloc(1, sizeof(BlkListTag)));
  if (*list == nullptr) return QE_ERR_NO_MEMORY;
  (*list)->fnNew = fnNew;
  (*list)->fnFree = fnFree;
  (*list)->fnCompare = fnCompare;
  return QE_OK;
}

QE_API u32 QeListRelease(BlkListTag *list) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  while (list->first != nullptr) ListDeleteNode(list, &list->first);
  std::free(list);
  return QE_OK;
}

// Applies to later additions only. Items already stored stay as they are, yet fnFree will receive
// them too, so the two callbacks should be chosen together before the first add.
QE_API u32 QeListSetFunNew(BlkListTag *list, QeListFunNew fn) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  list->fnNew = fn;
  return QE_OK;
}

QE_API u32 QeListSetFunFree(BlkListTag *list, QeListFunFree fn) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  list->fnFree = fn;
  return QE_OK;
}

QE_API u32 QeListSetFunCompare(BlkListTag *list, QeListFunCompare fn) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  list->fnCompare = fn;
  return QE_OK;
}

// Puts the item at the head without looking for duplicates, so of several matching items the
// newest is found first.
QE_API u32 QeListAdd(BlkListTag *list, void *item) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  return ListNewNode(list, &list->first, item);
}

QE_API u32 QeListAddTail(BlkListTag *list, void *item) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  return ListNewNode(list, TailLink(list), item);
}

QE_API u32 QeListAddAscend(BlkListTag *list, void *item) {
  if (list == nullptr || item == nullptr) return QE_ERR_INVALID_PARAM;
  BlkListNodeTag **link = &list->first;
  // The comparison must give an order here, not just 0 for a match. Passing over equal items keeps
  // insertion order: a new 3 in 1, 3, 5 lands after the old 3. With no comparison the item goes to
  // the head.
  if (list->fnCompare != nullptr) {
    while (*link != nullptr && list->fnCompare((*link)->item, item) <= 0) link = &(*link)->next;
  }
  return ListNewNode(list, link, item);
}

// The answer is the stored pointer, which the list still holds; *item is left untouched when
// nothing matches.
QE_API u32 QeListFind(BlkListTag *list, void *key, void **item) {
  if (list == nullptr || item == nullptr) return QE_ERR_INVALID_PARAM;
  BlkListNodeTag **link = FindLink(list, key, nullptr);
  if (link == nullptr) return QE_ERR_NOT_FOUND;
  *item = (*link)->item;
  return QE_OK;
}

QE_API u32 QeListDelete(BlkListTag *list, void *key) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  BlkListNodeTag **link = FindLink(list, key, nullptr);
  if (link == nullptr) return QE_ERR_NOT_FOUND;
  ListDeleteNode(list, link);
  return QE_OK;
}

QE_API u32 QeListDeleteAll(BlkListTag *list, void *key, QeListFunCompare fnCompare) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  BlkListNodeTag **link = &list->first;
  while (*link != nullptr) {
    // A NULL key empties the list without calling a comparison.
    if (key == nullptr || Matches(list, fnCompare, (*link)->item, key)) {
      ListDeleteNode(list, link);
    } else {
      link = &(*link)->next;
    }
  }
  return QE_OK;
}

QE_API u32 QeListUpdate(BlkListTag *list, void *item) {
  if (list == nullptr) return QE_ERR_INVALID_PARAM;
  BlkListNodeTag **link = FindLink(list, item, nullptr);
  if (link == nullptr) return QeListAddTail(list, item);
  void *stored = nullptr;
  u32 rc = StoredItem(list, item, &stored);
  if (rc != QE_OK) return rc;
  void *old = (*link)->item;
  (*link)->item = stored;
  // Without fnNew, updating with a pointer the node already holds gives old == stored; freeing it
  // would leave the node with a dead item.
  if (list->fnFree != nullptr && old != stored) list->fnFree(old);
  return QE_OK;
}

// src keeps its nodes. If dst has no fnNew, both lists then hold the same pointers, so at most one
// may free them. A failure stops the merge, and items already taken over stay in dst.
QE_API u32 QeListMerge(BlkListTag *src, BlkListTag *dst) {
  if (src == nullptr || dst == nullptr) return QE_ERR_INVALID_PARAM;
  for (BlkListNodeTag *node = src->first; node != nullptr; node = node->next) {
    u32 rc = QeListUpdate(dst, node->item);
    if (rc != QE_OK) return rc;
  }
  return QE_OK;
}

QE_API u32 QeListTravel(BlkListTag *list, QeListFunTravel fn, void *context) {
  if (list == nullptr || fn == nullptr) return QE_ERR_INVALID_PARAM;
  for (BlkListNodeTag *node = list->first; node != nullptr; node = node->next) {
    // The node's next pointer is read after the callback returns, so fn must not delete the item
    // it is given. A non-zero answer ends the walk and is passed on.
    u32 rc = fn(node->item, context);
    if (rc != 0) return rc;
  }
  return QE_OK;
}

QE_API u32 QeListGetNext(BlkListTag *list, void *current, void **next) {
  if (list == nullptr || next == nullptr) return QE_ERR_INVALID_PARAM;
  *next = nullptr;
  if (list->first == nullptr) return QE_ERR_NO_MORE_ITEMS;
  const BlkListNodeTag *node = list->first;
  // current is matched by pointer identity, never through fnCompare, so it must be a stored
  // pointer, such as the one from the previous call. Each step searches again from the head.
  if (current != nullptr) {
    while (node != nullptr && node->item != current) node = node->next;
    if (node == nullptr) return QE_ERR_NOT_FOUND;
    node = node->next;
    if (node == nullptr) return QE_ERR_NO_MORE_ITEMS;
  }
  *next = node->item;
  return QE_OK;
}

// The id is only chosen, not reserved: until an item carrying it is added, another call can return
// the same one.
QE_API u32 QeListGenNewId(BlkListTag *list, u32 *id) {
  if (list == nullptr || id == nullptr) return QE_ERR_INVALID_PARAM;
  u32 draws = 0;
  for (;;) {
    u32 value = 0;
    do {
      if (draws++ >= kMaxIdDraws) return QE_ERR_NOT_NOW;  // the id space is (nearly) exhausted
      u32 rc = qe::DrawRandomBytes(&value, sizeof value);
      if (rc != QE_OK) return rc;
      // A draw of 0x12345678 becomes 0x345678. Zero and 0xFFFFFF are drawn again, and those draws
      // count towards the limit as well.
      value &= kIdMask;
    } while (value == 0 || value == kIdMask);
    if (!IdInUse(list, value)) {
      *id = value;
      return QE_OK;
    }
  }
}
