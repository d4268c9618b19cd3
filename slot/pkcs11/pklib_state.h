// The back end's process state and the frame every PKLib_ function works in: the initialised flag, the
// application cache and the file-object registry (both behind one mutex), the slot lock held for a call,
// the boundary that keeps exceptions inside the library, and the readers of token information and the
// product configuration record that most calls start with.
#pragma once

#include <mutex>
#include <new>

#include "common/runtime/qe_list.h"
#include "common/runtime/qe_types.h"
#include "slot/pkcs11/pkcs_types.h"
#include "token/shared/product_config.h"
#include "token/common/token_records.h"

// One cached application of a GM token.
struct BlkPklibAppNodeTag {
  u32 slot;          // the slot it was opened on
  char serial[51];   // the token's serial text, zero-filled
  char appName[33];  // NUL-terminated
  u32 hApp;          // SlotAppHandle
};

// One file object of the registry.
struct BlkPklibNonCntObjNodeTag {
  u32 handle;        // 0x90000000 | registry id
  u32 reserved;
  char mediaId[52];  // the token's media id, zero-filled
  u32 mediaIdLen;
  u32 hApp;          // application of the file
  u32 fileId;
};

namespace qe::pkcs11 {

constexpr u32 kSerialRoom = 51, kAppNameMax = 32, kMediaIdMax = 51;

// The state behind PKLib_Initialize and PKLib_Finalize. Both lists are read and changed only while `mutex`
// is held, and never across a slot-library call: a thread that holds a slot lock may wait for the mutex,
// so the mutex's holder must never wait for a slot lock.
struct PklibState {
  u32 initialised = 0;
  BlkListTag *appCache = nullptr;
  BlkListTag *fileRegistry = nullptr;
  std::mutex mutex;
};
PklibState &State();

// Creates the file-object registry when absent (PKLib_Initialize; also tests of the handle functions).
u32 EnsureFileRegistry();

// The boundary of every exported function: no exception crosses the C interface.
template <typename Body>
u32 Boundary(Body &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    return kRvHostMemory;
  } catch (...) {
    return kRvGeneralError;
  }
}

// Holds the slot's lock (XSlotLock) for the scope; released on every path.
class SlotLockScope {
 public:
  explicit SlotLockScope(u32 slot);
  ~SlotLockScope();
  SlotLockScope(const SlotLockScope &) = delete;
  SlotLockScope &operator=(const SlotLockScope &) = delete;
  u32 result() const { return result_; }

 private:
  u32 slot_;
  u32 result_;
};

// Runs body under the slot lock: the lock's failure is returned without running it.
template <typename Body>
u32 Locked(u32 slot, Body &&body) noexcept {
  return Boundary([&]() -> u32 {
    SlotLockScope lock(slot);
    if (lock.result() != 0) return lock.result();
    return body();
  });
}

// The low 32 bits of a slot id or handle at the back end's interface.
inline u32 Low32(u64 value) { return static_cast<u32>(value); }

// The token information in its 588-byte form, zeroed first.
u32 ReadTokenInfo(u32 slot, BlkTokenInfoTag *info);
u32 ReadTokenType(u32 slot, u32 *tokenType);

// The product configuration record through common entry 1: empty entry 0xE0600003, its failure returned,
// a null record CKR_GENERAL_ERROR.
u32 GetPlatformRecord(const BlkPlatParamTag **record);

// Opens the working application of the slot's token (the application cache for GM tokens; the slot id on
// Fat tokens).
u32 AssertAppOpen(u32 slot, const char *name, u32 *app);

// User type -> PIN type (hook 13, or CKU_SO/CKU_USER kept) and the application name. name may be null;
// with a name its room is *nameLen (size-query convention).
u32 pklibCheckUserType(u32 slot, u32 userType, u32 *pinType, char *name, u32 *nameLen);

// Copies text into a blank-padded field of `width` characters without terminator; a text longer than the
// field leaves it zero-filled.
void PadField(char *field, size_t width, const char *text, size_t textLength);

}  // namespace qe::pkcs11

// The application that holds the back end's objects: hook 24, or the bank application name of the product
// configuration. Size-query convention on out.
QE_API u32 pkslotGetAppNameByPlatformParam(u32 slot, char *out, u32 *length);
// Hook 14 decides from the template when set; otherwise pkslotGetAppNameByPlatformParam.
QE_API u32 pkslotGetAppNameByAttr(u32 slot, const u8 *list, u32 listLength, char *out, u32 *length);
