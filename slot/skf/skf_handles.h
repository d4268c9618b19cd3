// SKF handles: a u32 value whose top byte is the kind and whose low 24 bits are a random id, one registry per
// kind with a node record per open handle, the resolution of a handle to its slot and record under the
// per-call slot lock, the test that the token behind a handle is still the connected one, and the closing of
// handles with their dependants.
//
// Records are shared: a resolved record stays valid for the caller even when another thread closes its handle
// meanwhile, so no call ever touches freed memory. A handle is to be used by one thread at a time.
#pragma once

#include <memory>

#include "common/runtime/qe_types.h"
#include "slot/skf/skf_types.h"

namespace qe::skf {

enum EnSkfHandleKind : u32 {
  SKF_HANDLE_DEV = 0,
  SKF_HANDLE_APP = 1,
  SKF_HANDLE_CNT = 2,
  SKF_HANDLE_HASH = 3,
  SKF_HANDLE_KEY = 4,
  SKF_HANDLE_MAC = 5,
  SKF_HANDLE_AGREE = 6,
};
constexpr u32 kSkfHandleKinds = 7;

constexpr u32 SkfHandleKind(u64 handle) { return static_cast<u32>(handle >> 24); }

// Node records; the handle is always the first field.
struct BlkSkfDevNodeTag {
  static constexpr EnSkfHandleKind kKind = SKF_HANDLE_DEV;
  u64 handle = 0;
  u32 slot = 0;
  u64 magic = 0;  // the slot record's random value at the time of the connect
};

struct BlkSkfAppNodeTag {
  static constexpr EnSkfHandleKind kKind = SKF_HANDLE_APP;
  u64 handle = 0;
  u64 device = 0;
  u32 slot = 0;
  char name[33] = {};
  u32 slotApp = 0;
};

struct BlkSkfCntNodeTag {
  static constexpr EnSkfHandleKind kKind = SKF_HANDLE_CNT;
  u64 handle = 0;
  u64 device = 0;
  u64 application = 0;
  u32 slot = 0;
  u32 slotApp = 0;
  u32 slotCnt = 0;
};

struct BlkSkfHashNodeTag {
  static constexpr EnSkfHandleKind kKind = SKF_HANDLE_HASH;
  u64 handle = 0;
  u64 device = 0;
  u32 slotHash = 0;  // 0 when no slot hash context is held
  u32 slot = 0;
  u32 hashAlg = 0;
  u32 zaPending = 0;
  u8 za[32] = {};
};

// Holds clear key values: wiped when the record goes.
struct BlkSkfKeyNodeTag {
  static constexpr EnSkfHandleKind kKind = SKF_HANDLE_KEY;
  u64 handle = 0;
  u64 device = 0;
  u64 application = 0;  // 0 for a key made on a device handle
  u64 container = 0;    // 0 when none
  u32 slot = 0;
  u32 symmAlg = 0;
  u32 cipherMode = 0;
  u32 padding = 0;
  u32 keyLen = 0;
  u8 key[32] = {};
  u8 held[32] = {};
  u32 heldLen = 0;
  u32 hostEcb = 0;
  u64 slotKey = 0;  // 0 when the key has no slot session key
  BlkSkfKeyNodeTag() = default;
  BlkSkfKeyNodeTag(const BlkSkfKeyNodeTag &) = default;
  BlkSkfKeyNodeTag &operator=(const BlkSkfKeyNodeTag &) = default;
  ~BlkSkfKeyNodeTag();
};

struct BlkSkfMacNodeTag {
  static constexpr EnSkfHandleKind kKind = SKF_HANDLE_MAC;
  u64 handle = 0;
  u64 key = 0;  // the session-key handle it was made from
  u64 device = 0;
  u64 application = 0;
  u64 container = 0;
  u32 slot = 0;
  u64 slotKey = 0;  // the key's; not owned
};

struct BlkSkfAgreeNodeTag {
  static constexpr EnSkfHandleKind kKind = SKF_HANDLE_AGREE;
  u64 handle = 0;
  u64 device = 0;
  u64 application = 0;
  u64 container = 0;
  u32 slot = 0;
  u32 symmAlg = 0;
  u32 cipherMode = 0;
  u64 slotAgreement = 0;
};

// The standard's pointer-sized handles carry the u32 value with all upper bits zero.
inline u64 SkfHandleValue(const void *handle) { return static_cast<u64>(reinterpret_cast<uintptr_t>(handle)); }
inline HANDLE SkfHandleOut(u64 handle) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle)); }

