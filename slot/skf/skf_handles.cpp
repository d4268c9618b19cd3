/*
 * Keeps the records of open SKF handles and turns a handle back into its record for the length of
 * one call. A new record gets a random id and joins the list of its kind. A later call resolves
 * the handle to a slot, locks that slot, looks the record up again and, on request, compares the
 * token's random value with the one kept at connect. Closing takes a record and its dependants off
 * the lists under the list mutex and releases their token resources once that mutex is free.
 */
#include "slot/skf/skf_handles.h"

#include <cstring>
#include <functional>
#include <random>
#include <utility>

#include "common/runtime/qe_memory.h"
#include "common/runtime/qe_result.h"
#include "token/shared/slot_result.h"
#include "slot/skf/skf_registry.h"
#include "slot/skf/skf_result.h"
#include "slot/xslot/xslot.h"

namespace qe::skf {

namespace {

constexpr u32 kIdMask = 0xFFFFFF;
// Bounds the search, so that a crowded list ends in QE_ERR_NO_MORE_ITEMS and not in an endless
// loop: 0xF00000 is 15728640 draws.
constexpr u32 kIdDraws = 0xF00000;
constexpr u32 kNoTimeLimit = 0xFFFFFFFF;

using ListLock = std::unique_lock<std::recursive_mutex>;

// The list mutex, or an empty lock when the state is not started (no handle can exist then).
ListLock LockLists(BlkSkfGlobalTag &g) {
  return g.listMutex ? ListLock(*g.listMutex) : ListLock();
}

// A device record is its own device. This plain overload wins over the template for it, so callers
// can treat all record types alike.
u64 DeviceOf(const BlkSkfDevNodeTag &node) { return node.handle; }
template <class Node>
u64 DeviceOf(const Node &node) {
  return node.device;
}

// A random id from 1 to 0xFFFFFE that no record of the list carries. Called under the list mutex.
template <class Node>
u32 GenNewId(const SkfList<Node> &list, u32 *id) {
  // The function is a template, so there is one generator per record type. The list mutex guards
  // it, as mt19937 has no locking of its own.
  static std::mt19937 generator{std::random_device{}()};
  // Id 0 is left out because the device kind is 0 too: a device handle with id 0 would be the
  // value 0, which means no handle.
  std::uniform_int_distribution<u32> draw(1, kIdMask - 1);
  for (u32 i = 0; i < kIdDraws; ++i) {
    const u32 candidate = draw(generator);
    if (!list.HasId(candidate)) {
      *id = candidate;
      return 0;
    }
  }
  return QE_ERR_NO_MORE_ITEMS;
}

// Drawing the id and inserting the record happen under one hold of the mutex, so two threads
// cannot both take the same free id. Kind and id make up the value: a container (kind 2) with id
// 0x00ABCD becomes 0x0200ABCD.
template <class Node>
u32 NewHandle(Node node, u64 *handle) {
  BlkSkfGlobalTag &g = SkfGlobal();
  ListLock lock = LockLists(g);
  if (!lock.owns_lock()) return SAR_NOTINITIALIZEERR;
  SkfList<Node> &list = SkfListOf<Node>(g);
  u32 id = 0;
  if (u32 rc = GenNewId(list, &id); rc != 0) return rc;
  node.handle = (static_cast<u64>(Node::kKind) << 24) | id;
  list.PushFront(std::make_shared<Node>(node));
  if (handle != nullptr) *handle = node.handle;
  return 0;
}

// Calls f with the list of the handle's kind.
template <class F>
auto WithList(BlkSkfGlobalTag &g, u32 kind, F &&f) {
  switch (kind) {
    case SKF_HANDLE_DEV: return f(g.devices);
    case SKF_HANDLE_APP: return f(g.applications);
    case SKF_HANDLE_CNT: return f(g.containers);
    case SKF_HANDLE_HASH: return f(g.hashes);
    case SKF_HANDLE_KEY: return f(g.keys);
    case SKF_HANDLE_MAC: return f(g.macs);
    // Whatever is not one of the six kinds above lands here, so a handle value must have passed
    // ValidHandleValue before its kind is used.
    default: return f(g.agreements);
  }
}

// Records removed from their lists; their token resources are released when this goes, outside the list
// mutex, so that a release that needs the slot lock never waits while holding the list mutex.
class Removed {
 public:
  Removed() = default;
  Removed(const Removed &) = delete;
  Removed &operator=(const Removed &) = delete;
  ~Removed() {
    for (auto &release : releases_) release();
  }
  template <class Node, class Pred>
  void Take(SkfList<Node> &list, Pred &&pred) {
    list.TakeIf(pred, [this](std::shared_ptr<Node> node) {
      // The closure shares ownership of the record, which therefore lives until its release has
      // run. Releases run in the order in which the records were taken.
      releases_.emplace_back([node = std::move(node)] { SkfReleaseNode(*node); });
    });
  }

