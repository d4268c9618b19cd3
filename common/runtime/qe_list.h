// A singly linked list of opaque item pointers with optional copy-in, free and compare callbacks. Its main
// use is as a handle registry: QeListGenNewId draws random 24-bit ids that no item carries yet (an item's
// id is the low 24 bits of its first u32). The list has no lock; callers serialise access.
#pragma once

#include "common/runtime/qe_types.h"

typedef void *(*QeListFunNew)(void *item);           // item -> stored item; NULL = out of memory
typedef void (*QeListFunFree)(void *stored);
typedef int (*QeListFunCompare)(void *stored, void *key);  // 0 = match
typedef u32 (*QeListFunTravel)(void *stored, void *context);

struct BlkListNodeTag {
  void *item;
  BlkListNodeTag *next;
};

struct BlkListTag {
  u32 count;
  BlkListNodeTag *first;
  QeListFunNew fnNew;          // NULL: the item pointer itself is stored
  QeListFunFree fnFree;        // NULL: items are not freed
  QeListFunCompare fnCompare;  // NULL: items match by pointer identity
};

QE_API u32 QeListInit(BlkListTag **list, QeListFunNew fnNew, QeListFunFree fnFree, QeListFunCompare fnCompare);
QE_API u32 QeListRelease(BlkListTag *list);
QE_API u32 QeListSetFunNew(BlkListTag *list, QeListFunNew fn);
QE_API u32 QeListSetFunFree(BlkListTag *list, QeListFunFree fn);
QE_API u32 QeListSetFunCompare(BlkListTag *list, QeListFunCompare fn);
QE_API u32 QeListAdd(BlkListTag *list, void *item);
QE_API u32 QeListAddTail(BlkListTag *list, void *item);
QE_API u32 QeListAddAscend(BlkListTag *list, void *item);
QE_API u32 QeListFind(BlkListTag *list, void *key, void **item);
QE_API u32 QeListDelete(BlkListTag *list, void *key);
QE_API u32 QeListDeleteAll(BlkListTag *list, void *key, QeListFunCompare fnCompare);
// Replaces the first item matching item with a copy-in of it (or adds it at the tail). The copy is made
// before the old item is freed, so a failing copy-in leaves the list as it was.
QE_API u32 QeListUpdate(BlkListTag *list, void *item);
QE_API u32 QeListMerge(BlkListTag *src, BlkListTag *dst);
QE_API u32 QeListTravel(BlkListTag *list, QeListFunTravel fn, void *context);
QE_API u32 QeListGetNext(BlkListTag *list, void *current, void **next);
QE_API u32 QeListGenNewId(BlkListTag *list, u32 *id);