// Registers a copy of the record under a new handle of its kind (written into the record and *handle).
u32 SkfNewDevHandle(BlkSkfDevNodeTag node, u64 *handle);
u32 SkfNewAppHandle(BlkSkfAppNodeTag node, u64 *handle);
u32 SkfNewCntHandle(BlkSkfCntNodeTag node, u64 *handle);
u32 SkfNewHashHandle(BlkSkfHashNodeTag node, u64 *handle);
u32 SkfNewKeyHandle(BlkSkfKeyNodeTag node, u64 *handle);
u32 SkfNewMacHandle(BlkSkfMacNodeTag node, u64 *handle);
u32 SkfNewAgreeHandle(BlkSkfAgreeNodeTag node, u64 *handle);

// Any handle to its slot and device handle (both optional outputs), without lock.
u32 SkfHandleGetSlotId(u64 handle, u32 *slot, u64 *deviceHandle, u32 *kind = nullptr);
u32 SkfGetDevSlotId(u64 handle, u32 *slot);

// The slot's current random value (slot parameter 12).
u32 SkfGetDevSlotMagic(u32 slot, u64 *magic);

// The per-call slot lock: the word holds slot << 24 | 1 while the call holds the lock, else 0.
u32 SkfDevLock(u32 slot, u32 timeoutMs, u32 *lockWord);
u32 SkfDevUnLock(u32 *lockWord);

// The common entry of handle-based operations: resolve, lock the slot (no time limit), find the record of
// the expected kind and, with checkDevice, prove that the token is still the connected one
// (SAR_DEVICE_REMOVED otherwise). A handle of another kind is SAR_INVALIDHANDLEERR.
template <class Node>
u32 SkfHandleGetInfoEx(u64 handle, bool checkDevice, std::shared_ptr<Node> *node, u32 *lockWord);
// The same for device handles with the caller's lock time-out (0xFFFFFFFF: no limit).
u32 SkfGetDevInfoEx(u64 handle, bool checkDevice, u32 timeoutMs, std::shared_ptr<BlkSkfDevNodeTag> *node,
                    u32 *lockWord);

// The record of a handle without lock or device check (null when none).
template <class Node>
std::shared_ptr<Node> SkfFindNode(u64 handle);

// Closing with dependants.
u32 SkfCloseDevHandle(u64 handle);
u32 SkfCloseAppHandle(u64 handle);
u32 SkfCloseCntHandle(u64 handle);
// Hash, session-key, MAC and agreement handles; ends through SkfEnd ("SkfCloseHandle").
u32 SkfCloseHandle(u64 handle);

// Every open application handle of this slot and name (the first found in *handle, 0 when none).
u32 SkfFindAppViaName(u32 slot, const char *name, u64 *handle);
// The first container record with this slot container handle (0 when none).
u32 SkfFindCntViaId(u32 slotCnt, u64 *handle);
// Closes every container handle of this slot container handle, with their dependants.
u32 SkfDeleteCnt(u32 slotCnt);
// Closes every application handle of this slot and name, with their dependants.
u32 SkfDeleteApp(u32 slot, const char *name);

// Number of open handles of a kind (for tests and benchmarks).
u32 SkfHandleCount(EnSkfHandleKind kind);

}  // namespace qe::skf