 private:
  std::vector<std::function<void()>> releases_;
};

// Runs take(g, removed) under the list mutex; the removed records are released after the mutex is free.
template <class Take>
u32 RemoveRecords(Take &&take) {
  BlkSkfGlobalTag &g = SkfGlobal();
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // free before the releases run even when take throws.
  Removed removed;
  ListLock lock = LockLists(g);
  if (!lock.owns_lock()) return SAR_INVALIDHANDLEERR;
  // Taking nothing is no error: a handle that matches no record still gives 0.
  take(g, removed);
  lock = ListLock();
  return 0;
}

// The kind test lets 0x06000001 through and stops 0x07000001. The 32-bit bound is needed as well,
// because SkfHandleKind cuts its result to u32: a value with only bit 56 and a low id set would
// otherwise pass as kind 0.
bool ValidHandleValue(u64 handle) {
  return handle != 0 && handle <= 0xFFFFFFFFu && SkfHandleKind(handle) < kSkfHandleKinds;
}

// Why the slot could not be locked: the token left (SAR_DEVICE_REMOVED) or another caller held it too long.
u32 LockFailure(u32 slot, u32 rc) {
  if (rc != SLOT_ERR_NO_TOKEN) return rc;
  u32 ids[32] = {}, count = 32;
  if (XSlotList(1, ids, &count) != 0) return SAR_DEVICE_REMOVED;
  // The second bound keeps the scan inside ids whatever count comes back.
  for (u32 i = 0; i < count && i < 32; ++i) {
    if (ids[i] == slot) return SAR_TIMEOUTERR;
  }
  return SAR_DEVICE_REMOVED;
}

// Locks the slot of a resolved handle. Without the device check a failed lock is no failure: handles are
// closed after their token went away, and closing never needs the token.
u32 LockForCall(u32 slot, u32 timeoutMs, bool checkDevice, u32 *lockWord) {
  const u32 rc = SkfDevLock(slot, timeoutMs, lockWord);
  if (rc == 0 || !checkDevice) return 0;
  return LockFailure(slot, rc);
}

// With the slot locked: the device record of deviceHandle still names this slot and the token in it is
// still the one that was connected.
u32 CheckDevice(u64 deviceHandle, u32 slot) {
  BlkSkfGlobalTag &g = SkfGlobal();
  // The list mutex is held for the lookup only. The shared pointer keeps the record alive while
  // the token is asked for its value.
  std::shared_ptr<BlkSkfDevNodeTag> device;
  {
    ListLock lock = LockLists(g);
    if (lock.owns_lock()) device = g.devices.Find(deviceHandle);
  }
  if (device == nullptr || device->slot != slot) return SAR_INVALIDHANDLEERR;
  u64 magic = 0;
  if (u32 rc = SkfGetDevSlotMagic(slot, &magic); rc != 0) return rc == SLOT_ERR_NO_TOKEN ? SAR_DEVICE_REMOVED : rc;
  return magic == device->magic ? 0 : SAR_DEVICE_REMOVED;
}

// Looks the handle up twice: first to learn which slot to lock, then again with the slot locked,
// since another thread can close the handle during the wait. A failure after the lock was taken
// leaves it held and recorded in *lockWord, so the caller has to unlock on errors too. *node is
// filled only on success.
template <class Node>
u32 GetInfoEx(u64 handle, bool checkDevice, u32 timeoutMs, std::shared_ptr<Node> *node, u32 *lockWord) {
  if (node == nullptr || lockWord == nullptr) return SAR_INVALIDPARAMERR;
  *node = nullptr;
  u32 slot = 0, kind = 0;
  u64 device = 0;
  if (u32 rc = SkfHandleGetSlotId(handle, &slot, &device, &kind); rc != 0) return rc;
  // Tested before locking, so a handle of the wrong kind never waits for the slot.
  if (kind != Node::kKind) return SAR_INVALIDHANDLEERR;
  if (u32 rc = LockForCall(slot, timeoutMs, checkDevice, lockWord); rc != 0) return rc;
  std::shared_ptr<Node> found = SkfFindNode<Node>(handle);
  if (found == nullptr) return SAR_INVALIDHANDLEERR;
  if (checkDevice) {
    if (u32 rc = CheckDevice(DeviceOf(*found), slot); rc != 0) return rc;
  }
  *node = std::move(found);
  return 0;
}

}  // namespace

// Runs for copies as well, such as the by-value arguments of SkfNewKeyHandle and NewHandle, so
// these are wiped when they go.
BlkSkfKeyNodeTag::~BlkSkfKeyNodeTag() {
  QeMemSafeClear(key, sizeof key);
  QeMemSafeClear(held, sizeof held);
}

void SkfReleaseNode(BlkSkfHashNodeTag &node) {
  // The field is zeroed as the context is given back, so a second release of the same shared
  // record does nothing.
  if (node.slotHash != 0) XSlotHashRelease(std::exchange(node.slotHash, 0u));
}

// When a container, application or device is closed, the slot key is destroyed here and the result
// is dropped; after CloseKey slotKey is already 0. The key bytes are wiped now and not left to the
// destructor, which waits until the last holder lets go of the record.
void SkfReleaseNode(BlkSkfKeyNodeTag &node) {
  if (node.slotKey != 0) XSlotSKeyDestroy(std::exchange(node.slotKey, u64{0}));
  QeMemSafeClear(node.key, sizeof node.key);
  QeMemSafeClear(node.held, sizeof node.held);
}

// Dependants are taken first, so their releases run before those of the records they hang on. This
// also runs after a start that failed before the list mutex existed: the lock is then empty and
// there are no records to take.
void SkfRegistryClear(BlkSkfGlobalTag &g) {
  Removed removed;
  ListLock lock = LockLists(g);
  auto all = [](const auto &) { return true; };
  removed.Take(g.agreements, all);
  removed.Take(g.macs, all);
  removed.Take(g.keys, all);
  removed.Take(g.hashes, all);
  removed.Take(g.containers, all);
  removed.Take(g.applications, all);
  removed.Take(g.devices, all);
  lock = ListLock();  // the releases run after the list mutex is free
}

u32 SkfNewDevHandle(BlkSkfDevNodeTag node, u64 *handle) { return NewHandle(node, handle); }
u32 SkfNewAppHandle(BlkSkfAppNodeTag node, u64 *handle) { return NewHandle(node, handle); }
u32 SkfNewCntHandle(BlkSkfCntNodeTag node, u64 *handle) { return NewHandle(node, handle); }
u32 SkfNewHashHandle(BlkSkfHashNodeTag node, u64 *handle) { return NewHandle(node, handle); }
u32 SkfNewKeyHandle(BlkSkfKeyNodeTag node, u64 *handle) { return NewHandle(node, handle); }
u32 SkfNewMacHandle(BlkSkfMacNodeTag node, u64 *handle) { return NewHandle(node, handle); }
u32 SkfNewAgreeHandle(BlkSkfAgreeNodeTag node, u64 *handle) { return NewHandle(node, handle); }

u32 SkfHandleGetSlotId(u64 handle, u32 *slot, u64 *deviceHandle, u32 *kind) {
  // These two outputs are zeroed up front, but *slot is written only on success, so a caller must
  // not read it after an error.
  if (deviceHandle != nullptr) *deviceHandle = 0;
  if (kind != nullptr) *kind = 0;
  if (!ValidHandleValue(handle)) return SAR_INVALIDHANDLEERR;
  BlkSkfGlobalTag &g = SkfGlobal();
  ListLock lock = LockLists(g);
  if (!lock.owns_lock()) return SAR_INVALIDHANDLEERR;
  return WithList(g, SkfHandleKind(handle), [&](auto &list) -> u32 {
    auto node = list.Find(handle);
    if (node == nullptr) return SAR_INVALIDHANDLEERR;
    if (slot != nullptr) *slot = node->slot;
    if (deviceHandle != nullptr) *deviceHandle = DeviceOf(*node);
    if (kind != nullptr) *kind = SkfHandleKind(handle);
    return 0;
  });
}

u32 SkfGetDevSlotId(u64 handle, u32 *slot) { return SkfHandleGetSlotId(handle, slot, nullptr); }

u32 SkfGetDevSlotMagic(u32 slot, u64 *magic) {
  u8 value[8] = {};
  u32 len = sizeof value;
  if (u32 rc = XSlotGetParamEx(slot, 12, value, &len, 0); rc != 0) return rc;
  // Any other length is refused, so a partly filled value is never compared with the one from the
  // connect.
  if (len != sizeof value) return SAR_FAIL;
  std::memcpy(magic, value, sizeof value);
  return 0;
}

u32 SkfDevLock(u32 slot, u32 timeoutMs, u32 *lockWord) {
  if (lockWord == nullptr) return SAR_INVALIDPARAMERR;
  // Bit 0 means this call already holds the lock, so it is not taken twice. The word is read
  // before it is written and must therefore start at 0. Slot 3 gives 0x03000001, and SkfDevUnLock
  // gets the 3 back by shifting right 24 bits.
  if ((*lockWord & 1u) != 0) return 0;
  if (u32 rc = XSlotLockTimeout(slot, timeoutMs); rc != 0) return rc;
  *lockWord = (slot << 24) | 1u;
  return 0;
}

u32 SkfDevUnLock(u32 *lockWord) {
  if (lockWord == nullptr) return SAR_INVALIDPARAMERR;
  if ((*lockWord & 1u) != 0) {
    // On failure the word keeps its value, so the lock still counts as held.
    if (u32 rc = XSlotUnlock(*lockWord >> 24); rc != 0) return rc;
  }
  *lockWord = 0;
  return 0;
}

template <class Node>
std::shared_ptr<Node> SkfFindNode(u64 handle) {
  BlkSkfGlobalTag &g = SkfGlobal();
  ListLock lock = LockLists(g);
  if (!lock.owns_lock()) return nullptr;
  return SkfListOf<Node>(g).Find(handle);
}

template <class Node>
u32 SkfHandleGetInfoEx(u64 handle, bool checkDevice, std::shared_ptr<Node> *node, u32 *lockWord) {
  return GetInfoEx(handle, checkDevice, kNoTimeLimit, node, lockWord);
}

u32 SkfGetDevInfoEx(u64 handle, bool checkDevice, u32 timeoutMs, std::shared_ptr<BlkSkfDevNodeTag> *node,
                    u32 *lockWord) {
  return GetInfoEx(handle, checkDevice, timeoutMs, node, lockWord);
}

#define TALV_SKF_NODE_TEMPLATES(Node)                                                                       \
  template std::shared_ptr<Node> SkfFindNode<Node>(u64);                                                 \
  template u32 SkfHandleGetInfoEx<Node>(u64, bool, std::shared_ptr<Node> *, u32 *);
// The template bodies exist only in this source file, so each record type needs its instantiation
// here for other files to link. A new kind needs a line too.
TALV_SKF_NODE_TEMPLATES(BlkSkfDevNodeTag)
TALV_SKF_NODE_TEMPLATES(BlkSkfAppNodeTag)
TALV_SKF_NODE_TEMPLATES(BlkSkfCntNodeTag)
TALV_SKF_NODE_TEMPLATES(BlkSkfHashNodeTag)
TALV_SKF_NODE_TEMPLATES(BlkSkfKeyNodeTag)
TALV_SKF_NODE_TEMPLATES(BlkSkfMacNodeTag)
TALV_SKF_NODE_TEMPLATES(BlkSkfAgreeNodeTag)
#undef TALV_SKF_NODE_TEMPLATES

namespace {

// Removes the dependants of a container (session keys, MAC and agreement handles) under the list mutex.
void TakeCntDependants(BlkSkfGlobalTag &g, Removed &removed, u64 cnt) {
  // cnt has to be a real handle: keys without a container carry 0 in this field, so 0 would match
  // them.
  auto under = [cnt](const auto &node) { return node.container == cnt; };
  removed.Take(g.agreements, under);
  removed.Take(g.macs, under);
  removed.Take(g.keys, under);
}

// Hash records have no application or container field, so they stay open here and go with their
// device or their own handle.
void TakeAppDependants(BlkSkfGlobalTag &g, Removed &removed, u64 app) {
  auto under = [app](const auto &node) { return node.application == app; };
  removed.Take(g.agreements, under);
  removed.Take(g.macs, under);
  removed.Take(g.keys, under);
  removed.Take(g.containers, under);
}

template <class Node>
auto Is(u64 handle) {
  return [handle](const Node &node) { return node.handle == handle; };
}

}  // namespace

// Dependants are found by their device field and not by walking applications and containers, so
// hashes and keys made directly on the device handle go too. All of it happens under one hold of
// the list mutex.
u32 SkfCloseDevHandle(u64 handle) {
  return RemoveRecords([handle](BlkSkfGlobalTag &g, Removed &removed) {
    auto under = [handle](const auto &node) { return node.device == handle; };
    removed.Take(g.agreements, under);
    removed.Take(g.macs, under);
    removed.Take(g.keys, under);
    removed.Take(g.hashes, under);
    removed.Take(g.containers, under);
    removed.Take(g.applications, under);
    removed.Take(g.devices, Is<BlkSkfDevNodeTag>(handle));
  });
}

u32 SkfCloseAppHandle(u64 handle) {
  return RemoveRecords([handle](BlkSkfGlobalTag &g, Removed &removed) {
    TakeAppDependants(g, removed, handle);
    removed.Take(g.applications, Is<BlkSkfAppNodeTag>(handle));
  });
}

u32 SkfCloseCntHandle(u64 handle) {
  return RemoveRecords([handle](BlkSkfGlobalTag &g, Removed &removed) {
    TakeCntDependants(g, removed, handle);
    removed.Take(g.containers, Is<BlkSkfCntNodeTag>(handle));
  });
}

namespace {

// A session key: its slot session key is destroyed first (exactly once). A failure keeps the handle open,
// unless the token is gone: a key whose token left can never be destroyed and must not pin its handle.
u32 CloseKey(u64 handle, const std::shared_ptr<BlkSkfKeyNodeTag> &key, bool tokenPresent) {
  if (key->slotKey != 0) {
    const u32 rc = XSlotSKeyDestroy(key->slotKey);
    if (rc != 0 && tokenPresent) return rc;
    // Keeps SkfReleaseNode, which runs when the record leaves its list, from destroying the same
    // slot key again.
    key->slotKey = 0;
  }
  return RemoveRecords([handle](BlkSkfGlobalTag &g, Removed &removed) {
    // MAC records carry the key's slotKey without owning it. That value is dead now, so they must
    // go together with the key.
    removed.Take(g.macs, [handle](const BlkSkfMacNodeTag &mac) { return mac.key == handle; });
    removed.Take(g.keys, Is<BlkSkfKeyNodeTag>(handle));
  });
}

// A handle that owns nothing on the token but its record (a hash context goes with the record).
template <class Node>
u32 ResolveAndClose(u64 handle, u32 *lockWord) {
  std::shared_ptr<Node> node;
  // This lookup is what reports an unknown handle, since RemoveRecords would return 0 for it.
  if (u32 rc = SkfHandleGetInfoEx(handle, false, &node, lockWord); rc != 0) return rc;
  return RemoveRecords([handle](BlkSkfGlobalTag &g, Removed &removed) {
    removed.Take(SkfListOf<Node>(g), Is<Node>(handle));
  });
}

}  // namespace

u32 SkfCloseHandle(u64 handle) {
  u32 lockWord = 0;
  u32 kind = 0;
  u32 rc = SkfHandleGetSlotId(handle, nullptr, nullptr, &kind);
  if (rc == 0) {
    switch (kind) {
      case SKF_HANDLE_HASH: rc = ResolveAndClose<BlkSkfHashNodeTag>(handle, &lockWord); break;
      case SKF_HANDLE_MAC: rc = ResolveAndClose<BlkSkfMacNodeTag>(handle, &lockWord); break;
      case SKF_HANDLE_AGREE: rc = ResolveAndClose<BlkSkfAgreeNodeTag>(handle, &lockWord); break;
      case SKF_HANDLE_KEY: {
        std::shared_ptr<BlkSkfKeyNodeTag> node;
        rc = SkfHandleGetInfoEx(handle, false, &node, &lockWord);
        // With checkDevice false a failed slot lock is not returned as an error and shows only as
        // bit 0 of the lock word still being 0. CloseKey takes that as the token being gone.
        if (rc == 0) rc = CloseKey(handle, node, (lockWord & 1u) != 0);
        break;
      }
      // Device, application and container handles are refused here; they have close functions of
      // their own.
      default:
        rc = SAR_INVALIDHANDLEERR;
    }
  }
  return SkfEnd("SkfCloseHandle", rc, &lockWord);
}

// Finding nothing is no error: the result is 0 and *handle stays 0, also for a null name or a
// state that is not started. Callers must test *handle.
u32 SkfFindAppViaName(u32 slot, const char *name, u64 *handle) {
  if (handle == nullptr) return SAR_INVALIDPARAMERR;
  *handle = 0;
  BlkSkfGlobalTag &g = SkfGlobal();
  ListLock lock = LockLists(g);
  if (!lock.owns_lock() || name == nullptr) return 0;
  for (const auto &app : g.applications.Nodes()) {
    // The comparison stops after 33 bytes, the size of the record's name field.
    if (app->slot == slot && std::strncmp(app->name, name, sizeof app->name) == 0) {
      *handle = app->handle;
      break;
    }
  }
  return 0;
}

u32 SkfFindCntViaId(u32 slotCnt, u64 *handle) {
  if (handle == nullptr) return SAR_INVALIDPARAMERR;
  *handle = 0;
  BlkSkfGlobalTag &g = SkfGlobal();
  ListLock lock = LockLists(g);
  if (!lock.owns_lock()) return 0;
  for (const auto &cnt : g.containers.Nodes()) {
    if (cnt->slotCnt == slotCnt) {
      *handle = cnt->handle;
      break;
    }
  }
  return 0;
}

// The same slot container can be open under several handles. Each pass closes the first one found,
// which removes its record, until the search gives 0. The list mutex is free between search and
// close.
u32 SkfDeleteCnt(u32 slotCnt) {
  for (;;) {
    u64 handle = 0;
    if (u32 rc = SkfFindCntViaId(slotCnt, &handle); rc != 0) return rc;
    if (handle == 0) return 0;
    if (u32 rc = SkfCloseCntHandle(handle); rc != 0) return rc;
  }
}

// Works like SkfDeleteCnt: with two handles open on the application, two passes close one each and
// the third finds none and returns 0. A failed close ends the loop with its error.
u32 SkfDeleteApp(u32 slot, const char *name) {
  for (;;) {
    u64 handle = 0;
    if (u32 rc = SkfFindAppViaName(slot, name, &handle); rc != 0) return rc;
    if (handle == 0) return 0;
    if (u32 rc = SkfCloseAppHandle(handle); rc != 0) return rc;
  }
}

u32 SkfHandleCount(EnSkfHandleKind kind) {
  BlkSkfGlobalTag &g = SkfGlobal();
  ListLock lock = LockLists(g);
  // A state that is not started counts as having no open handles.
  if (!lock.owns_lock()) return 0;
  return WithList(g, kind, [](const auto &list) { return static_cast<u32>(list.size()); });
}

}  // namespace qe::skf
