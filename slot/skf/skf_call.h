// The frame of one QeSKF_ operation: the call's slot-lock word, the boundary guard that keeps exceptions
// inside the library, and the closing SkfEnd. Every operation reads
//
//   return SkfRun("QeSKF_X", [&](SkfCall &call) -> u32 { ...; return code; });
//
// where the body returns an internal or SAR code; SkfEnd releases the slot lock and maps the code.
#pragma once

#include <memory>
#include <new>

#include "slot/skf/skf_handles.h"
#include "slot/skf/skf_result.h"

namespace qe::skf {

class SkfCall {
 public:
  explicit SkfCall(const char *name) : name_(name) {}
  ~SkfCall() { SkfDevUnLock(&lockWord_); }
  SkfCall(const SkfCall &) = delete;
  SkfCall &operator=(const SkfCall &) = delete;

  const char *name() const { return name_; }
  u32 *lockWord() { return &lockWord_; }

  // Resolves a handle of the record's kind with the device check (the slot stays locked until the end).
  template <class Node>
  u32 Resolve(const void *handle, std::shared_ptr<Node> *node, bool checkDevice = true) {
    return SkfHandleGetInfoEx<Node>(SkfHandleValue(handle), checkDevice, node, &lockWord_);
  }
  // Leaves the lock held after the call (LockDev hands it to the caller).
  void KeepLock() { lockWord_ = 0; }

 private:
  const char *name_;
  u32 lockWord_ = 0;
};

template <class Body>
u32 SkfRun(const char *name, Body &&body) noexcept {
  SkfCall call(name);
  u32 code;
  try {
    code = body(call);
  } catch (const std::bad_alloc &) {
    code = SAR_MEMORYERR;
  } catch (...) {
    code = SAR_FAIL;
  }
  return SkfEnd(name, code, call.lockWord());
}

}  // namespace qe::skf
